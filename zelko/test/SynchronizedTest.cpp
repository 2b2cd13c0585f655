#include <zelko/Synchronized.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace zelko;
using namespace std::chrono_literals;

TEST(LockedPtr, DowngradeKeepsAWaitingWriterOut) {
  Synchronized<std::vector<int>> v;
  auto w = v.wlock();
  w->push_back(1);

  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    v.wlock()->push_back(2);
    writerDone = true;
  });
  std::this_thread::sleep_for(30ms);  // the writer now waits for the lock

  auto r = w.moveFromWriteToRead();
  EXPECT_TRUE(w.isNull());
  std::this_thread::sleep_for(30ms);
  // Had the lock been dropped and re-taken, the waiting writer could be in.
  EXPECT_FALSE(writerDone.load());
  EXPECT_EQ(*r, std::vector<int>{1});
  r.unlock();
  writer.join();
  EXPECT_EQ(v.copy(), (std::vector<int>{1, 2}));
}

TEST(LockedPtr, DowngradeWakesSleepingReadersWhoShareTheLock) {
  Synchronized<int> s(0);
  auto w = s.wlock();
  *w = 7;
  std::atomic<int> readerSaw{-1};
  std::thread reader([&] { readerSaw = *s.rlock(); });
  std::this_thread::sleep_for(30ms);  // the reader now sleeps on the lock
  auto r = w.moveFromWriteToRead();
  reader.join();  // gets in while the downgraded lock is still held
  EXPECT_EQ(readerSaw.load(), 7);
  EXPECT_EQ(*r, 7);
}

TEST(LockedPtr, DowngradeOfAnEmptyPointerGivesAnEmptyOne) {
  Synchronized<int> s;
  auto w = s.wlock();
  auto moved = std::move(w);
  auto r = w.moveFromWriteToRead();
  EXPECT_TRUE(r.isNull());
  EXPECT_THROW(r.unlock(), std::system_error);
}

TEST(LockedPtr, DowngradeStress) {
  Synchronized<std::pair<int, int>> s;  // both halves always equal under the lock
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          auto w = s.wlock();
          w->first = i;
          w->second = i;
          auto r = w.moveFromWriteToRead();
          if (r->first != i || r->second != i) {
            torn = true;
          }
        } else {
          auto r = s.rlock();
          if (r->first != r->second) {
            torn = true;
          }
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(torn.load());
}
