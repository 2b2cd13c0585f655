// status() round trips on one TLS loopback connection, from 1 and 8 threads,
// beside the bare device socket carrying the same status envelope to the same
// in-process server (which answers every request with one canned status reply).
//   BM_Ours/StatusRoundTrip: device->status() (envelope, transport, reply
//     parse, conversion, blocking wait on the SDK executor).
//   BM_Anchor/SocketRoundTrip: DeviceClientSocket::request of the envelope's
//     bytes, waited on with get().
// items_per_second: round trips per second over all threads; p50_us/p99_us:
// per-thread latency percentiles, averaged over the threads.
#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>
#include <projects/pelmora/client_sdk/sdk/DeviceController.h>
#include <projects/pelmora/client_sdk/sdk/IDevice.h>
#include <projects/pelmora/client_sdk/sdk/IDeviceClient.h>

#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>
#include <zelko/futures/Future.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vesk::sdk::internal::DeviceClientSocket;

constexpr const char* kSerial = "BENCH0001";

std::vector<char> frame(const std::string& payload) {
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
std::string readFrame(Stream& stream) {
  unsigned char header[4];
  asio::read(stream, asio::buffer(header));
  std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) | (std::size_t{header[2]} << 8) |
                  header[3];
  std::string body(n, '\0');
  asio::read(stream, asio::buffer(body));
  return body;
}

std::string statusReply(std::uint32_t seq) {
  pelmora_proto::HmdStatusResponse status;
  status.set_battery_level(87);
  status.set_wifi_ssid("bench");
  status.set_device_state(pelmora_proto::READY);
  pelmora_proto::HmdVersionResponse version;
  version.set_serial(kSerial);
  version.set_display("bench");
  pelmora_proto::Response reply;
  reply.set_seq(seq);
  reply.set_code(pelmora_proto::SUCCESS);
  reply.set_body(status.SerializeAsString() + version.SerializeAsString());
  return reply.SerializeAsString();
}

// Glasses reduced to one answer, on the secure port of an address of its own.
class Server {
 public:
  Server(const vesk::testing::TestPki& pki, const std::string& address)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 52743)) {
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
            while (true) {
              pelmora_proto::Request request;
              request.ParsePartialFromString(readFrame(*socket));
              asio::write(*socket, asio::buffer(frame(statusReply(request.seq()))));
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

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string benchAddress() {
  auto pid = static_cast<unsigned>(::getpid());
  return "127.201." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
}

struct Fixture {
  vesk::testing::TestPki pki;
  std::string address = benchAddress();
  Server server{pki, address};
  std::shared_ptr<pelmora::sdk::IDeviceClient> client;
  std::shared_ptr<pelmora::sdk::IDevice> device;
  std::unique_ptr<DeviceClientSocket> socket;
  std::vector<char> envelope;

  Fixture() {
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki.caCert().c_str(), 1);
    client = pelmora::sdk::IDeviceClient::create();
    auto connected = client->connect({address, kSerial, false});
    if (connected) {
      device = *connected;
    }
    auto made = DeviceClientSocket::create(kSerial, address, "52743", true, true);
    if (made && std::move((*made)->connect(std::chrono::milliseconds(5000))).get()) {
      socket = std::move(*made);
    }
    auto controller = std::make_shared<pelmora::sdk::DeviceController>();
    envelope = *controller->buildRequest(pelmora_proto::HMD_STATUS, std::string());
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
  state.counters["p50_us"] = benchmark::Counter(micros[micros.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(micros[std::min(micros.size() - 1, micros.size() * 99 / 100)],
                                                benchmark::Counter::kAvgThreads);
}

void BM_Ours_StatusRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.device) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto status = f.device->status();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!status || status->battery_level != 87) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, micros);
}

void BM_Anchor_SocketRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  if (!f.socket) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto reply =
        std::move(f.socket->request(std::vector<char>(f.envelope), 1, std::chrono::milliseconds(20000))).get();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!reply || reply->empty()) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  reportPercentiles(state, micros);
}

BENCHMARK(BM_Ours_StatusRoundTrip)->Name("BM_Ours/StatusRoundTrip")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Anchor_SocketRoundTrip)->Name("BM_Anchor/SocketRoundTrip")->Threads(1)->Threads(8)->UseRealTime();

} // namespace
