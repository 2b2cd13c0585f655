#include <zelko/system/HardwareConcurrency.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

using namespace zelko;

TEST(AvailableConcurrency, CapTextIsUsedOnlyWhenItIsAPositiveNumber) {
  struct Case {
    const char* text;
    std::optional<uint32_t> cap;
  };
  const Case cases[] = {
      {"4", 4u},          {"  4  ", 4u},         {"\t16\n", 16u},     {"4294967295", 4294967295u},
      {"0", std::nullopt}, {"", std::nullopt},   {"abc", std::nullopt}, {"4x", std::nullopt},
      {"-4", std::nullopt}, {"4294967296", std::nullopt}, {"4 4", std::nullopt}, {"   ", std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(detail::parseConcurrencyCap(c.text), c.cap) << '"' << c.text << '"';
  }
}

TEST(AvailableConcurrency, FollowsTheAffinityMask) {
  auto all = detail::affinityCpuCount();
  ASSERT_GE(all, 1u);
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    int first = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) {
        first = i;
        break;
      }
    }
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(detail::affinityCpuCount(), 1u);
  });
  pinned.join();
}

TEST(AvailableConcurrency, CappedByTheEnvironmentAndFixedAfterTheFirstCall) {
  ::setenv("ZELKO_AVAILABLE_CONCURRENCY_MAX", "1", 1);
  EXPECT_EQ(available_concurrency(), 1u);
  ::setenv("ZELKO_AVAILABLE_CONCURRENCY_MAX", "1000", 1);
  EXPECT_EQ(available_concurrency(), 1u);
  ::unsetenv("ZELKO_AVAILABLE_CONCURRENCY_MAX");
}
