#include <zelko/fibers/Baton.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace zelko::fibers;
using namespace std::chrono_literals;

namespace {

TEST(FiberBatonOnThreads, PostBeforeAndAfterWait) {
  Baton early;
  early.post();
  early.post();  // harmless
  early.wait();
  EXPECT_TRUE(early.try_wait());

  Baton late;
  std::thread poster([&] {
    std::this_thread::sleep_for(5ms);
    late.post();
  });
  late.wait();
  poster.join();
  late.reset();
  EXPECT_FALSE(late.try_wait());
}

TEST(FiberBatonOnThreads, TimedWaitsAndTheirLeftovers) {
  struct Case {
    std::chrono::milliseconds timeout;
  };
  for (auto c : {Case{-1ms}, Case{0ms}, Case{5ms}}) {
    Baton b;
    EXPECT_FALSE(b.try_wait_for(c.timeout)) << c.timeout.count();
    // The word stays "thread waiting": a late post still lands.
    b.post();
    EXPECT_TRUE(b.try_wait());
  }
}

TEST(FiberBatonOnThreads, SecondWaiterIsRejected) {
  struct Probe : Baton::Waiter {
    void post() override {}
  };
  auto whatOf = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "no error";
  };
  {
    Baton b;  // a timed-out thread wait leaves a thread waiter in place
    EXPECT_FALSE(b.try_wait_for(0ms));
    Probe probe;
    EXPECT_EQ(whatOf([&] { b.setWaiter(probe); }), "Some waiter is already waiting on this Baton.");
    EXPECT_EQ(whatOf([&] { b.wait(); }), "Other thread is already waiting on this baton");
  }
  {
    Baton b;
    Probe probe;
    b.setWaiter(probe);
    EXPECT_EQ(whatOf([&] { b.wait(); }), "Other waiter is already waiting on this baton");
    EXPECT_EQ(whatOf([&] { (void)b.try_wait_for(1ms); }), "Other waiter is already waiting on this baton");
    b.post();
  }
}

TEST(FiberBatonOnThreads, SetWaiterOnPostedBatonPostsAtOnce) {
  struct Recorder : Baton::Waiter {
    void post() override { ++posts; }
    int posts = 0;
  } recorder;
  Baton b;
  b.post();
  b.setWaiter(recorder);
  EXPECT_EQ(recorder.posts, 1);
  Baton pending;
  pending.setWaiter(recorder);
  EXPECT_EQ(recorder.posts, 1);
  pending.post();
  EXPECT_EQ(recorder.posts, 2);
}

TEST(FiberBatonOnThreads, StressPingPong) {
  constexpr int kRounds = 2000;
  Baton ping[2];
  Baton pong[2];
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping[i % 2].wait();
      ping[i % 2].reset();
      pong[i % 2].post();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping[i % 2].post();
    pong[i % 2].wait();
    pong[i % 2].reset();
  }
  other.join();
}

} // namespace
