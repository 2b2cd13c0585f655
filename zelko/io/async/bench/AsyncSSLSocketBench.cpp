// TLS on loopback, ours beside OpenSSL's own tools and Boost.Asio's
// ssl::stream, with the same certificate (RSA 2048, TLS 1.3):
//  - full handshakes per second that `openssl s_time -new` completes
//    against our server and against `openssl s_server`;
//  - bytes per second of one client writing 100 B or 16 KB at a time to a
//    server that reads it, both ends on one loop thread.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <testing/sdk/ChildProcess.h>
#include <testing/tls/TestPki.h>
#include <testing/tls/TlsPeers.h>
#include <zelko/io/async/AsyncSSLSocket.h>
#include <zelko/io/async/AsyncServerSocket.h>
#include <zelko/io/async/EventBase.h>

namespace {

using namespace zelko;
using namespace std::chrono_literals;

vesk::testing::TestPki& pki() {
  static auto* p = new vesk::testing::TestPki();
  return *p;
}

std::shared_ptr<SSLContext> serverContext() {
  auto ctx = std::make_shared<SSLContext>();
  ctx->loadCertKeyPairFromFiles(pki().serverCert().c_str(), pki().serverKey().c_str());
  return ctx;
}

// ---- handshakes ---------------------------------------------------------------

class TlsSink : public AsyncSSLSocket::HandshakeCB, public AsyncReader::ReadCallback {
 public:
  TlsSink(const std::shared_ptr<const SSLContext>& ctx, EventBase* evb, NetworkSocket fd)
      : sock_(new AsyncSSLSocket(ctx, evb, fd, true)) {
    sock_->sslAccept(this, 10000ms);
  }
  void handshakeSuc(AsyncSSLSocket*) noexcept override { sock_->setReadCB(this); }
  void handshakeErr(AsyncSSLSocket*, const AsyncSocketException&) noexcept override { delete this; }
  void getReadBuffer(void** buf, size_t* len) override {
    *buf = buf_;
    *len = sizeof(buf_);
  }
  void readDataAvailable(size_t) noexcept override {}
  void readEOF() noexcept override { delete this; }
  void readErr(const AsyncSocketException&) noexcept override { delete this; }

 private:
  AsyncSSLSocket::UniquePtr sock_;
  char buf_[4096];
};

class OurTlsServer : public AsyncServerSocket::AcceptCallback {
 public:
  OurTlsServer() : ctx_(serverContext()) {
    thread_ = std::thread([this] { evb_.loopForever(); });
    evb_.waitUntilRunning();
    evb_.runInEventBaseThreadAndWait([&] {
      server_ = AsyncServerSocket::newSocket(&evb_);
      server_->bind(SocketAddress("127.0.0.1", 0));
      server_->listen(1024);
      server_->addAcceptCallback(this, nullptr);
      server_->startAccepting();
      SocketAddress a;
      server_->getAddress(&a);
      port_ = a.getPort();
    });
  }
  ~OurTlsServer() override {
    evb_.runInEventBaseThreadAndWait([&] { server_.reset(); });
    evb_.terminateLoopSoon();
    thread_.join();
  }
  void connectionAccepted(NetworkSocket fd, const SocketAddress&, AcceptInfo) noexcept override {
    new TlsSink(ctx_, &evb_, fd);
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<SSLContext> ctx_;
  EventBase evb_;
  AsyncServerSocket::UniquePtr server_;
  std::thread thread_;
  uint16_t port_{0};
};

// Runs `openssl s_time -new` for `seconds` and reports handshakes per second.
void runSTime(benchmark::State& state, uint16_t port) {
  int seconds = 2;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    vesk::testing::ChildProcess client({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                                        "-new", "-time", std::to_string(seconds)});
    std::string line = client.waitForLine("real seconds", std::chrono::seconds(seconds + 20));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(\\d+) connections in"))) {
      state.SkipWithError(("no s_time result: " + client.output()).c_str());
      return;
    }
    state.counters["handshakes_per_s"] = std::stod(m[1]) / std::min<double>(elapsed, seconds);
  }
}

void BM_Ours_Handshakes_STimeNew(benchmark::State& state) {
  OurTlsServer server;
  runSTime(state, server.port());
}

void BM_Anchor_Handshakes_STimeNew(benchmark::State& state) {
  vesk::testing::SServer server(pki().serverCert().string(), pki().serverKey().string(), {});
  runSTime(state, server.port());
}

// ---- bulk writes ---------------------------------------------------------------

constexpr size_t kBytesPerIteration = 8 << 20;

struct Counting : AsyncReader::ReadCallback, AsyncWriter::WriteCallback, AsyncSSLSocket::HandshakeCB {
  void getReadBuffer(void** buf, size_t* len) override {
    *buf = buffer;
    *len = sizeof(buffer);
  }
  void readDataAvailable(size_t len) noexcept override { received += len; }
  void readEOF() noexcept override {}
  void readErr(const AsyncSocketException&) noexcept override { failed = true; }
  void writeSuccess() noexcept override { --pending; }
  void writeErr(size_t, const AsyncSocketException&) noexcept override { failed = true; }
  void handshakeSuc(AsyncSSLSocket*) noexcept override { ready = true; }
  void handshakeErr(AsyncSSLSocket*, const AsyncSocketException&) noexcept override { failed = true; }
  size_t received{0};
  int pending{0};
  bool ready{false};
  bool failed{false};
  char buffer[65536];
};

void BM_Ours_Write(benchmark::State& state) {
  size_t chunk = static_cast<size_t>(state.range(0));
  EventBase evb;
  auto server = AsyncServerSocket::newSocket(&evb);
  server->bind(SocketAddress("127.0.0.1", 0));
  server->listen(16);
  SocketAddress address;
  server->getAddress(&address);
  struct Accept : AsyncServerSocket::AcceptCallback {
    void connectionAccepted(NetworkSocket f, const SocketAddress&, AcceptInfo) noexcept override { fd = f; }
    NetworkSocket fd;
  } accept;
  server->addAcceptCallback(&accept, nullptr);
  server->startAccepting();
  auto clientCtx = std::make_shared<SSLContext>();
  clientCtx->loadTrustedCertificates(pki().caCert().c_str());
  clientCtx->setVerificationOption(SSLContext::SSLVerifyPeerEnum::VERIFY_PEER);
  auto client = AsyncSSLSocket::newSocket(clientCtx, &evb);
  Counting out;
  Counting in;
  struct Connected : AsyncSocket::ConnectCallback {
    void connectSuccess() noexcept override { done = true; }
    void connectErr(const AsyncSocketException&) noexcept override { done = true; }
    bool done{false};
  } connected;
  client->connect(&connected, SocketAddress("127.0.0.1", address.getPort()), 5000);
  vesk::testing::runUntil(evb, [&] { return accept.fd != NetworkSocket(); });
  AsyncSSLSocket::UniquePtr served(new AsyncSSLSocket(serverContext(), &evb, accept.fd, true));
  served->sslAccept(&in, 5000ms);
  vesk::testing::runUntil(evb, [&] { return connected.done && in.ready; });
  served->setReadCB(&in);
  std::string data(chunk, 'x');
  size_t expected = 0;
  for (auto _ : state) {
    for (size_t sent = 0; sent < kBytesPerIteration && !out.failed; sent += chunk) {
      ++out.pending;
      client->write(&out, data.data(), chunk);
      while (out.pending > 0 && !out.failed) {
        evb.loopOnce();
      }
    }
    expected += kBytesPerIteration - kBytesPerIteration % chunk + (kBytesPerIteration % chunk ? chunk : 0);
    while (in.received < expected && !in.failed) {
      evb.loopOnce();
    }
  }
  if (out.failed || in.failed) {
    state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(in.received));
  client->closeNow();
  served->closeNow();
}

namespace asio = boost::asio;
using asio::ip::tcp;

void BM_Anchor_Write(benchmark::State& state) {
  size_t chunk = static_cast<size_t>(state.range(0));
  asio::io_context io;
  asio::ssl::context serverCtx(asio::ssl::context::tls_server);
  serverCtx.use_certificate_chain_file(pki().serverCert().string());
  serverCtx.use_private_key_file(pki().serverKey().string(), asio::ssl::context::pem);
  asio::ssl::context clientCtx(asio::ssl::context::tls_client);
  clientCtx.load_verify_file(pki().caCert().string());
  clientCtx.set_verify_mode(asio::ssl::verify_peer);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ssl::stream<tcp::socket> client(io, clientCtx);
  asio::ssl::stream<tcp::socket> served(io, serverCtx);
  acceptor.async_accept(served.lowest_layer(), [&](boost::system::error_code) {
    served.async_handshake(asio::ssl::stream_base::server, [](boost::system::error_code) {});
  });
  client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code) {
    client.async_handshake(asio::ssl::stream_base::client, [](boost::system::error_code) {});
  });
  io.run();
  io.restart();
  std::vector<char> readBuf(65536);
  size_t received = 0;
  std::function<void()> readMore = [&] {
    served.async_read_some(asio::buffer(readBuf), [&](boost::system::error_code ec, size_t n) {
      if (!ec) {
        received += n;
        readMore();
      }
    });
  };
  readMore();
  std::string data(chunk, 'x');
  size_t expected = 0;
  bool failed = false;
  for (auto _ : state) {
    size_t sent = 0;
    std::function<void()> writeNext = [&] {
      if (sent >= kBytesPerIteration) {
        return;
      }
      sent += chunk;
      asio::async_write(client, asio::buffer(data), [&](boost::system::error_code ec, size_t) {
        if (ec) {
          failed = true;
          return;
        }
        writeNext();
      });
    };
    writeNext();
    expected += kBytesPerIteration - kBytesPerIteration % chunk + (kBytesPerIteration % chunk ? chunk : 0);
    while ((received < expected || sent < kBytesPerIteration) && !failed) {
      io.run_one();
    }
  }
  if (failed) {
    state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(received));
}

} // namespace

BENCHMARK(BM_Ours_Handshakes_STimeNew)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Anchor_Handshakes_STimeNew)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Ours_Write)->Arg(100)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Anchor_Write)->Arg(100)->Arg(16384)->Unit(benchmark::kMillisecond)->UseRealTime();

