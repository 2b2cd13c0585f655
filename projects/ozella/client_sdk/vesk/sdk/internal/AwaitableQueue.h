// Runs coroutines on one event loop strictly one after another, in the order
// they were added, so that two operations never interleave their bytes on
// one connection. toSemiFuture() queues a coroutine that yields a value and
// hands the caller a semi-future of that value.
//
//   AwaitableQueue queue(ioContext.get_executor());
//   zelko::SemiFuture<int> f = toSemiFuture(queue, computeOnTheLoop());
//
// A queued operation that throws completes its semi-future with
// zelko::BrokenPromise; so does every operation still queued or suspended
// when the owner stops its loop and destroys the queue.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vesk::sdk::internal {

class AwaitableQueue {
 public:
  explicit AwaitableQueue(boost::asio::any_io_executor executor);
  AwaitableQueue(const AwaitableQueue&) = delete;
  AwaitableQueue& operator=(const AwaitableQueue&) = delete;

  // Appends `op` and starts it when nothing runs. Safe from any thread;
  // never runs `op` inline.
  void add(boost::asio::awaitable<void> op);

 private:
  // Starts the oldest pending operation if none runs; `mutex_` held.
  void tryDispatch();

  std::mutex mutex_; // guards pending_ and running_
  std::deque<boost::asio::awaitable<void>> pending_;
  boost::asio::any_io_executor executor_;
  bool running_ = false;
};

} // namespace vesk::sdk::internal
