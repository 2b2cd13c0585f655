#include <zelko/io/async/AsyncSignalHandler.h>

#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/io/async/EventBase.h>

namespace zelko {
namespace {

struct Recorder : AsyncSignalHandler {
  using AsyncSignalHandler::AsyncSignalHandler;
  void signalReceived(int signum) noexcept override { received.push_back(signum); }
  std::vector<int> received;
};

template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

void loopBriefly(EventBase& evb) {
  evb.runAfterDelay([] {}, 20);
  evb.loopOnce();
  evb.loopOnce(0x02 /* non-blocking */);
}

TEST(AsyncSignalHandler, DeliversOnTheLoopAndRejectsMisuse) {
  EventBase evb;
  Recorder h(&evb);
  h.registerSignalHandler(SIGUSR1);
  EXPECT_EQ(messageOf([&] { h.registerSignalHandler(SIGUSR1); }), "handler already registered for signal 10");
  ::raise(SIGUSR1);
  loopBriefly(evb);
  EXPECT_EQ(h.received, std::vector<int>{SIGUSR1}) << "exactly one call despite the refused duplicate";

  EXPECT_EQ(messageOf([&] { h.unregisterSignalHandler(SIGINT); }),
            "unable to unregister handler for signal 2: signal not registered");
  h.unregisterSignalHandler(SIGUSR1);
  h.registerSignalHandler(SIGUSR1);
  h.registerSignalHandler(SIGUSR2);
  ::raise(SIGUSR2);
  ::raise(SIGUSR2);
  loopBriefly(evb);
  EXPECT_GE(h.received.size(), 2u);
  EXPECT_EQ(h.received.back(), SIGUSR2);
}

TEST(AsyncSignalHandler, DestructionRemovesEvents) {
  EventBase evb;
  auto keep = std::make_unique<Recorder>(&evb); // keeps the process from dying of SIGUSR1
  keep->registerSignalHandler(SIGUSR1);
  {
    Recorder gone(&evb);
    gone.registerSignalHandler(SIGUSR2);
  }
  // The destroyed handler's signal is no longer watched; ours still is.
  Recorder again(&evb);
  again.registerSignalHandler(SIGUSR2);
  ::raise(SIGUSR2);
  ::raise(SIGUSR1);
  loopBriefly(evb);
  EXPECT_EQ(again.received, std::vector<int>{SIGUSR2});
  EXPECT_EQ(keep->received, std::vector<int>{SIGUSR1});
}

} // namespace
} // namespace zelko
