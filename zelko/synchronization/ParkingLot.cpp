#include <zelko/synchronization/ParkingLot.h>

#include <array>
#include <new>

namespace zelko::parking_lot_detail {

std::atomic<std::uint64_t> idallocator{0};

Bucket& Bucket::bucketFor(std::uint64_t key) {
  // Created once, never freed: waiters may park during static destruction.
  static auto* buckets = new std::array<Bucket, kParkingLotBuckets>();
  return (*buckets)[key & (kParkingLotBuckets - 1)];
}

namespace {

template <typename Clock>
std::cv_status waitNode(WaitNodeBase& node, typename Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(node.mutex_);
  if (node.signaled_) {
    return std::cv_status::no_timeout;
  }
  if (deadline == Clock::time_point::max()) {
    while (!node.signaled_) {
      node.cond_.wait(lock);
    }
    return std::cv_status::no_timeout;
  }
  auto now = Clock::now();
  while (!node.signaled_ && now < deadline) {
    node.cond_.wait_until(lock, deadline);
    now = Clock::now();
  }
  // A time-out is reported whenever the deadline passed, even if the wake
  // came at the same moment; park resolves that race under the bucket lock.
  return now >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

} // namespace

std::cv_status WaitNodeBase::wait(std::chrono::system_clock::time_point deadline) {
  return waitNode<std::chrono::system_clock>(*this, deadline);
}

std::cv_status WaitNodeBase::wait(std::chrono::steady_clock::time_point deadline) {
  return waitNode<std::chrono::steady_clock>(*this, deadline);
}

} // namespace zelko::parking_lot_detail
