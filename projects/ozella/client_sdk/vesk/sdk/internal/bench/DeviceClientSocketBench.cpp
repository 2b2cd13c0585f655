// Framed request/reply over TLS on loopback: the device socket beside a plain
// synchronous Boost.Asio ssl::stream client, against one in-process server.
//   BM_Ours/RoundTrip100B, BM_Anchor/RoundTrip100B: sequential 100-byte
//     requests and replies; p50/p99 in microseconds as counters.
//   BM_Ours/Reply900KB, BM_Anchor/Reply900KB: 900,000-byte replies; bytes/s.
#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>

#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>
#include <testing/tls/TlsFrameServer.h>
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

// Answers "large" with kLarge bytes and echoes everything else.
std::string answer(const std::string& request) {
  return request == "large" ? std::string(kLarge, 'L') : request;
}

struct Fixture {
  vesk::testing::TestPki pki;
  vesk::testing::TlsFrameServer server{pki, "127.0.0.1", 0, &answer};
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
  std::string request(const std::vector<char>& payload) {
    asio::write(stream, asio::buffer(vesk::testing::frameBytes(std::string_view(payload.data(), payload.size()))));
    return vesk::testing::readFrame(stream);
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
