// The bridge from a socket's coroutines to its callers' futures: queues `op`
// on `queue` and returns a semi-future of its result. The semi-future carries
// no executor; callers attach theirs or wait on it. An exception that ends
// `op`, or the queue's destruction before `op` finished, completes it with
// zelko::BrokenPromise.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AwaitableQueue.h>
#include <zelko/futures/Future.h>
#include <zelko/futures/Promise.h>

namespace vesk::sdk::internal {

template <typename T>
zelko::SemiFuture<T> toSemiFuture(AwaitableQueue& queue, boost::asio::awaitable<T> op) {
  zelko::Promise<T> promise;
  zelko::SemiFuture<T> future = promise.getSemiFuture();
  // Arguments, not captures: a coroutine's parameters live in its frame.
  queue.add([](zelko::Promise<T> p, boost::asio::awaitable<T> o) -> boost::asio::awaitable<void> {
    p.setValue(co_await std::move(o));
  }(std::move(promise), std::move(op)));
  return future;
}

} // namespace vesk::sdk::internal
