#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>

#include <projects/ozella/client_sdk/vesk/sdk/internal/AwaitableQueue.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/ToSemiFuture.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/FrameLength.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/TimedInitiation.h>

#include <libraries/logging/Log.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

DOVU_LOG_CHANNEL("VeskSdk:DeviceClientSocket");

namespace vesk::sdk::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorT = DeviceClientSocket::Error;

// The glasses' root CA, build-time data.
constexpr char kRootCaPem[] =
#include <vesk/sdk/internal/DeviceRootCa.inc>
    ;

constexpr const char* kEnableTestCaVar = "VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA";
constexpr const char* kTestCaPemVar = "VESK_CLIENTSDK_TEST_KANDREL_CA_PEM";

constexpr const char* kNotPaired =
    "The SDK is not paired with the device. Please connect the device via USB and authenticate using `vesk auth "
    "pair`.";
constexpr const char* kCertsRejected =
    "Certificates for this device were found but they were rejected by the device. Perhaps you have not yet "
    "approved the pairing request in the companion app or the certificates were revoked? Please connect the "
    "device via USB and re-authenticate using `vesk auth pair`.";

constexpr std::chrono::seconds kFirstRetryDelay{1};

// A literal loopback address: all of 127.0.0.0/8 (several simulated glasses
// share one machine on 127.0.0.N) or ::1. Names are never trusted here.
bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

tl::unexpected<ErrorT> error(ErrorCode code, std::string message) {
  return tl::unexpected(ErrorT{code, std::move(message)});
}

} // namespace

int getServerPort(ConnectionType type) {
  return static_cast<int>(type) == 0 ? 52742 : 52743;
}

struct DeviceClientSocket::Impl {
  Impl(std::string serialIn, std::string hostIn, std::string portIn, bool sslIn, bool useTlsV2In)
      : serial(std::move(serialIn)),
        host(std::move(hostIn)),
        port(std::move(portIn)),
        ssl(sslIn),
        useTlsV2(useTlsV2In),
        sslContext(asio::ssl::context::sslv23),
        resolver(ioContext.get_executor()),
        workGuard(asio::make_work_guard(ioContext)),
        queue(ioContext.get_executor()) {
    writeBuffer.reserve(kMaxFrameBytes);
  }

  tcp::socket* tcpSocket() {
    if (ssl) {
      return sslStream ? &sslStream->next_layer() : nullptr;
    }
    return socket.get();
  }
  bool tcpOpen() {
    tcp::socket* s = tcpSocket();
    return s != nullptr && s->is_open();
  }

  // Ends the connection after a failed step: whatever the peer still sends
  // can no longer reach a later read.
  void closeConnection() {
    boost::system::error_code ignored;
    if (tcp::socket* s = tcpSocket(); s != nullptr && s->is_open()) {
      s->cancel(ignored);
      s->close(ignored);
    }
  }

  // Runs `fn` on the event-loop thread and waits for it; inline when called
  // there already.
  template <typename F>
  auto onIoThread(F&& fn) -> decltype(fn()) {
    if (ioContext.get_executor().running_in_this_thread()) {
      return fn();
    }
    std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
    auto result = task.get_future();
    asio::post(ioContext, [&task] { task(); });
    return result.get();
  }

  const std::string serial;
  const std::string host;
  const std::string port;
  const bool ssl;
  bool useTlsV2;
  asio::io_context ioContext;
  asio::ssl::context sslContext;
  tcp::resolver resolver;
  asio::executor_work_guard<asio::io_context::executor_type> workGuard;
  std::unique_ptr<tcp::socket> socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> sslStream;
  // The frame being sent, allocated once.
  std::vector<char> writeBuffer;
  AwaitableQueue queue;
  std::thread ioThread;
};

tl::expected<std::unique_ptr<DeviceClientSocket>, DeviceClientSocket::Error> DeviceClientSocket::create(
    std::string serial, std::string host, std::string port, bool ssl, bool useTlsV2) {
  auto socket =
      std::make_unique<DeviceClientSocket>(std::move(serial), std::move(host), std::move(port), ssl, useTlsV2);
  if (auto ok = socket->initialize(); !ok) {
    return tl::unexpected(ok.error());
  }
  return socket;
}

DeviceClientSocket::DeviceClientSocket(std::string serial, std::string host, std::string port, bool ssl,
                                       bool useTlsV2)
    : impl_(std::make_unique<Impl>(std::move(serial), std::move(host), std::move(port), ssl, useTlsV2)) {
  DOVU_LOGT("DeviceClientSocket: host {}, port {}, ssl {}, useTlsV2 {}", impl_->host, impl_->port, ssl, useTlsV2);
  impl_->ioThread = std::thread([impl = impl_.get()] { impl->ioContext.run(); });
}

DeviceClientSocket::~DeviceClientSocket() {
  DOVU_LOGT("~DeviceClientSocket");
  disconnect();
  impl_->workGuard.reset();
  impl_->ioContext.stop();
  impl_->ioThread.join();
}

tl::expected<void, DeviceClientSocket::Error> DeviceClientSocket::initialize() {
  Impl& s = *impl_;
  if (!s.ssl) {
    s.socket = std::make_unique<tcp::socket>(asio::make_strand(s.ioContext));
    return {};
  }
  // TLS 1.0 and 1.1 are broken; the glasses speak 1.2 and later.
  ::SSL_CTX_set_min_proto_version(s.sslContext.native_handle(), TLS1_2_VERSION);

  boost::system::error_code ec;
  s.sslContext.add_certificate_authority(asio::buffer(kRootCaPem, sizeof(kRootCaPem) - 1), ec);
  if (ec) {
    DOVU_LOGE("SSL error: add_certificate_authority: {}", ec.message());
    return error(ErrorCode::TlsClientCertsError, ec.message());
  }

  bool testCa = false;
  const char* enable = std::getenv(kEnableTestCaVar);
  if (enable != nullptr && std::strcmp(enable, "1") == 0) {
    const char* pem = std::getenv(kTestCaPemVar);
    if (pem == nullptr || *pem == '\0') {
      return error(ErrorCode::TlsClientCertsError,
                   "Test Kandrel CA is enabled, but VESK_CLIENTSDK_TEST_KANDREL_CA_PEM is empty");
    }
    if (!isLoopbackHost(s.host)) {
      return error(ErrorCode::TlsClientCertsError, "Test Kandrel CA is only allowed for loopback Kandrel hosts");
    }
    s.sslContext.load_verify_file(pem, ec);
    if (ec) {
      DOVU_LOGE("SSL error: load_verify_file: {}", ec.message());
      return error(ErrorCode::TlsClientCertsError, ec.message());
    }
    DOVU_LOGW("Using test Kandrel CA for loopback host {}", s.host);
    testCa = true;
  }

  bool loadClientCert = s.useTlsV2;
  if (TlsClientCertHelper::hasClientCerts(s.serial)) {
    if (!s.useTlsV2) {
      s.useTlsV2 = true;
      static std::once_flag announced;
      std::call_once(announced, [] {
        DOVU_LOGD("Found TLS v2 certificate, using TLS v2 authentication. Use `vesk auth remove-certs` to remove if "
                  "you wish to use v1 authentication");
      });
    }
    loadClientCert = true;
  }
  if (loadClientCert) {
    std::string dir = TlsClientCertHelper::getClientCertPath(s.serial).string();
    std::string certFile = dir + TlsClientCertHelper::kClientCert;
    std::string keyFile = dir + TlsClientCertHelper::kClientKey;
    if (!dir.empty() && IOUtils::fileExists(certFile) && IOUtils::fileExists(keyFile)) {
      s.sslContext.use_certificate_file(certFile, asio::ssl::context::pem, ec);
      if (ec) {
        DOVU_LOGE("SSL error: use_certificate_file: {}", ec.message());
        return error(ErrorCode::TlsClientCertsError, ec.message());
      }
      s.sslContext.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
      if (ec) {
        DOVU_LOGE("SSL error: use_private_key_file: {}", ec.message());
        return error(ErrorCode::TlsClientCertsError, ec.message());
      }
    } else if (testCa) {
      DOVU_LOGW("Skipping TLS v2 client certificate for loopback test Kandrel CA");
    } else {
      return error(ErrorCode::TlsClientCertsError, kNotPaired);
    }
  }
  s.sslStream = std::make_unique<asio::ssl::stream<tcp::socket>>(asio::make_strand(s.ioContext), s.sslContext);
  return {};
}

zelko::SemiFuture<tl::expected<void, DeviceClientSocket::Error>> DeviceClientSocket::connect(
    std::chrono::milliseconds timeout) {
  return toSemiFuture(impl_->queue, co_connect(timeout));
}

asio::awaitable<tl::expected<void, DeviceClientSocket::Error>> DeviceClientSocket::co_connect(
    std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  DOVU_LOGT("connect");
  if (s.tcpOpen()) {
    co_return tl::expected<void, Error>{};
  }
  if (s.ssl) {
    // A TLS session object serves one connection: a reconnect starts afresh.
    s.sslStream = std::make_unique<asio::ssl::stream<tcp::socket>>(asio::make_strand(s.ioContext), s.sslContext);
    SSL* native = s.sslStream->native_handle();
    ::SSL_set_verify(native, SSL_VERIFY_PEER, ::SSL_get_verify_callback(native));
  } else if (!s.socket) {
    s.socket = std::make_unique<tcp::socket>(asio::make_strand(s.ioContext));
  }

  boost::system::error_code ec;
  auto endpoints = co_await s.resolver.async_resolve(s.host, s.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return error(ErrorCode::Adb, fmt::format("Failed to resolve hostname, {}", ec.message()));
  }
  tcp::socket& tcpSocket = *s.tcpSocket();
  co_await asyncTimedWithSignature<void(boost::system::error_code, tcp::endpoint)>(
      timeout, tcpSocket.get_executor(), asio::async_connect(tcpSocket, endpoints, asio::deferred),
      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    s.closeConnection();
    co_return error(ErrorCode::Adb, fmt::format("Failed to connect to device, {}", ec.message()));
  }
  boost::system::error_code optionError;
  tcpSocket.set_option(tcp::no_delay(true), optionError);
  if (optionError) {
    DOVU_LOGD("TCP_NODELAY not set: {}", optionError.message());
  }
  if (s.ssl) {
    co_await asyncTimedWithSignature<void(boost::system::error_code)>(
        kFixedTimeout, tcpSocket.get_executor(),
        s.sslStream->async_handshake(asio::ssl::stream_base::client, asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      DOVU_LOGD("TLS handshake failed: {}", ec.message());
      s.closeConnection();
      co_return error(ErrorCode::TlsClientCertsError, kCertsRejected);
    }
  }
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<std::size_t, DeviceClientSocket::Error>> DeviceClientSocket::co_write(
    std::vector<char> payload) {
  Impl& s = *impl_;
  if (payload.size() > kMaxFrameBytes - kLengthBytes) {
    co_return error(ErrorCode::InternalError,
                    fmt::format("Failed to send data over socket: a frame of {} bytes exceeds the limit of {}",
                                payload.size() + kLengthBytes, kMaxFrameBytes));
  }
  if (!s.tcpOpen()) {
    co_return error(ErrorCode::InternalError, "Failed to send data over socket: not connected");
  }
  s.writeBuffer.resize(kLengthBytes + payload.size());
  detail::encodeFrameLength(static_cast<std::uint32_t>(payload.size()), s.writeBuffer.data());
  if (!payload.empty()) {
    std::memcpy(s.writeBuffer.data() + kLengthBytes, payload.data(), payload.size());
  }
  boost::system::error_code ec;
  std::size_t written;
  if (s.ssl) {
    written = co_await asyncTimedWithSignature<void(boost::system::error_code, std::size_t)>(
        kFixedTimeout, s.sslStream->get_executor(),
        asio::async_write(*s.sslStream, asio::buffer(s.writeBuffer), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
  } else {
    written = co_await asyncTimedWithSignature<void(boost::system::error_code, std::size_t)>(
        kFixedTimeout, s.socket->get_executor(),
        asio::async_write(*s.socket, asio::buffer(s.writeBuffer), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    s.closeConnection();
    co_return error(ErrorCode::InternalError, fmt::format("Failed to send data over socket: {}", ec.message()));
  }
  co_return written;
}

asio::awaitable<tl::expected<std::vector<char>, DeviceClientSocket::Error>> DeviceClientSocket::co_read(
    std::size_t count, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  if (count > kMaxFrameBytes) {
    s.closeConnection();
    co_return error(ErrorCode::InternalError,
                    fmt::format("Failed to read data from socket: {} bytes exceed the limit of {}", count,
                                kMaxFrameBytes));
  }
  if (!s.tcpOpen()) {
    co_return error(ErrorCode::InternalError, "Failed to read data from socket: not connected");
  }
  std::vector<char> data(count);
  boost::system::error_code ec;
  if (s.ssl) {
    co_await asyncTimedWithSignature<void(boost::system::error_code, std::size_t)>(
        timeout, s.sslStream->get_executor(), asio::async_read(*s.sslStream, asio::buffer(data), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asyncTimedWithSignature<void(boost::system::error_code, std::size_t)>(
        timeout, s.socket->get_executor(), asio::async_read(*s.socket, asio::buffer(data), asio::deferred),
        asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    s.closeConnection();
    // The TLS layer reports a peer that closed without a goodbye as its
    // "stream truncated" error, whose value is 1.
    if (ec.value() == 1) {
      co_return error(ErrorCode::ConnectionLost, fmt::format("Socket disconnected: {}", ec.message()));
    }
    co_return error(ErrorCode::InternalError, fmt::format("Failed to read data from socket: {}", ec.message()));
  }
  co_return data;
}

asio::awaitable<tl::expected<std::vector<char>, DeviceClientSocket::Error>> DeviceClientSocket::co_request(
    std::vector<char> payload, std::chrono::milliseconds timeout) {
  if (auto connected = co_await co_connect(kFixedTimeout); !connected) {
    co_return tl::unexpected(connected.error());
  }
  if (auto written = co_await co_write(std::move(payload)); !written) {
    co_return tl::unexpected(written.error());
  }
  auto header = co_await co_read(kLengthBytes, timeout);
  if (!header) {
    co_return tl::unexpected(header.error());
  }
  // A length the frame limit cannot hold is a broken or hostile peer: nothing
  // is allocated for it, and the connection is not read any further.
  std::optional<std::size_t> length = detail::decodeFrameLength(header->data());
  if (!length) {
    impl_->closeConnection();
    co_return error(ErrorCode::InternalError,
                    fmt::format("Failed to read data from socket: invalid reply length {}",
                                detail::frameLengthValue(header->data())));
  }
  if (*length == 0) {
    co_return std::vector<char>();
  }
  co_return co_await co_read(*length, kFixedTimeout);
}

asio::awaitable<tl::expected<std::vector<char>, DeviceClientSocket::Error>> DeviceClientSocket::co_requestWithRetry(
    std::vector<char> payload, int attempts, std::chrono::milliseconds timeout) {
  if (payload.size() > kMaxFrameBytes - kLengthBytes) {
    // No attempt could ever carry it.
    co_return co_await co_write(std::move(payload));
  }
  const int tries = attempts >= 2 ? attempts : 1;
  auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstRetryDelay);
  asio::steady_timer timer(impl_->ioContext);
  for (int attempt = 1;; ++attempt) {
    auto reply = co_await co_request(payload, timeout);
    if (reply) {
      co_return reply;
    }
    DOVU_LOGD("Attempt {} failed with error: ({}) {}", attempt, static_cast<int>(reply.error().code),
              reply.error().message);
    if (attempt >= tries) {
      co_return reply;
    }
    timer.expires_after(delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    delay *= 2;
  }
}

zelko::SemiFuture<tl::expected<std::vector<char>, DeviceClientSocket::Error>> DeviceClientSocket::request(
    std::vector<char>&& payload, int attempts, std::chrono::milliseconds timeout) {
  return toSemiFuture(impl_->queue, co_requestWithRetry(std::move(payload), attempts, timeout));
}

void DeviceClientSocket::disconnect() {
  DOVU_LOGT("disconnect");
  impl_->onIoThread([s = impl_.get()] {
    boost::system::error_code ignored;
    if (s->sslStream) {
      tcp::socket& tcpSocket = s->sslStream->next_layer();
      if (tcpSocket.is_open()) {
        // Send the close-notify but do not wait for the peer's: a silent
        // peer must not hold up a disconnect or a destructor.
        tcpSocket.non_blocking(true, ignored);
        s->sslStream->shutdown(ignored);
        tcpSocket.shutdown(tcp::socket::shutdown_both, ignored);
        tcpSocket.cancel(ignored);
        tcpSocket.close(ignored);
      }
    }
    if (s->socket && s->socket->is_open()) {
      s->socket->shutdown(tcp::socket::shutdown_both, ignored);
      s->socket->cancel(ignored);
      s->socket->close(ignored);
    }
  });
}

void DeviceClientSocket::forceClose() {
  impl_->onIoThread([s = impl_.get()] {
    boost::system::error_code ignored;
    if (s->sslStream) {
      s->sslStream->next_layer().cancel(ignored);
      s->sslStream->next_layer().close(ignored);
    }
    if (s->socket) {
      s->socket->cancel(ignored);
      s->socket->close(ignored);
    }
  });
}

asio::ip::address DeviceClientSocket::localAddress() const {
  return impl_->onIoThread([s = impl_.get()] {
    if (s->sslStream && s->sslStream->next_layer().is_open()) {
      return s->sslStream->next_layer().local_endpoint().address();
    }
    if (s->socket && s->socket->is_open()) {
      return s->socket->local_endpoint().address();
    }
    return asio::ip::address();
  });
}

bool DeviceClientSocket::connected() const {
  return impl_->onIoThread([s = impl_.get()] { return s->tcpOpen(); });
}

std::string DeviceClientSocket::serialNumber() const {
  return impl_->serial;
}

} // namespace vesk::sdk::internal
