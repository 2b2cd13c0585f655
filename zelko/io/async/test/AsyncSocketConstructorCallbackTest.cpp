// Process-wide constructor callbacks of the socket and of its observer
// container. Registrations are permanent, so they live in this binary alone.
#include <zelko/io/async/AsyncSocket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/io/IOBuf.h>
#include <zelko/io/async/EventBase.h>

namespace zelko {
namespace {

using V = std::vector<std::string>;

V gLog;
int gObserversMade = 0;

// Attached by the container callback to every new socket.
struct Tracker : AsyncSocket::Observer {
  explicit Tracker(int n) : id(std::to_string(n)) {}
  void onAttached(AsyncSocket*) noexcept override { gLog.push_back("t" + id + ":attached"); }
  void onDestroyed(AsyncSocket*, void*) noexcept override { gLog.push_back("t" + id + ":destroyed"); }
  void onMovedToContainer(AsyncSocketObserverContainer*, AsyncSocketObserverContainer*) noexcept override {
    gLog.push_back("t" + id + ":tocontainer");
  }
  void onMoved(AsyncSocket*, AsyncSocket*, void*) noexcept override { gLog.push_back("t" + id + ":moved"); }
  std::string id;
};

void registerOnce() {
  static bool done = [] {
    AsyncSocketObserverContainer::ConstructorCallbacks::addCallback([](AsyncSocketObserverContainer* c) {
      gLog.push_back("container:" + std::to_string(c->numObservers()));
      c->addObserver(std::make_shared<Tracker>(++gObserversMade));
    });
    AsyncSocket::ConstructorCallbacks::addCallback([](AsyncSocket* s) {
      // The container's callbacks have run by now.
      gLog.push_back("socket:" + std::to_string(s->numObservers()));
    });
    return true;
  }();
  (void)done;
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    mine = NetworkSocket::fromFd(fds[0]);
    peer = fds[1];
  }
  ~SocketPair() { ::close(peer); }
  NetworkSocket mine;
  int peer;
};

TEST(AsyncSocketConstructorCallbacks, EveryConstructorRunsContainerThenSocketCallbacks) {
  registerOnce();
  EventBase evb;
  gLog.clear();
  auto plain = AsyncSocket::newSocket(&evb);
  EXPECT_EQ(gLog, (V{"container:0", "t1:attached", "socket:1"}));
  EXPECT_EQ(plain->numObservers(), 1u);

  gLog.clear();
  SocketPair pair;
  auto adopted = AsyncSocket::newSocket(&evb, pair.mine);
  EXPECT_EQ(gLog, (V{"container:0", "t2:attached", "socket:1"}));

  gLog.clear();
  plain.reset();
  EXPECT_EQ(gLog, (V{"t1:destroyed"}));
}

TEST(AsyncSocketConstructorCallbacks, TakingOverRunsEachListOnceOnTheNewSocket) {
  registerOnce();
  EventBase evb;
  SocketPair pair;
  auto old = AsyncSocket::newSocket(&evb, pair.mine);
  const std::string oldTracker = std::to_string(gObserversMade);
  const int before = gObserversMade;
  gLog.clear();
  AsyncSocket::UniquePtr moved(new AsyncSocket(old.get()));
  const std::string newTracker = std::to_string(gObserversMade);
  // One new container, callbacks first on it while empty, then the old
  // socket's observer moves over; no throw-away container in between.
  EXPECT_EQ(gObserversMade, before + 1);
  EXPECT_EQ(gLog, (V{"container:0", "t" + newTracker + ":attached", "t" + oldTracker + ":tocontainer",
                     "t" + oldTracker + ":moved", "socket:2"}));
  EXPECT_EQ(old->numObservers(), 0u);
  EXPECT_EQ(moved->numObservers(), 2u);
}

TEST(AsyncSocketConstructorCallbacks, AFifthCallbackIsRefused) {
  registerOnce();
  for (size_t i = AsyncSocket::ConstructorCallbacks::size(); i < 4; ++i) {
    AsyncSocket::ConstructorCallbacks::addCallback([](AsyncSocket*) {});
  }
  EXPECT_THROW(AsyncSocket::ConstructorCallbacks::addCallback([](AsyncSocket*) {}), std::length_error);
  EXPECT_EQ(AsyncSocket::ConstructorCallbacks::size(), 4u);
  EventBase evb;
  gLog.clear();
  auto sock = AsyncSocket::newSocket(&evb);
  EXPECT_EQ(gLog.back(), "socket:1");  // the registered ones still run
}

} // namespace
} // namespace zelko
