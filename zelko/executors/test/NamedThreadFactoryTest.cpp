#include <zelko/executors/NamedThreadFactory.h>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <zelko/ThreadName.h>

using namespace zelko;

namespace {

std::string nameSeenInside(NamedThreadFactory& factory) {
  std::string seen;
  auto t = factory.newThread([&] { seen = getCurrentThreadName().value_or("?"); });
  t.join();
  return seen;
}

} // namespace

TEST(NamedThreadFactory, NamesAreSetBeforeTheBodyAndTruncatedByTheSystem) {
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;  // names of the first threads, in order
  };
  const Case cases[] = {
      {"hazptr-tpe-", {"hazptr-tpe-0", "hazptr-tpe-1"}},
      {"CPUThreadPool", {"CPUThreadPool0", "CPUThreadPool1"}},
      // 13 characters keep two digits of the number.
      {"ABCDEFGHIJKLM", {"ABCDEFGHIJKLM0", "ABCDEFGHIJKLM1"}},
      // 15 or more: every thread shows the same cut prefix.
      {"GlobalCPUThreadPool", {"GlobalCPUThread", "GlobalCPUThread"}},
      {"", {"0", "1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    NamedThreadFactory factory(c.prefix);
    EXPECT_EQ(factory.getNamePrefix(), c.prefix);
    for (auto& name : c.expected) {
      EXPECT_EQ(nameSeenInside(factory), name);
    }
  }
}

TEST(NamedThreadFactory, TwelveThreadsKeepOnlyTheirNumbersFirstTwoDigitsUnderALongPrefix) {
  NamedThreadFactory factory("ABCDEFGHIJKLM");
  std::string last;
  for (int i = 0; i < 13; ++i) {
    last = nameSeenInside(factory);
  }
  EXPECT_EQ(last, "ABCDEFGHIJKLM12");
  EXPECT_EQ(nameSeenInside(factory), "ABCDEFGHIJKLM13");
}

TEST(NamedThreadFactory, FactoriesCountIndependentlyAndConcurrentCallersGetDistinctNumbers) {
  NamedThreadFactory a("same");
  NamedThreadFactory b("same");
  EXPECT_EQ(nameSeenInside(a), "same0");
  EXPECT_EQ(nameSeenInside(b), "same0");

  NamedThreadFactory shared("w");
  std::mutex m;
  std::set<std::string> names;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto t = shared.newThread([&] {
          std::lock_guard<std::mutex> g(m);
          names.insert(getCurrentThreadName().value_or("?"));
        });
        t.join();
      }
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(names.size(), 80u);
  EXPECT_TRUE(names.count("w0"));
  EXPECT_TRUE(names.count("w79"));
}

TEST(NamedThreadFactoryDeathTest, AnExceptionEscapingTheBodyEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedThreadFactory factory("thrower");
        auto t = factory.newThread([] { throw std::runtime_error("escaped the body"); });
        t.join();
      },
      "escaped the body");
}
