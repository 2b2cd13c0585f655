#include <projects/ozella/client_sdk/vesk/sdk/internal/AwaitableQueue.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace vesk::sdk::internal {

AwaitableQueue::AwaitableQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

void AwaitableQueue::add(boost::asio::awaitable<void> op) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.push_back(std::move(op));
  tryDispatch();
}

void AwaitableQueue::tryDispatch() {
  if (running_ || pending_.empty()) {
    return;
  }
  running_ = true;
  boost::asio::awaitable<void> op = std::move(pending_.front());
  pending_.pop_front();
  // co_spawn starts the operation through a post, and the completion is
  // posted again: neither ever runs inside this call, where the lock is held.
  boost::asio::co_spawn(executor_, std::move(op), [this](std::exception_ptr) {
    boost::asio::post(executor_, [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      tryDispatch();
    });
  });
}

} // namespace vesk::sdk::internal
