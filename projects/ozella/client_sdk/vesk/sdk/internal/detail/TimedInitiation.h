// A deadline for one asynchronous operation: the operation and a steady
// timer run side by side and the first to finish cancels the other. The
// caller receives the operation's own results; after a time-out that is the
// "operation aborted" error with whatever had been transferred so far.
//
//   boost::system::error_code ec;
//   std::size_t n = co_await asyncTimed(
//       std::chrono::milliseconds(100), executor,
//       boost::asio::async_read(socket, buffer, boost::asio::deferred),
//       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace vesk::sdk::internal {

template <typename Signature>
struct timed_initiation;

template <typename... Results>
struct timed_initiation<void(boost::system::error_code, Results...)> {
  // `fallback` is the executor of the operation's I/O object; the handler's
  // own associated executor wins when it has one.
  template <typename Handler, typename Executor, typename Operation>
  void operator()(Handler&& handler, std::chrono::milliseconds timeout, const Executor& fallback,
                  Operation&& operation) const {
    auto executor = boost::asio::get_associated_executor(handler, fallback);
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, timeout);
    auto wait = timer->async_wait(boost::asio::deferred);
    boost::asio::experimental::make_parallel_group(
        boost::asio::bind_executor(executor, std::forward<Operation>(operation)),
        boost::asio::bind_executor(executor, std::move(wait)))
        .async_wait(boost::asio::experimental::wait_for_one(),
                    [handler = std::forward<Handler>(handler), timer](std::array<std::size_t, 2>,
                                                                     boost::system::error_code ec, Results... results,
                                                                     boost::system::error_code) mutable {
                      timer.reset();
                      std::move(handler)(ec, std::move(results)...);
                    });
  }
};

// Runs the deferred `operation` under `timeout`; completes `token` with the
// operation's own signature.
template <typename Signature, typename Executor, typename Operation, typename CompletionToken>
auto asyncTimedWithSignature(std::chrono::milliseconds timeout, const Executor& fallback, Operation&& operation,
                             CompletionToken&& token) {
  return boost::asio::async_initiate<CompletionToken, Signature>(timed_initiation<Signature>{}, token, timeout,
                                                                 fallback, std::forward<Operation>(operation));
}

} // namespace vesk::sdk::internal
