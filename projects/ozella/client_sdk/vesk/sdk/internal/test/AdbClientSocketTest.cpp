// The ADB host-protocol client against Debian's adb server and against the
// fake server (for replies no real server sends on demand): framing, status
// and length reading, failures, time-outs, cancelled waits, and operations
// from many threads on one socket.
#include <projects/ozella/client_sdk/vesk/sdk/internal/AdbClientSocket.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/AdbText.h>

#include <testing/adb/FakeAdbServer.h>
#include <testing/sdk/TempHome.h>
#include <zelko/futures/Future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::ErrorCode;
using vesk::sdk::Result;
using vesk::testing::AdbServerPort;
using vesk::testing::FakeAdbServer;
using vesk::testing::RealAdbServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename T>
T await(zelko::SemiFuture<T>&& future) {
  return std::move(future).get(std::chrono::seconds(60));
}

void expectError(const Result<std::string>& result, ErrorCode code, const std::string& message,
                 const std::string& what) {
  ASSERT_FALSE(result) << what << ": got \"" << *result << "\"";
  EXPECT_EQ(result.error().code, code) << what;
  EXPECT_EQ(result.error().message, message) << what;
}

TEST(AdbText, RequestFramingAndReplyLengths) {
  EXPECT_EQ(*detail::frameAdbRequest(std::string(12, 'a')), "000C" + std::string(12, 'a'));
  EXPECT_EQ(detail::frameAdbRequest(std::string(255, 'a'))->substr(0, 4), "00FF");
  EXPECT_EQ(detail::frameAdbRequest(std::string(0xFFFF, 'a'))->substr(0, 4), "FFFF");
  EXPECT_EQ(*detail::frameAdbRequest(""), "0000");
  EXPECT_FALSE(detail::frameAdbRequest(std::string(0x10000, 'a')));

  struct Case {
    std::string field;
    std::optional<std::size_t> length;
  };
  const std::vector<Case> cases = {
      {"0000", 0},       {"000c", 12},           {"00FF", 255},          {"ffff", 0xFFFF}, {"FfFf", 0xFFFF},
      {" 12a", {}},      {"+001", {}},           {"-001", {}},           {"00g1", {}},     {"0x10", {}},
      {"12", {}},        {"00001", {}},          {std::string("00\0" "1", 4), {}},       {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parseAdbLength(c.field), c.length) << detail::printableBytes(c.field);
  }
}

TEST(AdbClientSocket, ServerPortComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string port;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "5037"}, {"5038", "5038"}, {"", ""}}) {
    AdbServerPort env(c.env);
    AdbClientSocket socket;
    EXPECT_EQ(socket.getAdbPort(), c.port);
    EXPECT_EQ(getEnvOrValue("ANDROID_ADB_SERVER_PORT", "dflt"), c.env.value_or("dflt"));
  }
}

// Debian's adb server: what a real peer sends, byte for byte.
TEST(AdbClientSocket, TalksToTheRealServer) {
  RealAdbServer server;
  AdbServerPort env(server.port());
  AdbClientSocket socket;
  EXPECT_FALSE(socket.connected());

  auto version = await(socket.request("host:version"));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->size(), 4u);
  EXPECT_TRUE(detail::parseAdbLength(*version)) << *version;

  auto devices = await(socket.request("host:devices-l"));
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_EQ(*devices, "");

  expectError(await(socket.request("host-serial:NO_SUCH_1:get-state")), ErrorCode::Adb,
              "device 'NO_SUCH_1' not found", "unknown serial");
  expectError(await(socket.requestLocal("host:transport:NO_SUCH_2", "shell:getprop")), ErrorCode::Adb,
              "device 'NO_SUCH_2' not found", "unknown transport");
  auto unknown = await(socket.command("host:no-such-service"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::Adb);
  EXPECT_FALSE(unknown.error().message.empty());
}

TEST(AdbClientSocket, RefusesWithoutAServer) {
  AdbServerPort env(vesk::testing::freeLoopbackPort());
  AdbClientSocket socket;
  auto result = await(socket.request("host:version"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Adb);
  EXPECT_EQ(result.error().message.rfind("Failed to connect to ADB, ", 0), 0u) << result.error().message;
}

class AgainstFakeServer : public ::testing::Test {
 protected:
  FakeAdbServer server_{R"({"devices": {"DEV1": {"props": {"ro.product.model": "Vesk"}}}})"};
  AdbServerPort env_{server_.port()};
};

// Every reply shape the server might send, good and broken; the socket stays
// usable after each.
TEST_F(AgainstFakeServer, ReadsRepliesAndRefusesBrokenOnes) {
  struct Case {
    std::string raw;
    bool ok;
    std::string text; // the value, or the error message
  };
  const std::vector<Case> cases = {
      {"OKAY0000", true, ""},
      {"OKAY0005hello", true, "hello"},
      {"OKAY00ff" + std::string(255, 'z'), true, std::string(255, 'z')},
      {"OKAY0005hello and more", true, "hello"},
      {"FAIL0004oops", false, "oops"},
      {"FAIL0000", false, ""},
      {"WHAT0000", false, "Unexpected response from ADB server"},
      {"okay0000", false, "Unexpected response from ADB server"},
      {"OKAY 12x", false, "Malformed length in ADB reply: \" 12x\""},
      {"OKAY+001x", false, "Malformed length in ADB reply: \"+001\""},
      {"OKAY00g1x", false, "Malformed length in ADB reply: \"00g1\""},
      {std::string("OKAY\0\0\0\0", 8), false, "Malformed length in ADB reply: \"\\x00\\x00\\x00\\x00\""},
      {"OKAY000Ahello", false, "Failed to read message from ADB server, (2) End of file"},
      {"OKAY00", false, "Failed to read message from ADB server, (2) End of file"},
      {"FAIL", false, "Failed to read message from ADB server, (2) End of file"},
      {"OK", false, "Failed to read message from ADB server, (2) End of file"},
      {"", false, "Failed to read message from ADB server, (2) End of file"},
  };
  AdbClientSocket socket;
  for (const Case& c : cases) {
    std::string json = R"({"raw": {"host:version": ")";
    for (char ch : c.raw) {
      json += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
    }
    json += R"("}})";
    server_.setScenario(json);
    auto result = await(socket.request("host:version"));
    if (c.ok) {
      ASSERT_TRUE(result) << detail::printableBytes(c.raw) << ": " << result.error().message;
      EXPECT_EQ(*result, c.text);
    } else {
      expectError(result, ErrorCode::Adb, c.text, detail::printableBytes(c.raw));
    }
  }
  server_.setScenario("{}");
  auto after = await(socket.request("host:version"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "0029");
}

TEST_F(AgainstFakeServer, OverlongRequestNeverReachesTheServer) {
  AdbClientSocket socket;
  const std::string longest = "host:" + std::string(0xFFFF - 5, 'x');
  const std::string tooLong = longest + "x";
  const std::string message = "ADB request of 65536 bytes exceeds the limit of 65535 bytes";
  expectError(await(socket.request(tooLong)), ErrorCode::Adb, message, "request");
  auto command = await(socket.command(tooLong));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, message);
  expectError(await(socket.requestLocal("host:transport:DEV1", tooLong)), ErrorCode::Adb, message, "service");
  expectError(await(socket.requestLocal(tooLong, "shell:getprop")), ErrorCode::Adb, message, "transport");
  EXPECT_TRUE(server_.requests().empty());

  // The largest request goes out whole.
  expectError(await(socket.request(longest)), ErrorCode::Adb, "unknown host service", "longest");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0], longest);
}

TEST_F(AgainstFakeServer, DeviceServiceRunsOnTheTransportConnection) {
  AdbClientSocket socket;
  auto model = await(socket.requestLocal("host:transport:DEV1", "shell:getprop ro.product.model"));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(*model, "Vesk\n");
  EXPECT_FALSE(socket.connected()); // the server ended the service's connection

  // A refused transport is the server's word, and the service is never sent.
  server_.clearRequests();
  expectError(await(socket.requestLocal("host:transport:OTHER", "shell:getprop x")), ErrorCode::Adb,
              "device 'OTHER' not found", "refused transport");
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"host:transport:OTHER"});
}

// A device service's reply is read to its end, but no further than the cap.
TEST_F(AgainstFakeServer, DeviceServiceReplyIsCapped) {
  const std::size_t cap = AdbClientSocket::kMaxStreamReplyBytes;
  server_.setScenario(fmt::format(R"({{"devices": {{"DEV1": {{"shell": {{"full": "{}", "over": "{}"}}}}}}}})",
                                  std::string(cap, 'f'), std::string(cap + 1, 'o')));
  AdbClientSocket socket;
  auto full = await(socket.requestLocal("host:transport:DEV1", "shell:full"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->size(), cap);
  expectError(await(socket.requestLocal("host:transport:DEV1", "shell:over")), ErrorCode::Adb,
              "ADB reply exceeds 16777216 bytes", "over the cap");
  EXPECT_FALSE(socket.connected());
}

TEST_F(AgainstFakeServer, StepsTimeOutAndTheSocketRecovers) {
  server_.setScenario(R"({"stall": ["host:version", "shell:getprop slow"], "devices": {"DEV1": {}}})");
  AdbClientSocket socket(300ms);
  for (int i = 0; i < 2; ++i) {
    auto started = Clock::now();
    auto result = i == 0 ? await(socket.request("host:version"))
                         : await(socket.requestLocal("host:transport:DEV1", "shell:getprop slow"));
    auto elapsed = Clock::now() - started;
    expectError(result, ErrorCode::TimedOut, "ADB server did not answer within 300 ms", "stalled");
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_FALSE(socket.connected());
  }
  server_.setScenario("{}");
  auto version = await(socket.request("host:version"));
  ASSERT_TRUE(version) << version.error().message;
}

TEST_F(AgainstFakeServer, PayloadsOfAnOpenConnectionAndAfterItsEnd) {
  server_.setScenario(R"({"track": ["A\tdevice\n", {"delay_ms": 50, "payload": "B\toffline\n"}]})");
  AdbClientSocket socket;
  auto first = await(socket.request("host:track-devices"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "A\tdevice\n");
  auto second = await(socket.readPayload());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "B\toffline\n");

  // After a reply whose connection the server closed, there is nothing to read.
  ASSERT_TRUE(await(socket.request("host:version")));
  auto nothing = await(socket.readPayload());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, ErrorCode::Adb);
  EXPECT_EQ(nothing.error().message.rfind("Failed to read message from ADB server, ", 0), 0u);
  ASSERT_TRUE(await(socket.request("host:version")));
}

TEST_F(AgainstFakeServer, WaitsEndAtTheirTimeOutOrWhenCancelled) {
  server_.setScenario(R"({"track": ["A\toffline\n"]})");
  AdbClientSocket socket;
  const std::string cancelled = "Waiting for the ADB server was cancelled";

  ASSERT_TRUE(await(socket.request("host:track-devices")));
  auto started = Clock::now();
  auto timedOut = await(socket.waitForPayload(200ms, socket.waitEpoch()));
  EXPECT_GE(Clock::now() - started, 150ms);
  expectError(timedOut, ErrorCode::TimedOut, "ADB server did not answer within 200 ms", "wait");

  ASSERT_TRUE(await(socket.request("host:track-devices")));
  std::uint64_t epoch = socket.waitEpoch();
  started = Clock::now();
  auto waiting = socket.waitForPayload(30s, epoch);
  std::this_thread::sleep_for(200ms);
  socket.cancelWaits();
  expectError(await(std::move(waiting)), ErrorCode::Adb, cancelled, "cancelled");
  EXPECT_LT(Clock::now() - started, 5s);

  // A wait under an epoch taken before the cancel ends at once.
  ASSERT_TRUE(await(socket.request("host:track-devices")));
  expectError(await(socket.waitForPayload(30s, epoch)), ErrorCode::Adb, cancelled, "stale epoch");

  // A cancel touches waits only: a plain exchange in flight completes.
  server_.setScenario(R"({"track": ["A\toffline\n", {"delay_ms": 300, "payload": "A\tdevice\n"}]})");
  auto tracked = socket.request("host:track-devices");
  std::this_thread::sleep_for(50ms);
  socket.cancelWaits();
  ASSERT_TRUE(await(std::move(tracked)));
  auto next = await(socket.readPayload());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "A\tdevice\n");
}

// Nothing a caller waits on is left hanging: the running exchange ends with
// its connection, what is queued behind it with a broken promise.
TEST_F(AgainstFakeServer, DestructionEndsEverythingStillWaiting) {
  server_.setScenario(R"({"stall": ["host:version"]})");
  auto socket = std::make_unique<AdbClientSocket>();
  auto running = socket->request("host:version");
  auto queued = socket->request("host:devices-l");
  std::this_thread::sleep_for(100ms);
  socket.reset();
  for (auto* future : {&running, &queued}) {
    try {
      auto result = await(std::move(*future));
      EXPECT_FALSE(result);
    } catch (const zelko::BrokenPromise&) {
    }
  }
  // The queued exchange never reached the server on a connection of its own.
  auto seen = server_.requests();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "host:devices-l"), 0);
  // No connection ever opened: destruction is just as clean.
  AdbClientSocket idle;
}

// Many threads on one socket: every exchange gets its own reply.
TEST_F(AgainstFakeServer, ConcurrentCallersEachGetTheirOwnReply) {
  std::string devices;
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) {
    devices += fmt::format(R"({}"S{}": {{"state": "state{}", "props": {{"p": "v{}"}}}})", t ? "," : "", t, t, t);
  }
  server_.setScenario(R"({"devices": {)" + devices + "}}");
  AdbClientSocket socket;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto state = await(socket.request(fmt::format("host-serial:S{}:get-state", t)));
        auto prop = await(socket.requestLocal(fmt::format("host:transport:S{}", t), "shell:getprop p"));
        if (!state || *state != fmt::format("state{}", t) || !prop || *prop != fmt::format("v{}\n", t)) {
          ++wrong;
        }
        if (i % 5 == 0) {
          socket.cancelWaits();
          (void)socket.connected();
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
