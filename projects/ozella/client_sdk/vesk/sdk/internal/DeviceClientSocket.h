// The TCP connection, plain or TLS, between the host and one pair of glasses.
// Requests and replies are frames: a 4-byte big-endian length, then at most
// 1,000,000 bytes in all. The socket owns an event loop and a thread; every
// network step runs there under a deadline, one operation at a time, and
// callers receive semi-futures of value-or-error results.
//
//   auto socket = DeviceClientSocket::create(serial, "127.0.0.1", "52743", true, false);
//   if (!socket) return tl::unexpected(socket.error());
//   auto reply = (*socket)->request(std::move(bytes), 3, std::chrono::milliseconds(20000));
//
// With TLS the glasses' certificate must chain to the built-in root CA (or,
// for loopback hosts only, to a test CA named by the environment), and the
// host presents the client credentials stored for `serial` when paired.
// A failed or timed-out read or write closes the connection, so nothing of a
// late reply can be taken for the answer to a later request; the next
// operation connects anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko {
template <class T>
class SemiFuture;
} // namespace zelko

namespace vesk::sdk::internal {

// How the glasses' control port is reached: the value 0 is plain TCP.
enum class ConnectionType : int {
  Plain = 0,
  Tls = 1,
  // The second generation's names: the pairing port is plain, the secure one TLS.
  Pairing = Plain,
  Secure = Tls,
};

// 52742 for ConnectionType value 0, 52743 for every other value.
int getServerPort(ConnectionType type);

class DeviceClientSocket {
 public:
  using Error = vesk::sdk::Error<vesk::sdk::ErrorCode>;
  // Largest frame, length prefix included, in either direction.
  static constexpr std::size_t kMaxFrameBytes = 1000000; // detail::kMaxFrameBytes
  static constexpr std::size_t kLengthBytes = 4;
  // Fixed deadlines of the steps that do not take the caller's time-out.
  static constexpr std::chrono::milliseconds kFixedTimeout{60000};

  // Builds the socket (its thread starts) and sets up TLS; every error is
  // TlsClientCertsError, and the half-made socket is gone.
  static tl::expected<std::unique_ptr<DeviceClientSocket>, Error> create(std::string serial, std::string host,
                                                                         std::string port, bool ssl, bool useTlsV2);

  DeviceClientSocket(std::string serial, std::string host, std::string port, bool ssl, bool useTlsV2);
  // Closes the connection and stops the thread; operations still queued or
  // running complete with zelko::BrokenPromise.
  ~DeviceClientSocket();
  DeviceClientSocket(const DeviceClientSocket&) = delete;
  DeviceClientSocket& operator=(const DeviceClientSocket&) = delete;

  // TLS trust and client credentials; creates the connection objects.
  tl::expected<void, Error> initialize();

  // Queues a connect: resolve, TCP connect within `timeout`, TLS handshake
  // within 60 s. Succeeds at once when connected. Errors: Adb (-1) for
  // resolution and TCP, TlsClientCertsError when the handshake fails.
  zelko::SemiFuture<tl::expected<void, Error>> connect(std::chrono::milliseconds timeout);
  boost::asio::awaitable<tl::expected<void, Error>> co_connect(std::chrono::milliseconds timeout);

  // Queues one exchange: connect if needed, send the frame, read the reply's
  // length within `timeout` and its body within 60 s; up to max(attempts, 1)
  // tries, 1 s apart, doubling. The value is the reply payload. Errors:
  // ConnectionLost when the peer ends the TLS stream, InternalError for other
  // transport failures, an out-of-range reply length or a payload over
  // 999,996 bytes (refused at once, never retried).
  zelko::SemiFuture<tl::expected<std::vector<char>, Error>> request(std::vector<char>&& payload, int attempts,
                                                                    std::chrono::milliseconds timeout);
  boost::asio::awaitable<tl::expected<std::vector<char>, Error>> co_requestWithRetry(
      std::vector<char> payload, int attempts, std::chrono::milliseconds timeout);
  boost::asio::awaitable<tl::expected<std::vector<char>, Error>> co_request(std::vector<char> payload,
                                                                           std::chrono::milliseconds timeout);
  // Sends one frame; the value is the bytes written, prefix included.
  boost::asio::awaitable<tl::expected<std::size_t, Error>> co_write(std::vector<char> payload);
  // Reads exactly `count` (at most kMaxFrameBytes) bytes within `timeout`.
  boost::asio::awaitable<tl::expected<std::vector<char>, Error>> co_read(std::size_t count,
                                                                        std::chrono::milliseconds timeout);

  // Closes the connection (TLS close-notify sent, not awaited); a running
  // operation's pending step completes with the cancellation error.
  void disconnect();
  // Closes the connection without any TLS or TCP shutdown.
  void forceClose();

  // The connection's local address, or 0.0.0.0 when not connected. Throws
  // boost::system::system_error when the endpoint cannot be read.
  boost::asio::ip::address localAddress() const;
  // Whether the connection's TCP socket is open.
  bool connected() const;
  std::string serialNumber() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vesk::sdk::internal
