#include <zelko/detail/StaticSingletonManager.h>
#include <zelko/detail/UniqueInstance.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using zelko::detail::StaticSingletonManager;
using zelko::detail::UniqueInstance;

namespace {

std::atomic<int> constructed{0};

struct Counted {
  Counted() {
    constructed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int value = 42;
};

struct NeverMade {};
struct MadeOnce {};

std::atomic<int> throwsLeft{1};
struct Flaky {
  Flaky() {
    if (throwsLeft.fetch_sub(1) > 0) {
      throw std::runtime_error("flaky");
    }
  }
};

template <typename A, typename B>
struct Pair {};
template <typename A, typename B>
struct Other {};

} // namespace

TEST(StaticSingletonManager, ConcurrentCreateMakesOneInstance) {
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = &StaticSingletonManager::create<Counted, void>(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(constructed.load(), 1);
  for (auto* p : seen) {
    EXPECT_EQ(p, seen[0]);
  }
  EXPECT_EQ(seen[0]->value, 42);
  EXPECT_EQ((StaticSingletonManager::debug<Counted, void>), seen[0]);
}

TEST(StaticSingletonManager, TagsSeparateInstances) {
  auto& a = StaticSingletonManager::create<MadeOnce, void>();
  auto& b = StaticSingletonManager::create<MadeOnce, int>();
  EXPECT_NE(&a, &b);
  EXPECT_EQ(&a, &(StaticSingletonManager::create<MadeOnce, void>()));
}

TEST(StaticSingletonManager, GetExistingNeverCreates) {
  EXPECT_EQ((StaticSingletonManager::get_existing<NeverMade, void>()), nullptr);
  EXPECT_EQ((StaticSingletonManager::get_existing<NeverMade, void>()), nullptr);
  auto& made = StaticSingletonManager::create<NeverMade, void>();
  EXPECT_EQ((StaticSingletonManager::get_existing<NeverMade, void>()), &made);
}

TEST(StaticSingletonManager, ThrowingCreatorRetriesNextTime) {
  EXPECT_THROW((StaticSingletonManager::create<Flaky, void>()), std::runtime_error);
  EXPECT_EQ((StaticSingletonManager::get_existing<Flaky, void>()), nullptr);
  auto& f = StaticSingletonManager::create<Flaky, void>();
  EXPECT_EQ((StaticSingletonManager::get_existing<Flaky, void>()), &f);
}

TEST(UniqueInstance, EqualInstantiationsPass) {
  UniqueInstance a(UniqueInstance::tag_t<Pair<int, char>>{}, UniqueInstance::tag_t<int>{},
                   UniqueInstance::tag_t<char>{});
  UniqueInstance b(UniqueInstance::tag_t<Pair<int, char>>{}, UniqueInstance::tag_t<int>{},
                   UniqueInstance::tag_t<char>{});
  UniqueInstance c(UniqueInstance::tag_t<Pair<long, char>>{}, UniqueInstance::tag_t<long>{},
                   UniqueInstance::tag_t<char>{});
  SUCCEED();
}

TEST(UniqueInstance, DifferingMappedArgumentAborts) {
  EXPECT_DEATH(
      {
        UniqueInstance a(UniqueInstance::tag_t<Other<int, char>>{}, UniqueInstance::tag_t<int>{},
                         UniqueInstance::tag_t<char>{});
        UniqueInstance b(UniqueInstance::tag_t<Other<int, float>>{}, UniqueInstance::tag_t<int>{},
                         UniqueInstance::tag_t<float>{});
      },
      "Overloaded unique instance over <int, \\.\\.\\.> with differing trailing arguments:\n"
      "  .*Other<int, char>\n"
      "  .*Other<int, float>\n");
}
