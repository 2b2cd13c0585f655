// Framed request/reply over TLS on loopback: the device socket beside a plain
// synchronous Boost.Asio ssl::stream client, against one in-process server.
//   BM_Ours/RoundTrip100B, BM_Anchor/RoundTrip100B: sequential 100-byte
//     requests and replies; p50/p99 in microseconds as counters.
//   BM_Ours/Reply900KB, BM_Anchor/Reply900KB: 900,000-byte replies; bytes/s.
#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>

#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>
#include <zelko/futures/Future.h>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk::sdk::internal::DeviceClientSocket;

constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 900000;

std::vector<char> frame(const std::vector<char>& payload) {
  std::vector<char> out(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

template <typename Stream>
std::vector<char> readFrame(Stream& stream) {
  unsigned char header[4];
  asio::read(stream, asio::buffer(header));
  std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                  header[3];
  std::vector<char> body(n);
  asio::read(stream, asio::buffer(body));
  return body;
}

// Answers "large" with kLarge bytes and echoes everything else; one thread
// per connection.
class Server {
 public:
  explicit Server(const vesk::testing::TestPki& pki) : context_(asio::ssl::context::tls_server) {
    context_.use_certificate_chain_file(pki.serverCert().string());
    context_.use_private_key_file(pki.serverKey().string(), asio::ssl::context::pem);
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (true) {
        auto socket = std::make_shared<asio::ssl::stream<tcp::socket>>(io_, context_);
        boost::system::error_code ec;
        acceptor_.accept(socket->next_layer(), ec);
        if (ec || stopping_) {
          return;
        }
        socket->next_layer().set_option(tcp::no_delay(true));
        std::thread([socket] {
          try {
            socket->handshake(asio::ssl::stream_base::server);
            const std::vector<char> large(kLarge, 'L');
            while (true) {
              std::vector<char> request = readFrame(*socket);
              bool wantsLarge = std::string(request.begin(), request.end()) == "large";
              asio::write(*socket, asio::buffer(frame(wantsLarge ? large : request)));
            }
          } catch (const std::exception&) {
          }
        }).detach();
      }
    });
  }
  ~Server() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Fixture {
  vesk::testing::TestPki pki;
  Server server{pki};
  Fixture() {
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki.caCert().c_str(), 1);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) {
    return;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

std::unique_ptr<DeviceClientSocket> oursConnected() {
  auto socket = DeviceClientSocket::create("BENCH", "127.0.0.1", fixture().server.port(), true, false);
  if (!socket || !std::move((*socket)->connect(std::chrono::milliseconds(5000))).get()) {
    return nullptr;
  }
  return std::move(*socket);
}

struct AnchorClient {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream{io, context};
  AnchorClient() {
    context.load_verify_file(fixture().pki.caCert().string());
    stream.set_verify_mode(asio::ssl::verify_peer);
    tcp::resolver resolver(io);
    asio::connect(stream.next_layer(), resolver.resolve("127.0.0.1", fixture().server.port()));
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
  }
  std::vector<char> request(const std::vector<char>& payload) {
    asio::write(stream, asio::buffer(frame(payload)));
    return readFrame(stream);
  }
};

void BM_Ours_RoundTrip100B(benchmark::State& state) {
  auto socket = oursConnected();
  if (!socket) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::vector<char> payload(kSmall, 'p');
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto reply = std::move(socket->request(std::vector<char>(payload), 1, std::chrono::milliseconds(5000))).get();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!reply || reply->size() != kSmall) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  reportPercentiles(state, micros);
}

void BM_Anchor_RoundTrip100B(benchmark::State& state) {
  AnchorClient client;
  const std::vector<char> payload(kSmall, 'p');
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto reply = client.request(payload);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    benchmark::DoNotOptimize(reply.data());
  }
  reportPercentiles(state, micros);
}

void BM_Ours_Reply900KB(benchmark::State& state) {
  auto socket = oursConnected();
  if (!socket) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    auto reply = std::move(socket->request({'l', 'a', 'r', 'g', 'e'}, 1, std::chrono::milliseconds(5000))).get();
    if (!reply || reply->size() != kLarge) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

void BM_Anchor_Reply900KB(benchmark::State& state) {
  AnchorClient client;
  const std::vector<char> payload{'l', 'a', 'r', 'g', 'e'};
  for (auto _ : state) {
    auto reply = client.request(payload);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLarge));
}

BENCHMARK(BM_Ours_RoundTrip100B)->Name("BM_Ours/RoundTrip100B")->UseRealTime();
BENCHMARK(BM_Anchor_RoundTrip100B)->Name("BM_Anchor/RoundTrip100B")->UseRealTime();
BENCHMARK(BM_Ours_Reply900KB)->Name("BM_Ours/Reply900KB")->UseRealTime();
BENCHMARK(BM_Anchor_Reply900KB)->Name("BM_Anchor/Reply900KB")->UseRealTime();

} // namespace
