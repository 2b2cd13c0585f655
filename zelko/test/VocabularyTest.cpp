#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <zelko/Exception.h>
#include <zelko/Expected.h>
#include <zelko/Function.h>
#include <zelko/Indestructible.h>
#include <zelko/Range.h>
#include <zelko/ScopeGuard.h>
#include <zelko/lang/Exception.h>

namespace {

TEST(Function, SmallCallablesStayInPlaceLargeOnesGoToTheHeap) {
  int hits = 0;
  zelko::Function<void()> small = [&hits] { ++hits; };
  EXPECT_EQ(small.heapAllocatedMemory(), 0u);
  struct Big {
    char pad[100];
    int* hits;
    void operator()() const { ++*hits; }
  };
  zelko::Function<void()> big = Big{{}, &hits};
  EXPECT_EQ(big.heapAllocatedMemory(), sizeof(Big));
  small();
  big();
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(sizeof(zelko::Function<void()>), 64u);
}

TEST(Function, MovedFromIsEmptyAndCallingEmptyThrows) {
  auto owned = std::make_unique<int>(7);
  zelko::Function<int()> f = [p = std::move(owned)] { return *p; };
  zelko::Function<int()> g = std::move(f);
  EXPECT_FALSE(f);
  EXPECT_TRUE(g);
  EXPECT_EQ(g(), 7);
  EXPECT_THROW(f(), std::bad_function_call);
  zelko::Function<bool()> empty;
  EXPECT_THROW(empty(), std::bad_function_call);
}

TEST(Function, DestroyingUncalledFunctionDestroysCallable) {
  auto tracker = std::make_shared<int>(0);
  {
    zelko::Function<void()> f = [t = tracker] {};
    EXPECT_EQ(tracker.use_count(), 2);
    zelko::Function<void()> g;
    g = std::move(f);
    EXPECT_EQ(tracker.use_count(), 2);
  }
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(FunctionRef, CallsBorrowedCallable) {
  int total = 0;
  auto add = [&](int v) { total += v; };
  zelko::FunctionRef<void(int)> ref = add;
  ref(3);
  ref(4);
  EXPECT_EQ(total, 7);
  zelko::FunctionRef<void(int)> none;
  EXPECT_THROW(none(1), std::bad_function_call);
}

TEST(Expected, ReadingErrorStateThrowsAccessErrorWithCode) {
  zelko::Expected<int, int> e = zelko::makeUnexpected(5);
  EXPECT_FALSE(e);
  try {
    (void)e.value();
    FAIL();
  } catch (zelko::BadExpectedAccess<int> const& ex) {
    EXPECT_EQ(ex.error(), 5);
    EXPECT_STREQ(ex.what(), "bad expected access");
  }
  zelko::Expected<std::string, int> ok = std::string("x");
  EXPECT_EQ(*ok, "x");
}

TEST(Expected, ThrowingAssignmentLeavesEmptyState) {
  struct Bomb {
    explicit Bomb(int v) {
      if (v < 0) {
        throw std::runtime_error("boom");
      }
    }
  };
  zelko::Expected<Bomb, int> e = zelko::makeUnexpected(1);
  EXPECT_THROW(e.emplace(-1), std::runtime_error);
  EXPECT_TRUE(e.uninitializedByException());
  EXPECT_THROW((void)e.value(), zelko::BadExpectedAccess<void>);
}

TEST(Range, TextViewNeedsNoTerminator) {
  char const buf[] = {'a', 'b', '=', 'c'};
  zelko::StringPiece sp(buf, sizeof(buf));
  EXPECT_EQ(sp.size(), 4u);
  EXPECT_EQ(sp.find('='), 2u);
  EXPECT_EQ(sp.subpiece(3), "c");
  auto head = sp.split_step('=');
  EXPECT_EQ(head, "ab");
  EXPECT_EQ(sp, "c");
  EXPECT_THROW(sp.subpiece(2), std::out_of_range);
  std::string s = "hello";
  zelko::StringPiece fromString = s;
  EXPECT_TRUE(fromString.startsWith("he"));
  EXPECT_TRUE(fromString.endsWith('o'));
}

} // namespace

namespace zelko {
namespace {

// Lives inside namespace zelko on purpose: that is where the text-view
// comparison operators are found by ordinary lookup, so a greedy overload
// would make these comparisons ambiguous and this file would not compile.
[[maybe_unused]] void takesText(ByteRange) {}
int takesText(StringPiece) {
  return 1;
}

TEST(Range, TextComparisonsWorkBesideStandardViewsAndLiterals) {
  std::string_view sv = "lit";
  std::string s = "lit";
  char buf[] = "lit";
  StringPiece sp = "lit";
  StringPiece fromMutable = buf;
  EXPECT_TRUE(sv == "lit");
  EXPECT_TRUE(sp == "lit" && "lit" == sp && sp == s && s == sp && sp == sv && sv == sp);
  EXPECT_TRUE(fromMutable == sp);
  EXPECT_FALSE(sp == "li");
  EXPECT_TRUE(sp != "lix");
  // A literal chooses the text overload, not the byte one.
  EXPECT_EQ(takesText("literal"), 1);
}

} // namespace
} // namespace zelko

namespace {

TEST(Indestructible, NeverRunsDestructor) {
  static int destroyed = 0;
  struct Counted {
    ~Counted() { ++destroyed; }
  };
  { zelko::Indestructible<Counted> c; }
  EXPECT_EQ(destroyed, 0);
}

TEST(ThrowHelpers, SystemErrorCarriesNumberAndJoinedText) {
  try {
    zelko::throwSystemErrorExplicit(EAGAIN, "open of ", std::string("x"), " failed ", -3);
    FAIL();
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code().value(), EAGAIN);
    EXPECT_EQ(&e.code().category(), &std::system_category());
    EXPECT_EQ(std::string(e.what()).rfind("open of x failed -3: ", 0), 0u);
  }
  errno = ENOENT;
  try {
    zelko::throwSystemError("stat");
  } catch (std::system_error const& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_THROW(zelko::throw_exception<std::invalid_argument>("bad"), std::invalid_argument);
}

TEST(ScopeGuard, RunsOnExitAndOnlyOnFailureForFail) {
  int exits = 0, fails = 0;
  try {
    SCOPE_EXIT {
      ++exits;
    };
    SCOPE_FAIL {
      ++fails;
    };
    throw std::runtime_error("x");
  } catch (std::runtime_error const&) {
  }
  {
    SCOPE_FAIL {
      ++fails;
    };
  }
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(fails, 1);
}

TEST(ScopeGuardDeathTest, ThrowingCallbackEndsProcessWithMessage) {
  EXPECT_DEATH(
      {
        auto g = zelko::makeGuard([] { throw std::runtime_error("cb"); });
      },
      "This program will now terminate because a zelko::ScopeGuard callback threw an \n"
      "exception.\n");
}

} // namespace
