// The blocking wait of the SDK's blocking calls, and the identity converter of
// typed requests whose result is the reply message itself.
//
//   auto status = vesk::sdk::internal::wait(requestHmdStatus(id), std::chrono::seconds(20));
//
// `wait` starts the operation on the SDK executor and returns only when it
// has completed or failed: the figure it is handed is how long it waits before
// it goes on waiting without a limit, never a time-out of its own (bounding
// an operation is the operation's business). An exception, also a producer
// that went away, becomes InternalError with the exception's description.
#pragma once

#include <chrono>
#include <utility>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/Executor.h>
#include <zelko/executors/CPUThreadPoolExecutor.h>
#include <zelko/executors/FutureExecutor.h>
#include <zelko/futures/Future.h>

namespace vesk::sdk::internal {

template <typename T>
tl::expected<T, Error<ErrorCode>> wait(zelko::SemiFuture<tl::expected<T, Error<ErrorCode>>>&& future,
                                       std::chrono::seconds timeout) {
  auto running = std::move(future).via(Executor::instance());
  running.wait(timeout);
  auto result = std::move(running).getTry();
  if (result.hasException()) {
    return tl::unexpected(Error<ErrorCode>{ErrorCode::InternalError, result.exception().what()});
  }
  return std::move(result).value();
}

template <typename Proto>
Proto identity(const Proto& message) {
  return message;
}

} // namespace vesk::sdk::internal
