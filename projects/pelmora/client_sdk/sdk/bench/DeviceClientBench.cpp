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
#include <testing/tls/TlsFrameServer.h>
#include <zelko/futures/Future.h>

#include <benchmark/benchmark.h>


#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

using vesk::sdk::internal::DeviceClientSocket;

constexpr const char* kSerial = "BENCH0001";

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

// Glasses reduced to one answer: the status reply, with the request's seq.
std::string answerStatus(const std::string& bytes) {
  pelmora_proto::Request request;
  request.ParsePartialFromString(bytes);
  return statusReply(request.seq());
}

std::string benchAddress() {
  auto pid = static_cast<unsigned>(::getpid());
  return "127.201." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
}

struct Fixture {
  vesk::testing::TestPki pki;
  std::string address = benchAddress();
  // On the secure port of an address of its own, where the connect road goes.
  vesk::testing::TlsFrameServer server{pki, address, 52743, &answerStatus};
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
