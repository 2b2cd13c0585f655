#include <zelko/ZqString.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using zelko::zqstring;

TEST(ZqString, CategoriesFollowLength) {
  zqstring small(23, 'a');
  EXPECT_EQ(small.capacity(), 23u);
  EXPECT_EQ(static_cast<void const*>(small.data()) >= static_cast<void const*>(&small) &&
                static_cast<void const*>(small.data()) < static_cast<void const*>(&small + 1),
            true);
  EXPECT_EQ(small.c_str()[23], '\0');
  EXPECT_EQ(sizeof(zqstring), 24u);

  // 23 -> 24 characters leaves the object; the first heap buffer holds 46.
  small.push_back('b');
  EXPECT_GE(small.capacity(), 46u);
  EXPECT_FALSE(small.isShared());
  EXPECT_EQ(small, std::string(23, 'a') + "b");
}

TEST(ZqString, MediumToLargeAndSharingCopyOnWrite) {
  zqstring medium(254, 'm');
  zqstring copyOfMedium = medium;
  EXPECT_NE(std::as_const(copyOfMedium).data(), std::as_const(medium).data()); // medium copies are private
  medium.push_back('!');
  EXPECT_EQ(medium.size(), 255u);

  zqstring large(1000, 'x');
  zqstring shared = large;
  EXPECT_TRUE(large.isShared());
  EXPECT_EQ(std::as_const(shared).data(), std::as_const(large).data());
  EXPECT_EQ(shared.capacity(), shared.size());
  shared.push_back('y');
  EXPECT_NE(std::as_const(shared).data(), std::as_const(large).data());
  EXPECT_FALSE(large.isShared());
  EXPECT_EQ(large, std::string(1000, 'x'));
  EXPECT_EQ(shared, std::string(1000, 'x') + "y");

  // Shortening a shared string copies the shorter text and leaves the other.
  zqstring again = large;
  again.resize(10);
  EXPECT_EQ(again, std::string(10, 'x'));
  EXPECT_EQ(large.size(), 1000u);
  EXPECT_FALSE(large.isShared());

  // Writing through a non-const accessor unshares too.
  zqstring w = large;
  w[0] = 'Z';
  EXPECT_EQ(large[0], 'x');
}

// A shared large block that still has room must not be written in place:
// the appending string takes its own block and the other keeps its text.
TEST(ZqString, AppendWithRoomToSharedLargeBlockUnshares) {
  struct Case {
    char const* name;
    void (*grow)(zqstring&);
  };
  Case const cases[] = {
      {"push_back", [](zqstring& s) { s.push_back('y'); }},
      {"append one", [](zqstring& s) { s.append("y", 1); }},
      {"append sixteen", [](zqstring& s) { s.append("yyyyyyyyyyyyyyyy", 16); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool growOriginal : {false, true}) {
      zqstring original;
      original.reserve(2000);
      original.append(std::string(1000, 'x'));
      ASSERT_GE(original.capacity(), 1100u);
      zqstring copy = original;
      ASSERT_TRUE(original.isShared());
      zqstring& grown = growOriginal ? original : copy;
      zqstring const& kept = growOriginal ? copy : original;
      c.grow(grown);
      EXPECT_EQ(kept, std::string(1000, 'x'));
      EXPECT_EQ(grown.substr(0, 1000), std::string(1000, 'x'));
      EXPECT_GT(grown.size(), 1000u);
      EXPECT_NE(std::as_const(grown).data(), std::as_const(kept).data());
      EXPECT_FALSE(kept.isShared());
    }
  }
}

// Without a size-class allocator every capacity is the wanted one, so the
// growth rule shows exactly: 46 on leaving the object, then
// max(new size, 1 + capacity * 3 / 2) where capacity() of a shared block is
// its size, and an unshared copy keeps at least the block's own capacity.
TEST(ZqString, GrowthFollowsTheCapacityRuleExactly) {
  struct Case {
    char const* name;
    std::size_t initialSize;
    std::size_t reserved; // 0: as constructed
    bool shareFirst;
    std::size_t appended;
    bool byPushBack;
    std::size_t expectedCapacity;
  };
  Case const cases[] = {
      {"small to medium", 23, 0, false, 1, true, 46},
      {"small to medium by append", 20, 0, false, 10, false, 46},
      {"small straight to large", 0, 0, false, 300, false, 300},
      {"medium grows by half", 46, 0, false, 1, true, 70},
      {"medium to large", 254, 0, false, 1, true, 382},
      {"large grows by half", 1000, 0, false, 1, false, 1501},
      {"large append beyond half", 1000, 0, false, 600, false, 1600},
      {"shared push_back", 1000, 0, true, 1, true, 1501},
      {"shared append", 1000, 0, true, 1, false, 1501},
      {"shared append keeps the block's room", 1000, 2000, true, 16, false, 2000},
      {"shared append past the block's room", 300, 400, true, 200, false, 500},
      {"shared append by half of the size", 300, 400, true, 120, false, 451},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    zqstring s;
    if (c.reserved) {
      s.reserve(c.reserved);
      ASSERT_EQ(s.capacity(), c.reserved);
    }
    s.append(std::string(c.initialSize, 'a'));
    std::optional<zqstring> other;
    if (c.shareFirst) {
      other.emplace(s);
      ASSERT_TRUE(s.isShared());
      ASSERT_EQ(s.capacity(), c.initialSize);
    }
    if (c.byPushBack) {
      for (std::size_t i = 0; i < c.appended; ++i) {
        s.push_back('b');
      }
    } else {
      s.append(std::string(c.appended, 'b'));
    }
    EXPECT_EQ(s.capacity(), c.expectedCapacity);
    EXPECT_EQ(s, std::string(c.initialSize, 'a') + std::string(c.appended, 'b'));
    if (c.shareFirst) {
      EXPECT_FALSE(other->isShared());
      EXPECT_EQ(*other, std::string(c.initialSize, 'a'));
      EXPECT_EQ(other->capacity(), c.reserved ? c.reserved : c.initialSize);
    }
  }
}

TEST(ZqString, AppendingItselfDoublesEvenWhenBufferMoves) {
  for (std::size_t n : {5u, 20u, 23u, 100u, 254u, 600u}) {
    zqstring s;
    for (std::size_t i = 0; i < n; ++i) {
      s.push_back(static_cast<char>('a' + i % 26));
    }
    std::string const expected = s.toStdString() + s.toStdString();
    s.append(s.data(), s.size());
    EXPECT_EQ(s.toStdString(), expected) << n;
    s.append(s.data() + 1, 3);
    EXPECT_EQ(s.toStdString(), expected + expected.substr(1, 3));
  }
}

TEST(ZqString, NullPointerIsALogicError) {
  char const* nullText = nullptr;
  try {
    zqstring s(nullText);
    FAIL();
  } catch (std::logic_error const& e) {
    EXPECT_STREQ(e.what(), "basic_zqstring: null pointer initializer not valid");
  }
}

TEST(ZqString, RandomOperationsMatchStdString) {
  std::mt19937 rng(5);
  zqstring z;
  std::string s;
  std::vector<zqstring> copies;
  for (int i = 0; i < 20000; ++i) {
    switch (rng() % 9) {
      case 0: {
        std::string piece(rng() % 40, static_cast<char>('a' + rng() % 26));
        z.append(piece.data(), piece.size());
        s.append(piece);
        break;
      }
      case 1:
        z.push_back('q');
        s.push_back('q');
        break;
      case 2: {
        auto n = s.empty() ? 0 : rng() % (s.size() + 1);
        z.resize(n);
        s.resize(n);
        break;
      }
      case 3:
        copies.push_back(z); // shares when large
        if (copies.size() > 8) {
          copies.erase(copies.begin());
        }
        break;
      case 4:
        if (!s.empty()) {
          auto pos = rng() % s.size();
          z.erase(pos, 3);
          s.erase(pos, 3);
        }
        break;
      case 5: {
        auto pos = s.empty() ? 0 : rng() % s.size();
        z.insert(pos, "XY");
        s.insert(pos, "XY");
        break;
      }
      case 6:
        if (s.size() > 2000) {
          z.clear();
          s.clear();
        }
        break;
      case 7:
        if (!s.empty()) {
          z[0] = 'W';
          s[0] = 'W';
        }
        break;
      case 8: {
        auto n = rng() % 500;
        z.reserve(n);
        break;
      }
    }
    ASSERT_EQ(z.size(), s.size());
    ASSERT_EQ(std::string_view(z), s);
    ASSERT_EQ(z.c_str()[z.size()], '\0');
    for (auto const& c : copies) {
      ASSERT_EQ(c.c_str()[c.size()], '\0');
    }
  }
}

TEST(ZqString, SearchCompareAndStream) {
  zqstring s("hello world");
  EXPECT_EQ(s.find("world"), 6u);
  EXPECT_EQ(s.find('z'), zqstring::npos);
  EXPECT_EQ(s.substr(6), "world");
  EXPECT_LT(zqstring("abc"), zqstring("abd"));
  std::ostringstream os;
  os << zqstring("a\0b", 3);
  EXPECT_EQ(os.str(), std::string("a\0b", 3));
  EXPECT_THROW(s.substr(12), std::out_of_range);
}

} // namespace

#include <thread>

namespace {

// Copies of one large string are taken, extended and dropped on many threads:
// the shared block's count stays exact (no leak, no early free under ASan)
// and the original never changes.
TEST(ZqStringStress, SharedLargeBlockAcrossThreads) {
  zelko::zqstring const original(1000, 'o');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&original, t] {
      for (int i = 0; i < 2000; ++i) {
        zelko::zqstring copy = original;
        if (i % 2) {
          copy.push_back(static_cast<char>('a' + t));
          ASSERT_EQ(copy.size(), 1001u);
          ASSERT_EQ(copy.back(), static_cast<char>('a' + t));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(original, std::string(1000, 'o'));
  EXPECT_FALSE(original.isShared());
}

} // namespace
