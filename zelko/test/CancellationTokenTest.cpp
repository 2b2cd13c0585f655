#include <zelko/CancellationToken.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelko {
namespace {

TEST(Cancellation, CallbacksRunNewestFirstOnTheCancellingThread) {
  CancellationSource source;
  std::string order;
  std::thread::id ranOn;
  CancellationCallback a(source.getToken(), [&] { order += 'A'; });
  CancellationCallback b(source.getToken(), [&] { order += 'B'; });
  CancellationCallback c(source.getToken(), [&] {
    order += 'C';
    ranOn = std::this_thread::get_id();
  });
  EXPECT_FALSE(source.requestCancellation());
  EXPECT_EQ(order, "CBA");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(source.requestCancellation());
  EXPECT_EQ(order, "CBA");
  EXPECT_TRUE(source.getToken().isCancellationRequested());
}

TEST(Cancellation, LateCallbackRunsAtOnceAndHopelessOneNever) {
  CancellationSource source;
  source.requestCancellation();
  bool ran = false;
  CancellationCallback late(source.getToken(), [&] { ran = true; });
  EXPECT_TRUE(ran);

  std::optional<CancellationToken> orphan;
  {
    CancellationSource gone;
    orphan = gone.getToken();
  }
  EXPECT_FALSE(orphan->canBeCancelled());
  bool never = false;
  CancellationCallback hopeless(*orphan, [&] { never = true; });
  EXPECT_FALSE(never);
  EXPECT_FALSE(CancellationToken().canBeCancelled());
  EXPECT_FALSE(CancellationSource::invalid().getToken().canBeCancelled());
}

TEST(Cancellation, CallbackRemovingItselfDoesNotWait) {
  CancellationSource source;
  std::unique_ptr<CancellationCallback> self;
  bool later = false;
  CancellationCallback other(source.getToken(), [&] { later = true; });
  self = std::make_unique<CancellationCallback>(source.getToken(), [&] { self.reset(); });
  source.requestCancellation();
  EXPECT_EQ(self, nullptr);
  EXPECT_TRUE(later);
}

TEST(Cancellation, RemovingFromAnotherThreadWaitsForTheRunningFunction) {
  CancellationSource source;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<CancellationCallback>(source.getToken(), [&] {
    inside = true;
    while (!release) {
      std::this_thread::yield();
    }
    finished = true;
  });
  std::thread canceller([&] { source.requestCancellation(); });
  while (!inside) {
    std::this_thread::yield();
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  cb.reset(); // must block until the function returned
  EXPECT_TRUE(finished);
  canceller.join();
  releaser.join();
}

TEST(Cancellation, MergedTokens) {
  CancellationSource a;
  CancellationSource b;
  CancellationToken merged = CancellationToken::merge(a.getToken(), b.getToken());
  EXPECT_TRUE(merged.canBeCancelled());
  bool ran = false;
  CancellationCallback cb(merged, [&] { ran = true; });
  b.requestCancellation();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(merged.isCancellationRequested());
  EXPECT_FALSE(a.isCancellationRequested());

  CancellationSource done;
  done.requestCancellation();
  EXPECT_TRUE(CancellationToken::merge(a.getToken(), done.getToken()).isCancellationRequested());

  // An input without a source stays unregistered.
  CancellationToken orphan = CancellationSource().getToken();
  CancellationSource live;
  CancellationToken withOrphan = CancellationToken::merge(orphan, live.getToken());
  EXPECT_FALSE(withOrphan.isCancellationRequested());
  live.requestCancellation();
  EXPECT_TRUE(withOrphan.isCancellationRequested());
}

TEST(Cancellation, MovedTokensGiveTheirReferenceToTheMergedState) {
  CancellationSource source;
  CancellationToken t1 = source.getToken();
  CancellationToken t2 = source.getToken();
  {
    CancellationToken merged = CancellationToken::merge(std::move(t1), std::move(t2));
    EXPECT_FALSE(t1.canBeCancelled());
    source.requestCancellation();
    EXPECT_TRUE(merged.isCancellationRequested());
  }
  // Only the source's own reference remains.
  EXPECT_TRUE(source.isCancellationRequested());
}

TEST(Cancellation, StressAddRemoveAgainstCancel) {
  for (int round = 0; round < 200; ++round) {
    CancellationSource source;
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          CancellationCallback cb(source.getToken(), [&] { ran.fetch_add(1); });
          CancellationToken merged = CancellationToken::merge(source.getToken(), CancellationToken());
          CancellationCallback onMerged(merged, [&] { ran.fetch_add(1); });
        }
      });
    }
    threads.emplace_back([&] { source.requestCancellation(); });
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_TRUE(source.isCancellationRequested());
  }
}

} // namespace
} // namespace zelko
