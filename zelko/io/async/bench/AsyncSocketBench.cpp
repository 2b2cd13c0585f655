// Loopback echo servers and acceptors, ours beside Boost.Asio's, driven by
// the same blocking client in the benchmark thread: round trips of 64 bytes
// (messages per second and p99 latency), 64 KB echoes (bytes per second),
// and connect/accept/close cycles (accepts per second).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/AsyncServerSocket.h>
#include <zelko/io/async/AsyncSocket.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/net/NetOps.h>

namespace {

using namespace zelko;

// ---- ours ------------------------------------------------------------------

// Reads into one fixed buffer and writes it back, reading again only once
// the write is done: the same discipline as the anchor's session.
class EchoConn : public AsyncReader::ReadCallback, public AsyncWriter::WriteCallback {
 public:
  EchoConn(EventBase* evb, NetworkSocket fd) : sock_(AsyncSocket::newSocket(evb, fd)) {
    sock_->setNoDelay(true);
    sock_->setReadCB(this);
  }
  void getReadBuffer(void** buf, size_t* len) override {
    *buf = buf_.data();
    *len = buf_.size();
  }
  void readDataAvailable(size_t n) noexcept override {
    writing_ = true;
    sock_->write(this, buf_.data(), n);
    if (writing_) {
      paused_ = true;
      sock_->setReadCB(nullptr);
    }
  }
  void readEOF() noexcept override { delete this; }
  void readErr(const AsyncSocketException&) noexcept override { delete this; }
  void writeSuccess() noexcept override {
    writing_ = false;
    if (paused_) {
      paused_ = false;
      sock_->setReadCB(this);
    }
  }
  void writeErr(size_t, const AsyncSocketException&) noexcept override { delete this; }

 private:
  AsyncSocket::UniquePtr sock_;
  bool writing_{false};
  bool paused_{false};
  std::array<char, 64 * 1024> buf_;
};

struct OurAcceptor : AsyncServerSocket::AcceptCallback {
  explicit OurAcceptor(EventBase* e, bool echo) : evb(e), echo(echo) {}
  void connectionAccepted(NetworkSocket fd, const SocketAddress&, AcceptInfo) noexcept override {
    if (echo) {
      new EchoConn(evb, fd);
    } else {
      netops::close(fd);
    }
  }
  EventBase* evb;
  bool echo;
};

class OurServer {
 public:
  explicit OurServer(bool echo) : acceptor_(&evb_, echo) {
    thread_ = std::thread([this] { evb_.loopForever(); });
    evb_.waitUntilRunning();
    evb_.runInEventBaseThreadAndWait([&] {
      server_ = AsyncServerSocket::newSocket(&evb_);
      server_->bind(SocketAddress("127.0.0.1", 0));
      server_->listen(1024);
      server_->addAcceptCallback(&acceptor_, nullptr);
      server_->startAccepting();
      SocketAddress a;
      server_->getAddress(&a);
      port_ = a.getPort();
    });
  }
  ~OurServer() {
    evb_.runInEventBaseThreadAndWait([&] { server_.reset(); });
    evb_.terminateLoopSoon();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  EventBase evb_;
  OurAcceptor acceptor_;
  AsyncServerSocket::UniquePtr server_;
  std::thread thread_;
  uint16_t port_{0};
};

// ---- anchor ------------------------------------------------------------------

namespace asio = boost::asio;
using asio::ip::tcp;

class AsioEchoSession : public std::enable_shared_from_this<AsioEchoSession> {
 public:
  explicit AsioEchoSession(tcp::socket s) : socket_(std::move(s)) { socket_.set_option(tcp::no_delay(true)); }
  void start() { read(); }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_), [this, self](boost::system::error_code ec, size_t n) {
      if (ec) {
        return;
      }
      asio::async_write(socket_, asio::buffer(buf_.data(), n), [this, self](boost::system::error_code ec2, size_t) {
        if (!ec2) {
          read();
        }
      });
    });
  }
  tcp::socket socket_;
  std::array<char, 64 * 1024> buf_;
};

class AsioServer {
 public:
  explicit AsioServer(bool echo) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), echo_(echo) {
    acceptor_.listen(1024);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsioServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        if (echo_) {
          std::make_shared<AsioEchoSession>(std::move(s))->start();
        } else {
          s.close();
        }
      }
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  bool echo_;
  std::thread thread_;
};

// ---- the shared client -----------------------------------------------------------

int connectClient(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

template <class Server>
void echo64(benchmark::State& state) {
  Server server(true);
  int fd = connectClient(server.port());
  char msg[64] = {};
  char back[64];
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sendAll(fd, msg, sizeof(msg)) || !recvAll(fd, back, sizeof(back))) {
      state.SkipWithError("echo failed");
      break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

template <class Server>
void echo64k(benchmark::State& state) {
  Server server(true);
  int fd = connectClient(server.port());
  std::vector<char> msg(64 * 1024, 'x');
  std::vector<char> back(msg.size());
  // The reader runs beside the writer so neither side's buffers stall the echo.
  for (auto _ : state) {
    std::thread reader([&] { recvAll(fd, back.data(), back.size()); });
    sendAll(fd, msg.data(), msg.size());
    reader.join();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

template <class Server>
void accepts(benchmark::State& state) {
  Server server(false);
  for (auto _ : state) {
    int fd = connectClient(server.port());
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    char c;
    (void)::recv(fd, &c, 1, 0); // the server closes its end
    ::close(fd);
  }
  state.counters["accepts_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ours_Echo_64B(benchmark::State& state) { echo64<OurServer>(state); }
void BM_Anchor_Echo_64B(benchmark::State& state) { echo64<AsioServer>(state); }
void BM_Ours_Echo_64KB(benchmark::State& state) { echo64k<OurServer>(state); }
void BM_Anchor_Echo_64KB(benchmark::State& state) { echo64k<AsioServer>(state); }
void BM_Ours_Accept(benchmark::State& state) { accepts<OurServer>(state); }
void BM_Anchor_Accept(benchmark::State& state) { accepts<AsioServer>(state); }

BENCHMARK(BM_Ours_Echo_64B)->UseRealTime();
BENCHMARK(BM_Anchor_Echo_64B)->UseRealTime();
BENCHMARK(BM_Ours_Echo_64KB)->UseRealTime();
BENCHMARK(BM_Anchor_Echo_64KB)->UseRealTime();
BENCHMARK(BM_Ours_Accept)->UseRealTime();
BENCHMARK(BM_Anchor_Accept)->UseRealTime();

} // namespace


