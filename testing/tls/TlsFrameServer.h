// An in-process TLS peer for benchmarks of the device socket and the layers
// above it: frames of a 4-byte big-endian length and the payload, one thread
// per connection, each request answered by the function given (with the
// server certificate of the test PKI). Plain blocking Boost.Asio, so it also
// serves as the anchor client's framing.
//
//   vesk::testing::TlsFrameServer server(pki, "127.0.0.1", 0, [](const std::string& r) { return r; });
//   DeviceClientSocket::create("S", "127.0.0.1", server.port(), true, false);
#pragma once

#include <testing/tls/TestPki.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

// The payload behind its 4-byte big-endian length.
inline std::vector<char> frameBytes(std::string_view payload) {
  std::vector<char> out(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Reads one frame's payload; throws when the stream ends.
template <typename Stream>
std::string readFrame(Stream& stream) {
  unsigned char header[4];
  boost::asio::read(stream, boost::asio::buffer(header));
  std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                  header[3];
  std::string body(n, '\0');
  boost::asio::read(stream, boost::asio::buffer(body));
  return body;
}

class TlsFrameServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;

  TlsFrameServer(const TestPki& pki, const std::string& address, unsigned short port, Answer answer)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address(address), port)),
        answer_(std::move(answer)) {
    context_.use_certificate_chain_file(pki.serverCert().string());
    context_.use_private_key_file(pki.serverKey().string(), boost::asio::ssl::context::pem);
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (true) {
        auto socket = std::make_shared<boost::asio::ssl::stream<tcp::socket>>(io_, context_);
        boost::system::error_code ec;
        acceptor_.accept(socket->next_layer(), ec);
        if (ec || stopping_) {
          return;
        }
        socket->next_layer().set_option(tcp::no_delay(true));
        std::thread([socket, answer = answer_] {
          try {
            socket->handshake(boost::asio::ssl::stream_base::server);
            while (true) {
              boost::asio::write(*socket, boost::asio::buffer(frameBytes(answer(readFrame(*socket)))));
            }
          } catch (const std::exception&) {
          }
        }).detach();
      }
    });
  }
  ~TlsFrameServer() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  TlsFrameServer(const TlsFrameServer&) = delete;
  TlsFrameServer& operator=(const TlsFrameServer&) = delete;

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  tcp::acceptor acceptor_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace vesk::testing
