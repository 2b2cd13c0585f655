// The device socket against real peers on loopback: the Python fake glasses
// (plain and TLS) for framing and peer faults, `openssl s_server` for the
// TLS trust and client-certificate rules.
#include <projects/ozella/client_sdk/vesk/sdk/internal/DeviceClientSocket.h>
#include <projects/ozella/client_sdk/vesk/sdk/internal/TlsClientCertHelper.h>

#include <libraries/logging/Channel.h>
#include <testing/glasses/FakeGlasses.h>
#include <testing/logging/CaptureSink.h>
#include <testing/sdk/ChildProcess.h>
#include <testing/sdk/TempHome.h>
#include <testing/tls/TestPki.h>
#include <zelko/futures/Future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace vesk::sdk::internal;
using vesk::sdk::ErrorCode;
using vesk::testing::ChildProcess;
using vesk::testing::FakeGlasses;
using vesk::testing::TestPki;
using dovu::logging::testing::CaptureSink;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCertsRejected =
    "Certificates for this device were found but they were rejected by the device. Perhaps you have not yet "
    "approved the pairing request in the companion app or the certificates were revoked? Please connect the "
    "device via USB and re-authenticate using `vesk auth pair`.";

std::vector<char> bytes(const std::string& s) {
  return std::vector<char>(s.begin(), s.end());
}
std::string text(const std::vector<char>& v) {
  return std::string(v.begin(), v.end());
}

template <typename T>
T await(zelko::SemiFuture<T>&& future) {
  return std::move(future).get(std::chrono::seconds(90));
}

// The test CA reaches the socket through its environment.
class TestCaEnvironment {
 public:
  explicit TestCaEnvironment(const TestPki& pki, const char* enable = "1") {
    ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", enable, 1);
    ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", pki.caCert().c_str(), 1);
  }
  ~TestCaEnvironment() {
    ::unsetenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA");
    ::unsetenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM");
  }
};

struct Peer {
  bool tls;
  const char* name;
};
void PrintTo(const Peer& peer, std::ostream* os) {
  *os << peer.name;
}

class SocketAgainstGlasses : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    if (GetParam().tls) {
      env_ = std::make_unique<TestCaEnvironment>(pki_);
      glasses_ = std::make_unique<FakeGlasses>(FakeGlasses::Options::tls(pki_.serverCert(), pki_.serverKey()));
    } else {
      glasses_ = std::make_unique<FakeGlasses>();
    }
    auto created = DeviceClientSocket::create("SERIAL1", "127.0.0.1", glasses_->port(), GetParam().tls, false);
    ASSERT_TRUE(created) << created.error().message;
    socket_ = std::move(*created);
  }
  tl::expected<std::vector<char>, DeviceClientSocket::Error> request(const std::string& payload,
                                                                     std::chrono::milliseconds timeout = 5000ms,
                                                                     int attempts = 1) {
    return await(socket_->request(bytes(payload), attempts, timeout));
  }

  TestPki pki_;
  std::unique_ptr<TestCaEnvironment> env_;
  std::unique_ptr<FakeGlasses> glasses_;
  std::unique_ptr<DeviceClientSocket> socket_;
};

INSTANTIATE_TEST_SUITE_P(Transports, SocketAgainstGlasses,
                         ::testing::Values(Peer{false, "Plain"}, Peer{true, "Tls"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceClientSocket, ServerPortByConnectionType) {
  struct Case {
    int type;
    int port;
  };
  for (const Case& c : std::vector<Case>{{0, 52742}, {1, 52743}, {7, 52743}, {-1, 52743}}) {
    EXPECT_EQ(getServerPort(static_cast<ConnectionType>(c.type)), c.port) << c.type;
  }
}

TEST_P(SocketAgainstGlasses, FramesRequestsAndReplies) {
  struct Case {
    std::string payload;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"echo:hello", "hello"},
      {"", ""},          // an empty payload is the bare prefix 00 00 00 00
      {"empty", ""},     // a reply of length 0
      {"size:1000000", std::string(1000000, 'x')},
      {std::string("echo:\0\xff\n", 8), std::string("\0\xff\n", 3)},
  };
  EXPECT_FALSE(socket_->connected());
  for (const Case& c : cases) {
    auto reply = request(c.payload);
    ASSERT_TRUE(reply) << c.payload << ": " << reply.error().message;
    EXPECT_EQ(text(*reply), c.reply) << c.payload;
  }
  std::vector<std::string> seen = glasses_->requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].payload);
  }
  EXPECT_TRUE(socket_->connected());
  EXPECT_EQ(socket_->localAddress().to_string(), "127.0.0.1");
  EXPECT_EQ(socket_->serialNumber(), "SERIAL1");
}

// Every fault closes the connection; the next request connects anew and
// gets its own answer.
TEST_P(SocketAgainstGlasses, PeerFaultsAreErrorsAndTheNextRequestStartsClean) {
  const bool tls = GetParam().tls;
  struct Case {
    std::string payload;
    ErrorCode code;
    std::string message;
  };
  const std::string lost = tls ? "Socket disconnected: stream truncated" : "Failed to read data from socket: End of file";
  const ErrorCode lostCode = tls ? ErrorCode::ConnectionLost : ErrorCode::InternalError;
  const std::vector<Case> cases = {
      {"silent", ErrorCode::InternalError, "Failed to read data from socket: Operation canceled"},
      {"close-mid-header", lostCode, lost},
      {"close-mid-body", lostCode, lost},
      {"length:1000001", ErrorCode::InternalError, "Failed to read data from socket: invalid reply length 1000001"},
      {"length:-5", ErrorCode::InternalError, "Failed to read data from socket: invalid reply length -5"},
      {"length:-2147483648", ErrorCode::InternalError,
       "Failed to read data from socket: invalid reply length -2147483648"},
  };
  for (const Case& c : cases) {
    auto started = Clock::now();
    auto reply = request(c.payload, 300ms);
    ASSERT_FALSE(reply) << c.payload;
    EXPECT_EQ(reply.error().code, c.code) << c.payload;
    EXPECT_EQ(reply.error().message, c.message) << c.payload;
    EXPECT_LT(Clock::now() - started, 5s) << c.payload;
    EXPECT_FALSE(socket_->connected()) << c.payload;

    auto next = request("echo:next");
    ASSERT_TRUE(next) << c.payload << ": " << next.error().message;
    EXPECT_EQ(text(*next), "next") << c.payload;
  }
}

// A reply that arrives after its request timed out belongs to a connection
// that no longer exists.
TEST_P(SocketAgainstGlasses, SlowReplyAfterTimeOutIsNeverTakenForTheNextAnswer) {
  auto timedOut = request("slow:700:late", 150ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().code, ErrorCode::InternalError);
  auto second = request("echo:second");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(text(*second), "second");
  std::this_thread::sleep_for(900ms); // the late reply has been sent by now
  auto third = request("echo:third");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(text(*third), "third");
}

TEST_P(SocketAgainstGlasses, OversizedSendIsAnErrorWithoutTraffic) {
  auto started = Clock::now();
  auto tooBig = await(socket_->request(std::vector<char>(DeviceClientSocket::kMaxFrameBytes - 3, 'a'), 3, 1000ms));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().code, ErrorCode::InternalError);
  EXPECT_EQ(tooBig.error().message,
            "Failed to send data over socket: a frame of 1000001 bytes exceeds the limit of 1000000");
  EXPECT_LT(Clock::now() - started, 900ms); // not retried
  EXPECT_TRUE(glasses_->requests().empty());

  // The largest payload that fits goes through and comes back.
  std::vector<char> largest(DeviceClientSocket::kMaxFrameBytes - 4, 'b');
  auto echoed = await(socket_->request(std::vector<char>(largest), 1, 5000ms));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(*echoed, largest);
}

TEST_P(SocketAgainstGlasses, AttemptsAndBackOff) {
  struct Case {
    int attempts;
    std::size_t sent;
    std::chrono::milliseconds minimum;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0ms}, {1, 1, 0ms}, {-5, 1, 0ms}, {3, 3, 3000ms}}) {
    std::size_t before = glasses_->requests().size();
    CaptureSink::instance().begin();
    dovu::logging::getChannel("VeskSdk:DeviceClientSocket").setLevel(dovu::logging::Level::Debug);
    auto started = Clock::now();
    auto reply = request("silent", 100ms, c.attempts);
    auto elapsed = Clock::now() - started;
    auto lines = CaptureSink::instance().messages();
    CaptureSink::instance().end();
    ASSERT_FALSE(reply);
    EXPECT_EQ(glasses_->requests().size() - before, c.sent) << c.attempts;
    EXPECT_GE(elapsed, c.minimum) << c.attempts; // waits of 1 s, then 2 s
    EXPECT_LT(elapsed, c.minimum + 2500ms) << c.attempts;
    std::size_t attemptLines = 0;
    for (const std::string& line : lines) {
      if (line.rfind("Attempt ", 0) == 0) {
        ++attemptLines;
        EXPECT_NE(line.find(" failed with error: (9) Failed to read data from socket: "), std::string::npos) << line;
      }
    }
    EXPECT_EQ(attemptLines, c.sent);
  }
}

TEST_P(SocketAgainstGlasses, ManyThreadsEachGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<zelko::SemiFuture<tl::expected<std::vector<char>, DeviceClientSocket::Error>>> pending;
      for (int i = 0; i < kRequests; ++i) {
        pending.push_back(socket_->request(bytes(fmt::format("echo:{}-{}", t, i)), 1, 5000ms));
      }
      for (int i = 0; i < kRequests; ++i) {
        auto reply = await(std::move(pending[i]));
        if (!reply || text(*reply) != fmt::format("{}-{}", t, i)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Closing from other threads while requests run: every request ends with
// its own answer or an error, never with another request's answer.
TEST_P(SocketAgainstGlasses, DisconnectWhileRequestsRunStress) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        std::string expected = fmt::format("{}-{}", t, i);
        auto reply = request("echo:" + expected, 3000ms);
        if (reply) {
          ++answered;
          if (text(*reply) != expected) {
            ++wrong;
          }
        }
      }
    });
  }
  std::thread closer([&] {
    for (int i = 0; !stop; ++i) {
      // Let some request through between closes, however slow the build.
      int seen = answered.load();
      auto until = Clock::now() + 500ms;
      std::this_thread::sleep_for(3ms);
      while (!stop && answered.load() == seen && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      if (i % 2 == 0) {
        socket_->disconnect();
      } else {
        socket_->forceClose();
      }
      (void)socket_->connected();
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  stop = true;
  closer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  auto last = request("echo:last");
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(text(*last), "last");
}

TEST_P(SocketAgainstGlasses, DisconnectThenReconnect) {
  ASSERT_TRUE(await(socket_->connect(5000ms)));
  EXPECT_TRUE(socket_->connected());
  ASSERT_TRUE(await(socket_->connect(5000ms))); // already connected: nothing to do
  socket_->disconnect();
  EXPECT_FALSE(socket_->connected());
  EXPECT_EQ(socket_->localAddress().to_string(), "0.0.0.0");
  auto reply = request("echo:again");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(text(*reply), "again");
  socket_->forceClose();
  EXPECT_FALSE(socket_->connected());
  reply = request("echo:once more");
  ASSERT_TRUE(reply) << reply.error().message;
}

// Destruction against a silent peer neither hangs nor leaves a caller
// waiting: queued and suspended requests end with BrokenPromise (the running
// one may instead see its connection closed first), none with a reply.
TEST_P(SocketAgainstGlasses, DestructionBreaksOutstandingRequests) {
  std::vector<zelko::SemiFuture<tl::expected<std::vector<char>, DeviceClientSocket::Error>>> pending;
  for (int i = 0; i < 3; ++i) {
    pending.push_back(socket_->request(bytes("silent"), 1, 30000ms));
  }
  auto deadline = Clock::now() + 5s;
  while (glasses_->requests().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto started = Clock::now();
  socket_.reset();
  EXPECT_LT(Clock::now() - started, 2s);
  for (auto& f : pending) {
    auto result = std::move(f).getTry(std::chrono::seconds(5));
    if (result.hasException()) {
      EXPECT_TRUE(result.template hasException<zelko::BrokenPromise>());
    } else {
      ASSERT_FALSE(result.value());
      EXPECT_EQ(result.value().error().code, ErrorCode::InternalError);
    }
  }
}

TEST(DeviceClientSocket, ConnectFailuresAreAdbErrors) {
  FakeGlasses glasses;
  std::string closedPort;
  {
    FakeGlasses gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string host;
    std::string port;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"no-such-host.invalid", "52742", "Failed to resolve hostname, "},
                                         {"127.0.0.1", closedPort, "Failed to connect to device, Connection refused"}}) {
    auto socket = DeviceClientSocket::create("S", c.host, c.port, false, false);
    ASSERT_TRUE(socket);
    auto connected = await((*socket)->connect(2000ms));
    ASSERT_FALSE(connected) << c.host;
    EXPECT_EQ(connected.error().code, ErrorCode::Adb);
    EXPECT_EQ(connected.error().message.rfind(c.prefix, 0), 0u) << connected.error().message;
    // A request connects first and reports the same failure.
    auto reply = await((*socket)->request(bytes("echo:x"), 1, 1000ms));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ErrorCode::Adb);
  }
}

// Trust and client credentials against openssl's own server in the role
// of the glasses, which require a client certificate.
class OpenSslGlasses : public ::testing::Test {
 protected:
  // Starts s_server with `extra` arguments; its reply is queued on stdin.
  void startServer(const std::filesystem::path& clientCa, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "0", "-naccept", "1",
                                     "-cert", pki_.serverCert().string(), "-key", pki_.serverKey().string(),
                                     "-Verify", "1", "-CAfile", clientCa.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<ChildProcess>(args);
    std::string line = server_->waitForLine("ACCEPT", 20s);
    port_ = line.substr(line.rfind(':') + 1);
    server_->writeStdin(std::string("\0\0\0\x05world", 9));
  }

  TestPki pki_;
  std::unique_ptr<ChildProcess> server_;
  std::string port_;
};

TEST_F(OpenSslGlasses, StoredClientCredentialsAreRequiredAndFramesFlow) {
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("PAIRED"));
  TestCaEnvironment env(pki_);
  startServer(TlsClientCertHelper::getClientCertPath("PAIRED") / "tls-client.pem");

  CaptureSink::instance().begin();
  auto socket = DeviceClientSocket::create("PAIRED", "127.0.0.1", port_, true, false);
  auto lines = CaptureSink::instance().messages();
  CaptureSink::instance().end();
  ASSERT_TRUE(socket) << socket.error().message;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Using test Kandrel CA for loopback host 127.0.0.1"), lines.end());

  auto reply = await((*socket)->request(bytes("hello"), 1, 10000ms));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(text(*reply), "world");
  EXPECT_TRUE(server_->waitForOutput(std::string("\0\0\0\x05hello", 9), 5s)) << server_->output();
}

TEST_F(OpenSslGlasses, HandshakeFailuresAreTheCertificatesRejectedError) {
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("PAIRED"));
  const auto pairedCert = TlsClientCertHelper::getClientCertPath("PAIRED") / "tls-client.pem";
  struct Case {
    const char* name;
    std::string serial;
    std::filesystem::path serverCert;
    std::filesystem::path serverKey;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      // No client certificate at all (TLS 1.2 fails in the handshake itself).
      {"unpaired", "UNPAIRED", pki_.serverCert(), pki_.serverKey(), {"-tls1_2"}},
      // The server's certificate comes from a CA the host does not trust.
      {"foreign CA", "PAIRED", pki_.foreignServerCert(), pki_.foreignServerKey(), {}},
      // Protocol versions below TLS 1.2 are refused by the host.
      {"TLS 1.1", "PAIRED", pki_.serverCert(), pki_.serverKey(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
  };
  TestCaEnvironment env(pki_);
  for (const Case& c : cases) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "0", "-naccept", "1",
                                     "-cert", c.serverCert.string(), "-key", c.serverKey.string(),
                                     "-Verify", "1", "-CAfile", pairedCert.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ChildProcess server(args);
    std::string line = server.waitForLine("ACCEPT", 20s);
    auto socket = DeviceClientSocket::create(c.serial, "127.0.0.1", line.substr(line.rfind(':') + 1), true, false);
    ASSERT_TRUE(socket) << c.name;
    auto connected = await((*socket)->connect(5000ms));
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error().code, ErrorCode::TlsClientCertsError) << c.name;
    EXPECT_EQ(connected.error().message, kCertsRejected) << c.name;
    EXPECT_FALSE((*socket)->connected()) << c.name;
  }
}

TEST(DeviceClientSocket, TestCaSettingsAndPairingRequirements) {
  TestPki pki;
  ASSERT_TRUE(TlsClientCertHelper::generateClientCert("PAIRED"));
  struct Case {
    const char* enable; // null: unset
    const char* pem;    // null: unset
    std::string host;
    std::string serial;
    bool useTlsV2;
    std::string error; // empty: success
  };
  const std::string caPem = pki.caCert().string();
  const std::string notPaired =
      "The SDK is not paired with the device. Please connect the device via USB and authenticate using `vesk auth "
      "pair`.";
  const std::vector<Case> cases = {
      {"1", nullptr, "127.0.0.1", "X", false,
       "Test Kandrel CA is enabled, but VESK_CLIENTSDK_TEST_KANDREL_CA_PEM is empty"},
      {"1", "", "127.0.0.1", "X", false, "Test Kandrel CA is enabled, but VESK_CLIENTSDK_TEST_KANDREL_CA_PEM is empty"},
      {"1", caPem.c_str(), "localhost", "X", false, "Test Kandrel CA is only allowed for loopback Kandrel hosts"},
      {"1", caPem.c_str(), "", "X", false, "Test Kandrel CA is only allowed for loopback Kandrel hosts"},
      {"1", caPem.c_str(), "::1", "X", true, ""},
      {"1", caPem.c_str(), "127.0.0.1", "PAIRED", false, ""},
      {"true", caPem.c_str(), "localhost", "X", false, ""}, // not exactly "1": test CA off
      {"11", caPem.c_str(), "localhost", "X", true, notPaired},
      {nullptr, nullptr, "10.0.0.2", "X", true, notPaired},
      {nullptr, nullptr, "10.0.0.2", "X", false, ""},
      {nullptr, nullptr, "10.0.0.2", "PAIRED", false, ""},
  };
  for (const Case& c : cases) {
    c.enable ? ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", c.enable, 1)
             : ::unsetenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA");
    c.pem ? ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", c.pem, 1) : ::unsetenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM");
    auto socket = DeviceClientSocket::create(c.serial, c.host, "52743", true, c.useTlsV2);
    std::string label = fmt::format("{} {} {}", c.enable ? c.enable : "-", c.host, c.serial);
    if (c.error.empty()) {
      EXPECT_TRUE(socket) << label << ": " << socket.error().message;
    } else {
      ASSERT_FALSE(socket) << label;
      EXPECT_EQ(socket.error().code, ErrorCode::TlsClientCertsError) << label;
      EXPECT_EQ(socket.error().message, c.error) << label;
    }
  }
  ::setenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA", "1", 1);
  ::setenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM", "/no/such/ca.pem", 1);
  auto missing = DeviceClientSocket::create("X", "127.0.0.1", "52743", true, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::TlsClientCertsError);
  ::unsetenv("VESK_CLIENTSDK_ENABLE_TEST_KANDREL_CA");
  ::unsetenv("VESK_CLIENTSDK_TEST_KANDREL_CA_PEM");
}

// Without the test CA, a server whose certificate chains only to it is
// refused: the built-in root is the only anchor.
TEST(DeviceClientSocket, TestCaOffMeansOnlyTheBuiltInRoot) {
  TestPki pki;
  FakeGlasses glasses(FakeGlasses::Options::tls(pki.serverCert(), pki.serverKey()));
  auto socket = DeviceClientSocket::create("X", "127.0.0.1", glasses.port(), true, false);
  ASSERT_TRUE(socket);
  auto connected = await((*socket)->connect(5000ms));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, ErrorCode::TlsClientCertsError);
}

} // namespace
