// The event loop on the io_uring back end beside the same loop on the
// libevent back end (the anchor), on identical work:
//  - one pipe round per loop pass: a byte written, one loop pass, the
//    persistent read handler drains it;
//  - a 1 ms-granularity timeout scheduled and cancelled per pass
//    (timer bookkeeping, no expiry);
//  - 64 tasks posted from the loop thread and run by one pass.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <benchmark/benchmark.h>

#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/EventHandler.h>
#include <zelko/io/async/IoUringBackend.h>

namespace {

using namespace zelko;

std::unique_ptr<EventBase> makeBase(bool uring) {
  EventBase::Options o;
  if (uring) {
    o.setBackendFactory([] { return std::make_unique<IoUringBackend>(IoUringOptions{}); });
  }
  return std::make_unique<EventBase>(std::move(o));
}

bool usable(benchmark::State& state, bool uring) {
  if (uring && !IoUringBackend::isAvailable()) {
    state.SkipWithError("io_uring is not available here");
    return false;
  }
  return true;
}

struct Drain : EventHandler {
  Drain(EventBase* evb, int fd) : EventHandler(evb, NetworkSocket::fromFd(fd)), fd(fd) {}
  void handlerReady(uint16_t) noexcept override {
    char buf[64];
    while (::read(fd, buf, sizeof(buf)) > 0) {
    }
  }
  int fd;
};

void pipeRound(benchmark::State& state, bool uring) {
  if (!usable(state, uring)) {
    return;
  }
  auto evb = makeBase(uring);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    state.SkipWithError("pipe2 failed");
    return;
  }
  {
    Drain d(evb.get(), fds[0]);
    d.registerHandler(EventHandler::READ | EventHandler::PERSIST);
    for (auto _ : state) {
      if (::write(fds[1], "x", 1) != 1) {
        state.SkipWithError("write failed");
        break;
      }
      evb->loopOnce();
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

struct Never : AsyncTimeout {
  explicit Never(EventBase* evb) : AsyncTimeout(evb) {}
  void timeoutExpired() noexcept override {}
};

void timeoutChurn(benchmark::State& state, bool uring) {
  if (!usable(state, uring)) {
    return;
  }
  auto evb = makeBase(uring);
  Never t(evb.get());
  for (auto _ : state) {
    t.scheduleTimeout(1000);
    evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
    t.cancelTimeout();
  }
}

void postedTasks(benchmark::State& state, bool uring) {
  if (!usable(state, uring)) {
    return;
  }
  auto evb = makeBase(uring);
  int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      evb->runInEventBaseThread([&ran] { ++ran; });
    }
    evb->loopOnce(EventBaseBackendBase::kLoopNonBlock);
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_Ours_PipeRound_1B(benchmark::State& s) { pipeRound(s, true); }
void BM_Anchor_PipeRound_1B(benchmark::State& s) { pipeRound(s, false); }
void BM_Ours_TimeoutScheduleCancel(benchmark::State& s) { timeoutChurn(s, true); }
void BM_Anchor_TimeoutScheduleCancel(benchmark::State& s) { timeoutChurn(s, false); }
void BM_Ours_PostedTasks_64(benchmark::State& s) { postedTasks(s, true); }
void BM_Anchor_PostedTasks_64(benchmark::State& s) { postedTasks(s, false); }

BENCHMARK(BM_Ours_PipeRound_1B);
BENCHMARK(BM_Anchor_PipeRound_1B);
BENCHMARK(BM_Ours_TimeoutScheduleCancel);
BENCHMARK(BM_Anchor_TimeoutScheduleCancel);
BENCHMARK(BM_Ours_PostedTasks_64);
BENCHMARK(BM_Anchor_PostedTasks_64);

} // namespace

BENCHMARK_MAIN();
