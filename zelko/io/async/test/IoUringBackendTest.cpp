#include <zelko/io/async/IoUringBackend.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zelko/io/async/AsyncSignalHandler.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/net/NetworkSocket.h>

using namespace zelko;
using namespace std::chrono_literals;

namespace {

enum class Kind { Libevent, IoUring, IoUringDeferTaskrun };

std::string kindName(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Libevent:
      return "Libevent";
    case Kind::IoUring:
      return "IoUring";
    case Kind::IoUringDeferTaskrun:
      return "IoUringDeferTaskrun";
  }
  return "";
}

#define SKIP_WITHOUT_IO_URING()                                                   \
  do {                                                                            \
    if (!IoUringBackend::isAvailable()) {                                         \
      GTEST_SKIP() << "the kernel refuses io_uring here (probe failed)";          \
    }                                                                             \
  } while (0)

std::unique_ptr<EventBase> makeBase(Kind kind, IoUringOptions opts = {}) {
  EventBase::Options o;
  if (kind == Kind::IoUringDeferTaskrun) {
    opts.deferTaskrun = true;
  }
  if (kind != Kind::Libevent) {
    auto shared = std::make_shared<IoUringOptions>(std::move(opts));
    o.setBackendFactory([shared] { return std::make_unique<IoUringBackend>(std::move(*shared)); });
  }
  return std::make_unique<EventBase>(std::move(o));
}

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

class EventLoopOnBackend : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() != Kind::Libevent) {
      SKIP_WITHOUT_IO_URING();
    }
    evb_ = makeBase(GetParam());
  }
  std::unique_ptr<EventBase> evb_;
};

TEST_P(EventLoopOnBackend, CrossThreadTasksRunOnLoopThreadInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> done{0};
  std::thread::id loopThread;
  std::atomic<bool> wrongThread{false};
  // A ring in deferred task-run mode takes submissions only from the thread
  // that first ran its loop: teardown happens there too.
  auto* evb = evb_.get();
  std::thread loop([&] {
    loopThread = std::this_thread::get_id();
    evb->loopForever();
    evb_.reset();
  });
  evb->waitUntilRunning();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        evb->runInEventBaseThread([&, p, i] {
          if (std::this_thread::get_id() != loopThread) {
            wrongThread = true;
          }
          seen[p].push_back(i);
          done.fetch_add(1);
        });
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  evb->terminateLoopSoon();
  loop.join();
  EXPECT_FALSE(wrongThread.load());
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) {
      ASSERT_EQ(s[i], i);
    }
  }
}

struct Stamp : AsyncTimeout {
  Stamp(EventBase* evb, int id, std::vector<int>& order, std::chrono::steady_clock::time_point start)
      : AsyncTimeout(evb), id(id), order(order), start(start) {}
  void timeoutExpired() noexcept override {
    order.push_back(id);
    elapsed = std::chrono::steady_clock::now() - start;
  }
  int id;
  std::vector<int>& order;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration elapsed{};
};

TEST_P(EventLoopOnBackend, TimeoutsFireInDeadlineOrderNeverEarly) {
  struct Case {
    int id;
    uint32_t ms;
  };
  // Equal deadlines (the two 20 ms ones) fire in the order they were added.
  const std::vector<Case> cases = {{0, 40}, {1, 0}, {2, 20}, {3, 20}, {4, 5}, {5, 60}};
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Stamp>> stamps;
  for (auto& c : cases) {
    stamps.push_back(std::make_unique<Stamp>(evb_.get(), c.id, order, start));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(stamps[i]->scheduleTimeout(cases[i].ms));
  }
  // A cancelled timeout never fires, and a rescheduled one fires once, late.
  Stamp cancelled(evb_.get(), 99, order, start);
  ASSERT_TRUE(cancelled.scheduleTimeout(10));
  cancelled.cancelTimeout();
  Stamp moved(evb_.get(), 7, order, start);
  ASSERT_TRUE(moved.scheduleTimeout(1));
  ASSERT_TRUE(moved.scheduleTimeout(80));
  evb_->loop();
  EXPECT_EQ(order, (std::vector<int>{1, 4, 2, 3, 0, 5, 7}));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_GE(stamps[i]->elapsed, std::chrono::milliseconds(cases[i].ms)) << "timer " << cases[i].id;
  }
  EXPECT_GE(moved.elapsed, 80ms);
}

struct PipeReader : EventHandler {
  PipeReader(EventBase* evb, int fd) : EventHandler(evb, NetworkSocket::fromFd(fd)), fd(fd) {}
  void handlerReady(uint16_t events) noexcept override {
    seen.push_back(events);
    char buf[64];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
    if (stopAfter && seen.size() >= stopAfter) {
      unregisterHandler();
    }
  }
  int fd;
  std::vector<uint16_t> seen;
  size_t stopAfter = 0;
};

TEST_P(EventLoopOnBackend, PersistentReadHandlerSeesEachWriteUntilItUnregisters) {
  Pipe p;
  PipeReader r(evb_.get(), p.fds[0]);
  r.stopAfter = 3;
  ASSERT_TRUE(r.registerHandler(EventHandler::READ | EventHandler::PERSIST));
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(15ms);
      ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
    }
  });
  evb_->loop();  // ends once the handler unregisters
  writer.join();
  EXPECT_EQ(r.seen, (std::vector<uint16_t>(3, EventHandler::READ)));
  EXPECT_FALSE(r.isHandlerRegistered());
}

TEST_P(EventLoopOnBackend, OneShotWriteHandlerFiresOnceAndHangUpReportsBothDirections) {
  Pipe p;
  PipeReader w(evb_.get(), p.fds[1]);
  ASSERT_TRUE(w.registerHandler(EventHandler::WRITE));
  evb_->loop();
  EXPECT_EQ(w.seen, (std::vector<uint16_t>{EventHandler::WRITE}));
  EXPECT_FALSE(w.isHandlerRegistered());

  // The peer end closed: a read handler hears it (end of stream).
  Pipe q;
  PipeReader r(evb_.get(), q.fds[0]);
  ASSERT_TRUE(r.registerHandler(EventHandler::READ));
  ::close(q.fds[1]);
  q.fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  evb_->loop();
  EXPECT_EQ(r.seen, (std::vector<uint16_t>{EventHandler::READ}));
}

struct Catcher : AsyncSignalHandler {
  explicit Catcher(EventBase* evb) : AsyncSignalHandler(evb) {}
  void signalReceived(int signum) noexcept override {
    got.push_back(signum);
    getEventBase()->terminateLoopSoon();
  }
  std::vector<int> got;
};

TEST_P(EventLoopOnBackend, SignalArrivesAsLoopCallback) {
  Catcher c(evb_.get());
  c.registerSignalHandler(SIGUSR1);
  evb_->runInLoop([] { ::raise(SIGUSR1); });
  evb_->loopForever();
  EXPECT_EQ(c.got, (std::vector<int>{SIGUSR1}));
}

INSTANTIATE_TEST_SUITE_P(Backends, EventLoopOnBackend, testing::Values(Kind::Libevent, Kind::IoUring, Kind::IoUringDeferTaskrun), kindName);

// ---- io_uring only ----------------------------------------------------------

// A raw operation on the ring; records what it was told.
std::string text(const IOBuf& buf) {
  std::string out;
  const IOBuf* b = &buf;
  do {
    out.append(reinterpret_cast<const char*>(b->data()), b->length());
    b = b->next();
  } while (b != &buf);
  return out;
}

struct Op : IoSqeBase {
  using Prep = std::function<void(io_uring_sqe*)>;
  Op(Kind kind, Prep prep) : IoSqeBase(kind), prep(std::move(prep)) {}
  void processSubmit(io_uring_sqe* sqe) noexcept override { prep(sqe); }
  void callback(const io_uring_cqe* cqe) noexcept override { results.push_back({cqe->res, cqe->flags, false}); }
  void callbackCancelled(const io_uring_cqe* cqe) noexcept override {
    results.push_back({cqe->res, cqe->flags, true});
  }
  struct Result {
    int res;
    unsigned flags;
    bool cancelled;
  };
  Prep prep;
  std::vector<Result> results;
};

TEST(IoUringBackend, DefaultOptionsBuildTheDocumentedRing) {
  SKIP_WITHOUT_IO_URING();
  IoUringBackend b{IoUringOptions{}};
  EXPECT_GE(b.getPollableFd(), 0);
  EXPECT_EQ(b.params().cq_entries, 1024u);
  EXPECT_EQ(b.params().sq_entries, 256u);
  EXPECT_EQ(b.getEventBase(), nullptr);
  EXPECT_EQ(b.getNapiId(), -1);
  // Nothing registered: one run returns 1 at once though its own polls wait.
  EXPECT_EQ(b.eb_event_base_loop(EventBaseBackendBase::kLoopOnce), 1);
  EXPECT_EQ(b.numInFlight(), 2u);
  EXPECT_EQ(b.numInternalEvents(), 2u);
}

TEST(IoUringBackend, BadSettingsAreRefusedWithClearErrors) {
  SKIP_WITHOUT_IO_URING();
  struct Case {
    std::function<void(IoUringOptions&)> set;
    std::string what;
  };
  const std::vector<Case> cases = {
      {[](IoUringOptions& o) { o.registeredFiles = 1u << 31; }, "too many registered files"},
      {[](IoUringOptions& o) { o.zeroCopyRx = true; }, "invalid zero copy rx options"},
      // Far beyond any ring the kernel makes, and no fallback allowed.
      {[](IoUringOptions& o) { o.capacity = 1u << 31; }, "io_uring_queue_init error"},
  };
  for (auto& c : cases) {
    IoUringOptions o;
    c.set(o);
    try {
      IoUringBackend b(std::move(o));
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(IoUringBackend, FullSubmissionRingIsPushedAndRetried) {
  SKIP_WITHOUT_IO_URING();
  IoUringOptions o;
  o.sqEntries = 2;
  IoUringBackend b(std::move(o));
  b.submitOutstanding();
  std::vector<std::unique_ptr<Op>> ops;
  for (int i = 0; i < 9; ++i) {
    ops.push_back(std::make_unique<Op>(IoSqeBase::Kind::OTHER, [](io_uring_sqe* sqe) { io_uring_prep_nop(sqe); }));
    b.submitSoon(*ops.back());
  }
  b.submitOutstanding();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  size_t got = 0;
  while (got < ops.size() && std::chrono::steady_clock::now() < deadline) {
    b.loopPoll();
    got = 0;
    for (auto& op : ops) {
      got += op->results.size();
    }
  }
  for (auto& op : ops) {
    ASSERT_EQ(op->results.size(), 1u);
    EXPECT_EQ(op->results[0].res, 0);
    EXPECT_FALSE(op->inFlight());
  }
  EXPECT_EQ(b.waitingToSubmit(), 0u);
}

TEST(IoUringBackend, WriteCountFollowsEachWriteOnceThroughMultiShotCompletions) {
  SKIP_WITHOUT_IO_URING();
  IoUringBackend b{IoUringOptions{}};
  b.submitOutstanding();
  Pipe p;
  // A multishot poll marked as a write gives several completions that keep it
  // in flight; only the final one ends the write.
  Op multi(IoSqeBase::Kind::WRITE, [&](io_uring_sqe* sqe) { io_uring_prep_poll_multishot(sqe, p.fds[1], POLLOUT); });
  Pipe q;
  Op next(IoSqeBase::Kind::WRITE, [&](io_uring_sqe* sqe) { io_uring_prep_write(sqe, q.fds[1], "abc", 3, 0); });
  uint32_t baseInFlight = b.numInFlight();
  b.submitNow(multi);
  EXPECT_EQ(b.numWritesInFlight(), 1u);
  b.submitNextLoop(next);  // the batched path counts it too
  b.loopPoll();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((multi.results.empty() || next.results.empty()) && std::chrono::steady_clock::now() < deadline) {
    b.loopPoll();
  }
  ASSERT_FALSE(multi.results.empty());
  EXPECT_TRUE(multi.results.back().flags & IORING_CQE_F_MORE);
  EXPECT_TRUE(multi.inFlight());
  ASSERT_EQ(next.results.size(), 1u);
  EXPECT_EQ(next.results[0].res, 3);
  EXPECT_EQ(b.numWritesInFlight(), 1u);
  EXPECT_EQ(b.numInFlight(), baseInFlight + 1);

  b.cancel(&multi);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (multi.inFlight() && std::chrono::steady_clock::now() < deadline) {
    b.submitOutstanding();
    b.loopPoll();
  }
  ASSERT_FALSE(multi.inFlight());
  EXPECT_TRUE(multi.results.back().cancelled);
  EXPECT_EQ(b.numWritesInFlight(), 0u);
  EXPECT_EQ(b.numInFlight(), baseInFlight);
}

TEST(IoUringBackend, ResubmittingAnEntryInFlightLeavesItAlone) {
  SKIP_WITHOUT_IO_URING();
  IoUringBackend b{IoUringOptions{}};
  b.submitOutstanding();
  Pipe p;
  char buf[8];
  Op read(IoSqeBase::Kind::READ, [&](io_uring_sqe* sqe) { io_uring_prep_read(sqe, p.fds[0], buf, sizeof(buf), 0); });
  uint32_t base = b.numInFlight();
  b.submitNow(read);
  b.submitNow(read);
  EXPECT_EQ(b.numInFlight(), base + 1);
  ASSERT_EQ(::write(p.fds[1], "z", 1), 1);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read.results.empty() && std::chrono::steady_clock::now() < deadline) {
    b.loopPoll();
  }
  ASSERT_EQ(read.results.size(), 1u);
  EXPECT_EQ(read.results[0].res, 1);
  EXPECT_EQ(b.numInFlight(), base);
}

TEST(IoUringBackend, TeardownCancelsOperationsInFlightAndDoesNotHang) {
  SKIP_WITHOUT_IO_URING();
  Pipe p;
  char buf[8];
  Op read(IoSqeBase::Kind::READ, [&](io_uring_sqe* sqe) { io_uring_prep_read(sqe, p.fds[0], buf, sizeof(buf), 0); });
  Op queued(IoSqeBase::Kind::OTHER, [&](io_uring_sqe* sqe) { io_uring_prep_poll_add(sqe, p.fds[0], POLLIN); });
  auto start = std::chrono::steady_clock::now();
  {
    auto evb = makeBase(Kind::IoUring);
    auto* b = static_cast<IoUringBackend*>(evb->getBackend());
    // A handler whose descriptor never becomes ready and a timeout far away.
    PipeReader never(evb.get(), p.fds[0]);
    ASSERT_TRUE(never.registerHandler(EventHandler::READ | EventHandler::PERSIST));
    std::vector<int> laterOrder;
    Stamp later(evb.get(), 1, laterOrder, start);
    ASSERT_TRUE(later.scheduleTimeout(60000));
    evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    b->submitNow(read);
    b->submitNextLoop(queued);
    // The handler and the timeout unregister first (a kernel cancel goes out
    // for the handler's poll), then the loop and its back end go.
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, IoUringBackend::kTeardownWait);
  ASSERT_EQ(read.results.size(), 1u);
  EXPECT_TRUE(read.results[0].cancelled);
  EXPECT_EQ(read.results[0].res, -ECANCELED);
  EXPECT_FALSE(read.inFlight());
  ASSERT_EQ(queued.results.size(), 1u);
  EXPECT_TRUE(queued.results[0].cancelled);
  EXPECT_FALSE(queued.isLinked());
}

TEST(IoUringBackend, RemovingTheLastSignalEventRestoresThePreviousHandler) {
  SKIP_WITHOUT_IO_URING();
  static std::atomic<int> ownHandlerRuns{0};
  struct sigaction own {};
  own.sa_handler = [](int) { ownHandlerRuns.fetch_add(1); };
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &own, &old), 0);
  {
    auto evb = makeBase(Kind::IoUring);
    // Two events of one back end on the same signal.
    Catcher a(evb.get());
    Catcher b(evb.get());
    a.registerSignalHandler(SIGUSR2);
    b.registerSignalHandler(SIGUSR2);
    evb->runInLoop([] { ::raise(SIGUSR2); });
    evb->loopForever();
    EXPECT_EQ(a.got, (std::vector<int>{SIGUSR2}));
    EXPECT_EQ(b.got, (std::vector<int>{SIGUSR2}));
    EXPECT_EQ(ownHandlerRuns.load(), 0);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, own.sa_handler);
  ::raise(SIGUSR2);
  EXPECT_EQ(ownHandlerRuns.load(), 1);
  ::sigaction(SIGUSR2, &old, nullptr);
}

TEST(IoUringBackend, DeletingEventsReportsWhatWasRegistered) {
  SKIP_WITHOUT_IO_URING();
  auto evb = makeBase(Kind::IoUring);
  auto* b = evb->getBackend();
  Pipe p;
  struct Case {
    const char* name;
    std::function<void(EventBaseEvent&)> setUp;
    int expected;
  };
  auto noop = [](int, short, void*) {};
  const std::vector<Case> cases = {
      {"timer", [&](EventBaseEvent& ev) {
         ev.eb_event_set(-1, EventBaseEvent::kTimeout, noop, nullptr);
         ev.eb_event_base_set(evb.get());
         timeval tv{10, 0};
         b->eb_event_add(ev, &tv);
       }, 1},
      {"inserted read", [&](EventBaseEvent& ev) {
         ev.eb_event_set(p.fds[0], EventBaseEvent::kRead, noop, nullptr);
         ev.eb_event_base_set(evb.get());
         b->eb_event_add(ev, nullptr);
       }, 0},
      {"never added", [&](EventBaseEvent& ev) {
         ev.eb_event_set(p.fds[0], EventBaseEvent::kRead, noop, nullptr);
         ev.eb_event_base_set(evb.get());
       }, -1},
      {"no loop", [&](EventBaseEvent& ev) { ev.eb_event_set(p.fds[0], EventBaseEvent::kRead, noop, nullptr); }, -1},
  };
  for (auto& c : cases) {
    EventBaseEvent ev;
    c.setUp(ev);
    EXPECT_EQ(b->eb_event_del(ev), c.expected) << c.name;
    EXPECT_EQ(ev.eb_ev_flags() & EventBaseEvent::kListRegistered, 0) << c.name;
  }
}


// ---- provided-buffer rings --------------------------------------------------

struct PlainRing {
  io_uring ring{};
  bool ok{false};
  PlainRing() { ok = io_uring_queue_init(8, &ring, 0) == 0; }
  ~PlainRing() {
    if (ok) {
      io_uring_queue_exit(&ring);
    }
  }
};

TEST(IoUringProvidedBufferRing, CountsAreNormalisedAndRingsOf4GiBRefused) {
  SKIP_WITHOUT_IO_URING();
  PlainRing r;
  ASSERT_TRUE(r.ok);
  struct Case {
    uint32_t count;
    uint32_t size;
    uint32_t wantCount;  // 0: construction throws `error`
    uint32_t wantSize;
    std::string error;
  };
  const std::vector<Case> cases = {
      {1, 64, 2, 64, ""},
      {3, 64, 4, 64, ""},
      {32768, 32, 32768, 32, ""},
      {4, 0, 4, 32, ""},
      {32769, 64, 0, 0, "bufferCount cannot be larger than 32768"},
      {0, 64, 0, 0, "bufferCount cannot be 0"},
      // Ring and buffers rounded up to 2 MiB: the last one under 4 GiB is
      // taken, anything reaching 4 GiB is refused before mapping.
      {2048, 2095104, 2048, 2095104, ""},
      {32768, 131056, 0, 0, "provided buffer ring of 4294967296 bytes is too large: it must stay below 4 GiB"},
      {32768, 131072, 0, 0, "provided buffer ring of 4297064448 bytes is too large: it must stay below 4 GiB"},
      {2, 0xFFFFFFFFu, 0, 0, "provided buffer ring of 8592031744 bytes is too large: it must stay below 4 GiB"},
  };
  uint16_t gid = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    try {
      auto p = IoUringBufferProvider::create(&r.ring, false, {gid++, c.count, c.size, false});
      ASSERT_NE(c.wantCount, 0u) << "accepted";
      EXPECT_EQ(p->count(), c.wantCount);
      EXPECT_EQ(p->sizePerBuffer(), c.wantSize);
      EXPECT_TRUE(p->available());
      EXPECT_EQ(p->getUtilPct(), 0);  // every buffer sits in the ring
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.wantCount, 0u) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(IoUringProvidedBufferRing, CompletionLongerThanItsBufferChainsAcrossTheWrap) {
  SKIP_WITHOUT_IO_URING();
  PlainRing r;
  ASSERT_TRUE(r.ok);
  auto p = IoUringBufferProvider::create(&r.ring, false, {7, 4, 32, false});
  auto first = p->getIoBuf(0, 1, false);
  auto chain = p->getIoBuf(3, 40, false);
  ASSERT_EQ(chain->countChainElements(), 2u);
  EXPECT_EQ(chain->length(), 32u);
  EXPECT_EQ(chain->next()->length(), 8u);
  // The second piece is buffer 0 again: the same memory as `first`.
  EXPECT_EQ(chain->next()->data(), first->data());
}

struct SocketPairFds {
  int fds[2]{-1, -1};
  SocketPairFds() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPairFds() {
    for (int fd : fds) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

// Receives one message into a buffer of group 0; the completion's result.
Op::Result receiveOne(IoUringBackend& b, Op& op, int peer, const std::string& msg) {
  if (!msg.empty()) {
    EXPECT_EQ(::write(peer, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  }
  size_t before = op.results.size();
  b.submitNow(op);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (op.results.size() == before && std::chrono::steady_clock::now() < deadline) {
    b.loopPoll();
  }
  EXPECT_EQ(op.results.size(), before + 1);
  return op.results.empty() ? Op::Result{0, 0, false} : op.results.back();
}

TEST(IoUringProvidedBufferRing, ReceivedBuffersReturnToTheRingWhenFreed) {
  SKIP_WITHOUT_IO_URING();
  IoUringOptions o;
  o.providedBufferCount = 2;
  o.providedBufferSize = 64;
  IoUringBackend b(std::move(o));
  b.submitOutstanding();
  ASSERT_TRUE(b.hasBufferProvider());
  auto* p = b.bufferProvider();
  SocketPairFds s;
  Op recv(IoSqeBase::Kind::READ, [&](io_uring_sqe* sqe) {
    io_uring_prep_recv(sqe, s.fds[0], nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = p->gid();
  });
  auto take = [&](const Op::Result& res) {
    EXPECT_TRUE(res.flags & IORING_CQE_F_BUFFER);
    return p->getIoBuf(static_cast<uint16_t>(res.flags >> IORING_CQE_BUFFER_SHIFT), res.res, false);
  };
  auto one = take(receiveOne(b, recv, s.fds[1], "first"));
  auto two = take(receiveOne(b, recv, s.fds[1], "second"));
  EXPECT_EQ(text(*one), "first");
  EXPECT_EQ(text(*two), "second");
  EXPECT_EQ(p->getUtilPct(), 100);

  // Both buffers lent out: the kernel has none to give.
  auto starved = receiveOne(b, recv, s.fds[1], "third");
  EXPECT_EQ(starved.res, -ENOBUFS);
  p->enobuf();
  EXPECT_FALSE(p->available());
  EXPECT_EQ(p->getAndResetEnobufCount(), 1u);
  EXPECT_EQ(p->getAndResetEnobufCount(), 0u);

  const void* firstMemory = one->data();
  one.reset();  // back into the ring
  EXPECT_TRUE(p->available());
  auto three = take(receiveOne(b, recv, s.fds[1], ""));
  EXPECT_EQ(text(*three), "third");
  EXPECT_EQ(three->data(), firstMemory);
  two.reset();
  three.reset();
  EXPECT_EQ(p->getUtilPct(), 0);
}

TEST(IoUringProvidedBufferRing, BuffersOutliveTheirBackend) {
  SKIP_WITHOUT_IO_URING();
  std::unique_ptr<IOBuf> kept;
  SocketPairFds s;
  {
    IoUringOptions o;
    o.providedBufferCount = 4;
    o.providedBufferSize = 128;
    IoUringBackend b(std::move(o));
    b.submitOutstanding();
    auto* p = b.bufferProvider();
    Op recv(IoSqeBase::Kind::READ, [&](io_uring_sqe* sqe) {
      io_uring_prep_recv(sqe, s.fds[0], nullptr, 0, 0);
      sqe->flags |= IOSQE_BUFFER_SELECT;
      sqe->buf_group = p->gid();
    });
    auto res = receiveOne(b, recv, s.fds[1], "still here");
    kept = p->getIoBuf(static_cast<uint16_t>(res.flags >> IORING_CQE_BUFFER_SHIFT), res.res, false);
  }
  EXPECT_EQ(text(*kept), "still here");
  kept.reset();  // the last IOBuf releases the mapping
}


TEST(IoUringProvidedBufferRing, BuffersFreedOnOtherThreadsWhileTheProviderGoes) {
  SKIP_WITHOUT_IO_URING();
  PlainRing r;
  ASSERT_TRUE(r.ok);
  auto p = IoUringBufferProvider::create(&r.ring, false, {3, 64, 32, false});
  constexpr int kThreads = 4;
  constexpr int kRounds = 4000;
  std::mutex m;
  std::vector<std::unique_ptr<IOBuf>> handoff;
  std::atomic<bool> stop{false};
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; ++t) {
    freers.emplace_back([&] {
      while (true) {
        std::unique_ptr<IOBuf> buf;
        {
          std::lock_guard<std::mutex> g(m);
          if (!handoff.empty()) {
            buf = std::move(handoff.back());
            handoff.pop_back();
          } else if (stop.load()) {
            return;
          }
        }
        if (!buf) {
          std::this_thread::yield();
        }
        // Freed here, outside the lock, racing the owner thread.
      }
    });
  }
  std::vector<std::unique_ptr<IOBuf>> heldToTheEnd;
  for (int i = 0; i < kRounds; ++i) {
    auto buf = p->getIoBuf(static_cast<uint16_t>(i & 63), 16, false);
    std::memset(buf->writableData(), i & 0xFF, buf->length());
    if (i % 1000 == 0) {
      heldToTheEnd.push_back(std::move(buf));
      continue;
    }
    std::lock_guard<std::mutex> g(m);
    handoff.push_back(std::move(buf));
  }
  p.reset();  // buffers still alive on other threads keep the memory
  stop = true;
  for (auto& t : freers) {
    t.join();
  }
  for (auto& b : heldToTheEnd) {
    EXPECT_EQ(b->data()[0], b->data()[15]);
  }
  heldToTheEnd.clear();
}


TEST(IoUringBackend, RingsOfAPollingGroupShareThreadsAndLeaveTheGroupWhenClosed) {
  SKIP_WITHOUT_IO_URING();
  struct Case {
    const char* name;
    uint32_t threads;
    // For each ring made in turn: the polling thread (slot) it lands on. The
    // first ring of a slot starts the thread, later ones attach to a ring of
    // that slot.
    std::vector<int> slot;
  };
  const std::vector<Case> cases = {
      {"one thread", 1, {0, 0, 0}},
      // Empty slots first, then the least used one (the first of equals).
      {"two threads", 2, {0, 1, 0, 1, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      // The second round proves the group was removed with its last ring.
      std::vector<std::unique_ptr<IoUringBackend>> rings;
      for (size_t i = 0; i < c.slot.size(); ++i) {
        IoUringOptions o;
        o.flags = IoUringOptions::SQ_POLL;
        o.sqPollIdle = 10;
        o.sqPollGroup = std::string("group-") + c.name;
        o.sqPollGroupThreads = c.threads;
        try {
          rings.push_back(std::make_unique<IoUringBackend>(std::move(o)));
        } catch (const IoUringBackend::NotAvailable& e) {
          GTEST_SKIP() << "kernel refuses submission-polling rings: " << e.what();
        }
        const auto& params = rings.back()->params();
        std::vector<int> sameSlot;
        for (size_t j = 0; j < i; ++j) {
          if (c.slot[j] == c.slot[i]) {
            sameSlot.push_back(rings[j]->getPollableFd());
          }
        }
        if (sameSlot.empty()) {
          EXPECT_FALSE(params.flags & IORING_SETUP_ATTACH_WQ) << "ring " << i;
        } else {
          ASSERT_TRUE(params.flags & IORING_SETUP_ATTACH_WQ) << "ring " << i;
          EXPECT_NE(std::find(sameSlot.begin(), sameSlot.end(), static_cast<int>(params.wq_fd)), sameSlot.end())
              << "ring " << i << " attached to " << params.wq_fd;
        }
      }
      // Work still flows through a ring that shares its polling thread.
      auto& last = *rings.back();
      last.submitOutstanding();
      Op nop(IoSqeBase::Kind::OTHER, [](io_uring_sqe* sqe) { io_uring_prep_nop(sqe); });
      last.submitNow(nop);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (nop.results.empty() && std::chrono::steady_clock::now() < deadline) {
        last.loopPoll();
      }
      ASSERT_EQ(nop.results.size(), 1u);
    }
  }
}


TEST(IoUringBackend, FixedFileTableHandsOutSlotsFromTheTopAndReusesFreedOnes) {
  SKIP_WITHOUT_IO_URING();
  IoUringOptions o;
  o.registeredFiles = 4;
  IoUringBackend b(std::move(o));
  Pipe p;
  auto& reg = b.fdRegistry();
  std::vector<IoUringFdRegistrationRecord*> recs;
  for (int i = 0; i < 4; ++i) {
    recs.push_back(reg.alloc(p.fds[i % 2]));
    ASSERT_NE(recs.back(), nullptr);
    EXPECT_EQ(recs.back()->idx, static_cast<uint32_t>(3 - i));
    EXPECT_EQ(recs.back()->fd, p.fds[i % 2]);
  }
  EXPECT_EQ(reg.alloc(p.fds[0]), nullptr);  // full
  EXPECT_FALSE(reg.free(nullptr));
  EXPECT_TRUE(reg.free(recs[1]));
  EXPECT_EQ(recs[1]->fd, -1);
  auto* again = reg.alloc(p.fds[1]);
  ASSERT_EQ(again, recs[1]);
  EXPECT_EQ(again->idx, 2u);
  // A registered slot is usable as a fixed file by operations on the ring.
  b.submitOutstanding();
  ASSERT_EQ(::write(p.fds[1], "q", 1), 1);
  char c = 0;
  Op read(IoSqeBase::Kind::READ, [&](io_uring_sqe* sqe) {
    io_uring_prep_read(sqe, static_cast<int>(recs[0]->idx), &c, 1, 0);
    sqe->flags |= IOSQE_FIXED_FILE;
  });
  b.submitNow(read);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (read.results.empty() && std::chrono::steady_clock::now() < deadline) {
    b.loopPoll();
  }
  ASSERT_EQ(read.results.size(), 1u);
  EXPECT_EQ(read.results[0].res, 1);
  EXPECT_EQ(c, 'q');
}

} // namespace
