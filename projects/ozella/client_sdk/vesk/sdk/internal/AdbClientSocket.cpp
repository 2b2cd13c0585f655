#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbClientSocket.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AwaitableQueue.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/ToSemiFuture.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/AdbText.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/TimedInitiation.h>

#include <libraries/logging/Log.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

DOVU_LOG_CHANNEL("VeskSdk:AdbClientSocket");

namespace vesk::sdk::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCodeT = boost::system::error_code;

constexpr const char* kCancelled = "Waiting for the ADB server was cancelled";

tl::unexpected<Error<ErrorCode>> adbError(std::string message) {
  return tl::unexpected(Error<ErrorCode>{ErrorCode::Adb, std::move(message)});
}

tl::unexpected<Error<ErrorCode>> timedOut(std::chrono::milliseconds timeout) {
  return makeUnexpected(ErrorCode::TimedOut, "ADB server did not answer within {} ms", timeout.count());
}

tl::unexpected<Error<ErrorCode>> tooLong(std::size_t size) {
  return makeUnexpected(ErrorCode::Adb, "ADB request of {} bytes exceeds the limit of {} bytes", size,
                        detail::kMaxAdbRequestBytes);
}

std::string readFailure(const ErrorCodeT& ec) {
  return fmt::format("Failed to read message from ADB server, ({}) {}", ec.value(), ec.message());
}

std::chrono::milliseconds remainingUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

} // namespace

std::string getEnvOrValue(const std::string& name, const std::string& defaultValue) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : defaultValue;
}

struct AdbClientSocket::Impl {
  explicit Impl(std::chrono::milliseconds timeout)
      : ioTimeout(timeout),
        port(getEnvOrValue("ANDROID_ADB_SERVER_PORT", "5037")),
        resolver(ioContext.get_executor()),
        workGuard(asio::make_work_guard(ioContext)),
        socket(std::make_unique<tcp::socket>(asio::make_strand(ioContext))),
        queue(ioContext.get_executor()) {}

  // On the event-loop thread.
  void closeConnection() {
    ErrorCodeT ignored;
    if (socket->is_open()) {
      socket->cancel(ignored);
      socket->close(ignored);
    }
    open = false;
  }

  // A failed network step ends the connection: nothing late from the server
  // may be taken for the answer to a later request. The step's own time-out
  // shows as the aborted operation.
  tl::unexpected<Error<ErrorCode>> failStep(const ErrorCodeT& ec, std::chrono::milliseconds timeout,
                                            std::string message) {
    closeConnection();
    if (ec == asio::error::operation_aborted) {
      return timedOut(timeout);
    }
    return adbError(std::move(message));
  }

  asio::awaitable<Result<void>> co_connect() {
    closeConnection();
    if (closing) {
      // The owner is going away: a request queued behind the one its
      // destruction cut off must not open a new connection and run.
      co_return adbError("ADB client socket is closing");
    }
    ErrorCodeT ec;
    auto endpoints = co_await resolver.async_resolve("127.0.0.1", port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return adbError(fmt::format("Failed to resolve hostname, {}", ec.message()));
    }
    co_await asyncTimedWithSignature<void(ErrorCodeT, tcp::endpoint)>(
        ioTimeout, socket->get_executor(), asio::async_connect(*socket, endpoints, asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return failStep(ec, ioTimeout, fmt::format("Failed to connect to ADB, {}", ec.message()));
    }
    open = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> co_write(const std::string& msg) {
    DOVU_LOGT("write: {}", msg);
    std::optional<std::string> framed = detail::frameAdbRequest(msg);
    if (!framed) {
      co_return tooLong(msg.size());
    }
    ErrorCodeT ec;
    co_await asyncTimedWithSignature<void(ErrorCodeT, std::size_t)>(
        ioTimeout, socket->get_executor(), asio::async_write(*socket, asio::buffer(*framed), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return failStep(ec, ioTimeout,
                         fmt::format("Failed to send message to ADB server ({}) {}", ec.value(), ec.message()));
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::string>> co_read(std::size_t n, std::chrono::milliseconds timeout) {
    std::string data(n, '\0');
    ErrorCodeT ec;
    co_await asyncTimedWithSignature<void(ErrorCodeT, std::size_t)>(
        timeout, socket->get_executor(), asio::async_read(*socket, asio::buffer(data), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      co_return failStep(ec, timeout, readFailure(ec));
    }
    co_return data;
  }

  // Everything up to the end of the connection, within one time-out.
  asio::awaitable<Result<std::string>> co_readToEnd() {
    const Clock::time_point deadline = Clock::now() + ioTimeout;
    std::string data;
    std::string chunk(16384, '\0');
    for (;;) {
      ErrorCodeT ec;
      std::size_t n = co_await asyncTimedWithSignature<void(ErrorCodeT, std::size_t)>(
          remainingUntil(deadline), socket->get_executor(), socket->async_read_some(asio::buffer(chunk), asio::deferred),
          asio::redirect_error(asio::use_awaitable, ec));
      data.append(chunk.data(), n);
      if (data.size() > kMaxStreamReplyBytes) {
        closeConnection();
        co_return makeUnexpected(ErrorCode::Adb, "ADB reply exceeds {} bytes", kMaxStreamReplyBytes);
      }
      if (ec == asio::error::eof) {
        closeConnection();
        co_return data;
      }
      if (ec) {
        co_return failStep(ec, ioTimeout, readFailure(ec));
      }
    }
  }

  asio::awaitable<Result<std::string>> co_readPayload(std::chrono::milliseconds headerTimeout) {
    auto header = co_await co_read(4, headerTimeout);
    if (!header) {
      co_return tl::unexpected(header.error());
    }
    std::optional<std::size_t> length = detail::parseAdbLength(*header);
    if (!length) {
      // Out of step with the server: nothing more on this connection can be
      // trusted to start where a reply starts.
      closeConnection();
      co_return adbError(fmt::format("Malformed length in ADB reply: \"{}\"", detail::printableBytes(*header)));
    }
    if (*length == 0) {
      co_return std::string();
    }
    co_return co_await co_read(*length, ioTimeout);
  }

  asio::awaitable<Result<std::string>> co_readError() {
    auto message = co_await co_readPayload(ioTimeout);
    if (!message) {
      DOVU_LOGW("Adb error, but could not read error message");
      co_return tl::unexpected(message.error());
    }
    DOVU_LOGW("Adb error: {}", *message);
    co_return adbError(std::move(*message));
  }

  // "OKAY" as a value, "FAIL" as the server's error, anything else refused.
  asio::awaitable<Result<void>> co_status(bool forRequest) {
    auto status = co_await co_read(4, ioTimeout);
    if (!status) {
      co_return tl::unexpected(status.error());
    }
    if (forRequest) {
      DOVU_LOGT("response header: {}", *status);
    } else {
      DOVU_LOGT("header: {}", *status);
    }
    if (*status == "OKAY") {
      co_return Result<void>{};
    }
    if (*status == "FAIL") {
      auto failure = co_await co_readError();
      co_return tl::unexpected(failure.error());
    }
    closeConnection();
    co_return adbError("Unexpected response from ADB server");
  }

  asio::awaitable<Result<std::string>> co_request(std::string msg, bool connectFirst, bool readPayloadAfterOkay) {
    if (msg.size() > detail::kMaxAdbRequestBytes) {
      co_return tooLong(msg.size());
    }
    if (connectFirst) {
      if (auto connected = co_await co_connect(); !connected) {
        co_return tl::unexpected(connected.error());
      }
    }
    if (auto written = co_await co_write(msg); !written) {
      co_return tl::unexpected(written.error());
    }
    if (auto status = co_await co_status(true); !status) {
      co_return tl::unexpected(status.error());
    }
    if (readPayloadAfterOkay) {
      co_return co_await co_readPayload(ioTimeout);
    }
    co_return co_await co_readToEnd();
  }

  asio::awaitable<Result<void>> co_command(std::string msg) {
    if (msg.size() > detail::kMaxAdbRequestBytes) {
      co_return tooLong(msg.size());
    }
    if (auto connected = co_await co_connect(); !connected) {
      co_return tl::unexpected(connected.error());
    }
    if (auto written = co_await co_write(msg); !written) {
      co_return tl::unexpected(written.error());
    }
    co_return co_await co_status(false);
  }

  asio::awaitable<Result<std::string>> co_requestLocal(std::string transport, std::string service) {
    // Both are checked before either goes out: half an exchange would leave
    // a device transport open for nothing.
    if (service.size() > detail::kMaxAdbRequestBytes) {
      co_return tooLong(service.size());
    }
    if (auto switched = co_await co_command(std::move(transport)); !switched) {
      co_return tl::unexpected(switched.error());
    }
    co_return co_await co_request(std::move(service), false, false);
  }

  asio::awaitable<Result<std::string>> co_waitForPayload(std::chrono::milliseconds timeout, std::uint64_t since) {
    if (epoch.load() != since) {
      co_return adbError(kCancelled);
    }
    waiting = true;
    auto payload = co_await co_readPayload(timeout);
    waiting = false;
    if (!payload && epoch.load() != since) {
      co_return adbError(kCancelled);
    }
    co_return payload;
  }

  const std::chrono::milliseconds ioTimeout;
  const std::string port;
  asio::io_context ioContext;
  tcp::resolver resolver;
  asio::executor_work_guard<asio::io_context::executor_type> workGuard;
  std::unique_ptr<tcp::socket> socket;
  AwaitableQueue queue;
  std::thread ioThread;
  // Written on the event-loop thread, read anywhere.
  std::atomic<bool> open{false};
  // Raised on the event-loop thread when destruction starts; no connection
  // is opened after it.
  bool closing = false;
  // Raised by cancelWaits(); a wait taken under an older value ends.
  std::atomic<std::uint64_t> epoch{0};
  // A cancellable wait is reading; event-loop thread only.
  bool waiting = false;
};

AdbClientSocket::AdbClientSocket(std::chrono::milliseconds ioTimeout) : impl_(std::make_unique<Impl>(ioTimeout)) {
  DOVU_LOGT("AdbClientSocket");
  impl_->ioThread = std::thread([impl = impl_.get()] { impl->ioContext.run(); });
}

AdbClientSocket::~AdbClientSocket() {
  DOVU_LOGT("~AdbClientSocket");
  std::promise<void> closed;
  asio::post(impl_->ioContext, [s = impl_.get(), &closed] {
    s->closing = true;
    if (s->socket->is_open()) {
      ErrorCodeT ec;
      s->socket->shutdown(tcp::socket::shutdown_both, ec);
      DOVU_LOGT("disconnect - shutdown socket status {}", ec.message());
      s->socket->close(ec);
      DOVU_LOGT("disconnect - close socket status {}", ec.message());
      s->open = false;
    }
    closed.set_value();
  });
  closed.get_future().wait();
  DOVU_LOGT("disconnect - reset executor_work_guard");
  impl_->workGuard.reset();
  DOVU_LOGT("disconnect - stop io context");
  impl_->ioContext.stop();
  impl_->ioThread.join();
}

zelko::SemiFuture<Result<void>> AdbClientSocket::connect() {
  return toSemiFuture(impl_->queue, impl_->co_connect());
}

zelko::SemiFuture<Result<std::string>> AdbClientSocket::request(std::string msg) {
  return toSemiFuture(impl_->queue, impl_->co_request(std::move(msg), true, true));
}

zelko::SemiFuture<Result<std::string>> AdbClientSocket::requestLocal(std::string transport, std::string service) {
  return toSemiFuture(impl_->queue, impl_->co_requestLocal(std::move(transport), std::move(service)));
}

zelko::SemiFuture<Result<void>> AdbClientSocket::command(std::string msg) {
  return toSemiFuture(impl_->queue, impl_->co_command(std::move(msg)));
}

zelko::SemiFuture<Result<std::string>> AdbClientSocket::readPayload() {
  return toSemiFuture(impl_->queue, impl_->co_readPayload(impl_->ioTimeout));
}

zelko::SemiFuture<Result<std::string>> AdbClientSocket::waitForPayload(std::chrono::milliseconds timeout,
                                                                      std::uint64_t epoch) {
  return toSemiFuture(impl_->queue, impl_->co_waitForPayload(timeout, epoch));
}

std::uint64_t AdbClientSocket::waitEpoch() const {
  return impl_->epoch.load();
}

void AdbClientSocket::cancelWaits() {
  impl_->epoch.fetch_add(1);
  // A wait that checked the epoch before the increase is reading by the time
  // this runs on the loop: both happen there, in this order.
  asio::post(impl_->ioContext, [s = impl_.get()] {
    if (s->waiting) {
      s->closeConnection();
    }
  });
}

bool AdbClientSocket::connected() const {
  return impl_->open.load();
}

std::string AdbClientSocket::getAdbPort() const {
  return impl_->port;
}

} // namespace vesk::sdk::internal
