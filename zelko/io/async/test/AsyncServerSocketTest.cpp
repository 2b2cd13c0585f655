#include <zelko/io/async/AsyncServerSocket.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <chrono>
#include <thread>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/net/NetOps.h>

namespace zelko {
namespace {

// A client socket connected (blocking) to `addr`.
NetworkSocket connectTo(const SocketAddress& addr) {
  auto fd = netops::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss;
  socklen_t len = addr.getAddress(&ss);
  if (netops::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    netops::close(fd);
    return NetworkSocket();
  }
  return fd;
}

// Waits up to `ms` for the peer to close (read returns 0 or a reset).
bool peerClosed(NetworkSocket fd, int ms = 5000) {
  pollfd p{fd.toFd(), POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) {
    return false;
  }
  char c;
  ssize_t n = ::recv(fd.toFd(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct LoopThread {
  LoopThread() : thread([this] { evb.loopForever(); }) { evb.waitUntilRunning(); }
  ~LoopThread() {
    evb.terminateLoopSoon();
    thread.join();
  }
  EventBase evb;
  std::thread thread;
};

struct CountingAcceptor : AsyncServerSocket::AcceptCallback {
  void connectionAccepted(NetworkSocket fd, const SocketAddress& addr, AcceptInfo) noexcept override {
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
      peers.insert(addr.getPort());
    }
    ++accepted; // before the close, which the client waits for
    netops::close(fd);
  }
  void acceptError(const std::exception& e) noexcept override {
    std::lock_guard<std::mutex> g(mu);
    errors.push_back(e.what());
  }
  void acceptStarted() noexcept override { ++started; }
  void acceptStopped() noexcept override { ++stopped; }
  std::atomic<int> accepted{0}, started{0}, stopped{0};
  std::mutex mu; // guards the containers below
  std::set<std::thread::id> threads;
  std::set<uint16_t> peers;
  std::vector<std::string> errors;
};

struct Observer : AsyncServerSocket::ConnectionEventCallback {
  void onAccepted(NetworkSocket, const SocketAddress&) noexcept override { ++accepted; }
  void onAcceptError(int e) noexcept override { lastError = e; }
  void onDropped(NetworkSocket, const SocketAddress&, const std::string& reason) noexcept override {
    std::lock_guard<std::mutex> g(mu);
    dropReasons.push_back(reason);
  }
  void onQueuedForAcceptor(NetworkSocket, const SocketAddress&) noexcept override { ++queued; }
  void onDequeuedByAcceptor(NetworkSocket, const SocketAddress&) noexcept override { ++dequeued; }
  void onBackoffBegin() noexcept override { ++backoffs; }
  void onBackoffEnd() noexcept override { ++backoffEnds; }
  void onBackoffFailure() noexcept override {}
  std::atomic<int> accepted{0}, queued{0}, dequeued{0}, backoffs{0}, backoffEnds{0}, lastError{0};
  std::mutex mu; // guards dropReasons
  std::vector<std::string> dropReasons;
};

TEST(AsyncServerSocket, SpreadsConnectionsOverWorkerLoops) {
  constexpr int kWorkers = 4;
  constexpr int kClients = 200;
  LoopThread server;
  std::vector<std::unique_ptr<LoopThread>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<LoopThread>());
  }
  CountingAcceptor acceptor;
  Observer observer;
  AsyncServerSocket::UniquePtr sock;
  SocketAddress addr;
  server.evb.runInEventBaseThreadAndWait([&] {
    sock = AsyncServerSocket::newSocket(&server.evb);
    sock->setConnectionEventCallback(&observer);
    sock->bind(SocketAddress("127.0.0.1", 0));
    sock->listen(1024);
    for (auto& w : workers) {
      sock->addAcceptCallback(&acceptor, &w->evb);
    }
    sock->startAccepting();
    sock->getAddress(&addr);
  });
  // Several client threads at once.
  std::vector<std::thread> clients;
  std::atomic<int> closedByServer{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kClients / 4; ++i) {
        auto fd = connectTo(addr);
        ASSERT_NE(fd, NetworkSocket());
        if (peerClosed(fd)) {
          ++closedByServer;
        }
        netops::close(fd);
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(closedByServer.load(), kClients);
  EXPECT_EQ(acceptor.accepted.load(), kClients);
  // The observer hears of a hand-off on the accepting thread, which may run
  // after the worker has already served and closed that connection.
  for (int i = 0; i < 500 && (observer.queued.load() < kClients || observer.dequeued.load() < kClients); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(observer.queued.load(), kClients);
  EXPECT_EQ(observer.dequeued.load(), kClients);
  {
    std::lock_guard<std::mutex> g(acceptor.mu);
    EXPECT_EQ(acceptor.threads.size(), static_cast<size_t>(kWorkers)) << "every worker loop got connections";
  }
  server.evb.runInEventBaseThreadAndWait([&] { sock.reset(); });
  for (auto& w : workers) {
    w->evb.runInEventBaseThreadAndWait([] {});
  }
  EXPECT_EQ(acceptor.started.load(), kWorkers);
  EXPECT_EQ(acceptor.stopped.load(), kWorkers);
}

TEST(AsyncServerSocket, FullQueueDropsAndDiscardedConnectionsAreClosed) {
  LoopThread server;
  EventBase idleWorker; // never runs its loop, so its queue only fills
  CountingAcceptor acceptor;
  Observer observer;
  AsyncServerSocket::UniquePtr sock;
  SocketAddress addr;
  server.evb.runInEventBaseThreadAndWait([&] {
    sock = AsyncServerSocket::newSocket(&server.evb);
    sock->setConnectionEventCallback(&observer);
    sock->setMaxMessagesInQueue(2);
    sock->bind(SocketAddress("127.0.0.1", 0));
    sock->listen(64);
    sock->addAcceptCallback(&acceptor, &idleWorker);
    sock->startAccepting();
    sock->getAddress(&addr);
  });
  std::vector<NetworkSocket> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(connectTo(addr));
  }
  // Two wait in the queue; the other two find it full and are closed at once.
  for (int i = 2; i < 4; ++i) {
    EXPECT_TRUE(peerClosed(fds[i])) << "dropped connection " << i;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(peerClosed(fds[i], 100)) << "queued connection " << i;
  }
  uint64_t dropped = 0;
  server.evb.runInEventBaseThreadAndWait([&] { dropped = sock->getNumDroppedConnections(); });
  EXPECT_EQ(dropped, 2u);
  {
    std::lock_guard<std::mutex> g(observer.mu);
    ASSERT_EQ(observer.dropReasons.size(), 2u);
    EXPECT_EQ(observer.dropReasons[0],
              "Failed to dispatch newly accepted socket: all accept callback queues are full");
  }
  // Stopping discards the queued connections: their descriptors are closed, not leaked.
  server.evb.runInEventBaseThreadAndWait([&] { sock->stopAccepting(); });
  idleWorker.loopOnce(EVLOOP_NONBLOCK);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(peerClosed(fds[i])) << "discarded connection " << i;
  }
  EXPECT_EQ(acceptor.accepted.load(), 0);
  EXPECT_EQ(acceptor.stopped.load(), 1);
  for (auto fd : fds) {
    netops::close(fd);
  }
  server.evb.runInEventBaseThreadAndWait([&] { sock.reset(); });
}

struct GreetingAcceptor : AsyncServerSocket::AcceptCallback {
  void connectionAccepted(NetworkSocket fd, const SocketAddress&, AcceptInfo) noexcept override {
    ::send(fd.toFd(), "x", 1, MSG_NOSIGNAL);
    netops::close(fd);
    ++greeted;
  }
  std::atomic<int> greeted{0};
};

TEST(AsyncServerSocket, FullQueueHandsTheSameLiveDescriptorToTheNextCallback) {
  LoopThread server, busyWorker;
  EventBase idleWorker; // never runs, so its one-slot queue stays full
  CountingAcceptor idle;
  GreetingAcceptor busy;
  AsyncServerSocket::UniquePtr sock;
  SocketAddress addr;
  server.evb.runInEventBaseThreadAndWait([&] {
    sock = AsyncServerSocket::newSocket(&server.evb);
    sock->setMaxMessagesInQueue(1);
    sock->bind(SocketAddress("127.0.0.1", 0));
    sock->listen(64);
    sock->addAcceptCallback(&idle, &idleWorker);
    sock->addAcceptCallback(&busy, &busyWorker.evb);
    sock->startAccepting();
    sock->getAddress(&addr);
  });
  // 1 waits in the idle queue, 2 goes to the busy worker by rotation, 3 finds
  // the idle queue full and must reach the busy worker still open.
  std::vector<NetworkSocket> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(connectTo(addr));
    // Let the busy worker drain its one slot before the next connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 1; i < 3; ++i) {
    char c = 0;
    pollfd p{fds[i].toFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << i;
    EXPECT_EQ(::recv(fds[i].toFd(), &c, 1, 0), 1) << "connection " << i << " got its greeting";
    EXPECT_EQ(c, 'x');
  }
  EXPECT_EQ(busy.greeted.load(), 2);
  server.evb.runInEventBaseThreadAndWait([&] { sock.reset(); });
  idleWorker.loopOnce(EVLOOP_NONBLOCK);
  busyWorker.evb.runInEventBaseThreadAndWait([] {});
  for (auto fd : fds) {
    netops::close(fd);
  }
}

TEST(AsyncServerSocket, QueueTimeoutDropsStaleConnections) {
  LoopThread server;
  EventBase worker;
  CountingAcceptor acceptor;
  Observer observer;
  AsyncServerSocket::UniquePtr sock;
  SocketAddress addr;
  server.evb.runInEventBaseThreadAndWait([&] {
    sock = AsyncServerSocket::newSocket(&server.evb);
    sock->setConnectionEventCallback(&observer);
    sock->setQueueTimeout(std::chrono::milliseconds(50));
    sock->bind(SocketAddress("127.0.0.1", 0));
    sock->listen(16);
    sock->addAcceptCallback(&acceptor, &worker);
    sock->startAccepting();
    sock->getAddress(&addr);
  });
  auto fd = connectTo(addr);
  while (observer.queued.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  for (int i = 0; i < 10; ++i) {
    worker.loopOnce(EVLOOP_NONBLOCK);
  }
  EXPECT_TRUE(peerClosed(fd));
  EXPECT_EQ(acceptor.accepted.load(), 0);
  {
    std::lock_guard<std::mutex> g(observer.mu);
    ASSERT_EQ(observer.dropReasons.size(), 1u);
    EXPECT_EQ(observer.dropReasons[0], "Exceeded deadline for accepting connection socket (50 ms)");
  }
  netops::close(fd);
  server.evb.runInEventBaseThreadAndWait([&] { sock.reset(); });
  worker.loopOnce(EVLOOP_NONBLOCK);
}

TEST(AsyncServerSocket, InlineCallbacksAndBindingErrors) {
  EventBase evb;
  auto sock = AsyncServerSocket::newSocket(&evb);
  sock->bind(SocketAddress("127.0.0.1", 0));
  sock->listen(16);
  SocketAddress addr;
  sock->getAddress(&addr);
  CountingAcceptor inlineCb;
  sock->addAcceptCallback(&inlineCb, nullptr);
  EXPECT_EQ(inlineCb.started.load(), 1) << "started at once without a loop";
  sock->startAccepting();
  auto fd = connectTo(addr);
  while (inlineCb.accepted.load() == 0) {
    evb.loopOnce(EVLOOP_NONBLOCK);
  }
  netops::close(fd);

  auto other = AsyncServerSocket::newSocket(&evb);
  other->setEnableReuseAddr(false);
  try {
    other->bind(addr);
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("failed to bind to async server socket: " + addr.describe()),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(other->bind(std::vector<IPAddress>{}, 0), std::invalid_argument);
  EXPECT_THROW(sock->bind(SocketAddress("::1", 0)), std::invalid_argument) << "different family";
  EXPECT_THROW(sock->removeAcceptCallback(&inlineCb, &evb), std::runtime_error);
  sock->removeAcceptCallback(&inlineCb, nullptr);
  EXPECT_EQ(inlineCb.stopped.load(), 1);
}

// The server runs in a child process limited to 64 descriptors; a flood of
// connections exhausts them. The server must back off, report the error,
// and serve every connection once descriptors are free again.
TEST(AsyncServerSocket, KeepsServingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The address and undefined-behaviour runtimes probe memory through a pipe of their own, so in a
  // process without free descriptors they report false errors.
  GTEST_SKIP() << "needs a process whose runtime works without free descriptors";
#endif
  constexpr int kClients = 120;
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(portPipe[0]);
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    EventBase evb;
    struct Holder : AsyncServerSocket::AcceptCallback {
      explicit Holder(EventBase& e) : evb(e) {}
      void connectionAccepted(NetworkSocket fd, const SocketAddress&, AcceptInfo) noexcept override {
        ::send(fd.toFd(), "ok", 2, MSG_NOSIGNAL);
        ++served;
        // Hold each descriptor for a while so the flood runs the process dry.
        evb.runAfterDelay([fd] { netops::close(fd); }, 300);
        if (served == kClients) {
          evb.runAfterDelay([this] { evb.terminateLoopSoon(); }, 400);
        }
      }
      void acceptError(const std::exception& e) noexcept override {
        if (std::string(e.what()) == "accept() failed24") {
          ++emfile;
        }
      }
      EventBase& evb;
      int served{0};
      int emfile{0};
    } holder(evb);
    auto sock = AsyncServerSocket::newSocket(&evb);
    sock->bind(SocketAddress("127.0.0.1", 0));
    sock->listen(1024);
    sock->addAcceptCallback(&holder, nullptr);
    sock->startAccepting();
    SocketAddress addr;
    sock->getAddress(&addr);
    uint16_t port = addr.getPort();
    (void)!::write(portPipe[1], &port, sizeof(port));
    evb.runAfterDelay([&] { evb.terminateLoopSoon(); }, 30000);
    evb.loopForever();
    sock.reset();
    ::_exit(holder.served == kClients && holder.emfile > 0 ? 0 : 10 + (holder.emfile > 0));
  }
  ::close(portPipe[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  ::close(portPipe[0]);
  SocketAddress addr("127.0.0.1", port);
  std::vector<NetworkSocket> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(connectTo(addr));
    ASSERT_NE(fds.back(), NetworkSocket());
  }
  int ok = 0;
  for (auto fd : fds) {
    pollfd p{fd.toFd(), POLLIN, 0};
    char buf[2];
    if (::poll(&p, 1, 20000) == 1 && ::recv(fd.toFd(), buf, 2, MSG_WAITALL) == 2) {
      ++ok;
    }
    netops::close(fd);
  }
  EXPECT_EQ(ok, kClients);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: not every connection served; 10: also no EMFILE seen";
}

} // namespace
} // namespace zelko
