#include <zelko/io/Cursor.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>

namespace {

using zelko::IOBuf;
using zelko::IOBufQueue;
using zelko::io::Cursor;
using zelko::io::QueueAppender;
using zelko::testing::chainOf;
using zelko::testing::flatten;

template <class F>
std::string underflowText(F&& f) {
  try {
    f();
  } catch (std::out_of_range const& e) {
    return e.what();
  }
  return "no throw";
}

TEST(Cursor, ReadsAcrossElementBoundaries) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::uint32_t be;
    std::uint32_t le;
  };
  std::string_view const bytes("\x00\x00\x01\x00", 4);
  std::vector<Case> cases = {
      {{bytes}, 256, 0x00010000},
      {{bytes.substr(0, 3), bytes.substr(3)}, 256, 0x00010000},
      {{bytes.substr(0, 1), "", bytes.substr(1, 1), bytes.substr(2)}, 256, 0x00010000},
      {{"", bytes.substr(0, 1), bytes.substr(1, 1), bytes.substr(2, 1), bytes.substr(3), ""},
       256, 0x00010000},
  };
  for (auto const& c : cases) {
    auto chain = chainOf(c.pieces);
    Cursor be(chain.get());
    EXPECT_EQ(be.readBE<std::uint32_t>(), c.be);
    EXPECT_TRUE(be.isAtEnd());
    Cursor le(chain.get());
    EXPECT_EQ(le.readLE<std::uint32_t>(), c.le);
    EXPECT_EQ(le.getCurrentPosition(), 4u);
  }
}

TEST(Cursor, TypedReadsCoverEveryWidth) {
  std::string bytes;
  auto put = [&](auto v) { bytes.append(reinterpret_cast<char const*>(&v), sizeof v); };
  put(std::int8_t{-1});
  put(std::uint16_t{0xBEEF});
  put(std::int32_t{-123456});
  put(std::uint64_t{0x0123456789ABCDEFULL});
  put(std::int64_t{INT64_MIN});
  put(1.5f);
  put(-2.25);
  for (std::size_t cut = 1; cut < 9; ++cut) {
    std::mt19937 rng(static_cast<unsigned>(cut));
    auto chain = zelko::testing::chainWithRandomCuts(bytes, rng, 0, cut);
    Cursor c(chain.get());
    EXPECT_EQ(c.read<std::int8_t>(), -1);
    EXPECT_EQ(c.read<std::uint16_t>(), 0xBEEF);
    EXPECT_EQ(c.read<std::int32_t>(), -123456);
    EXPECT_EQ(c.readBE<std::uint64_t>(), 0xEFCDAB8967452301ULL);
    EXPECT_EQ(c.read<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(c.read<float>(), 1.5f);
    EXPECT_EQ(c.read<double>(), -2.25);
    EXPECT_TRUE(c.isAtEnd());
  }
}

TEST(Cursor, ReadingPastTheEndThrowsAndConsumes) {
  auto chain = chainOf({"a", "", "b", "c"});
  Cursor c(chain.get());
  c.skip(2);
  EXPECT_EQ(underflowText([&] { c.read<std::uint16_t>(); }), "underflow");
  EXPECT_EQ(c.getCurrentPosition(), 3u);
  EXPECT_TRUE(c.isAtEnd());
  EXPECT_EQ(underflowText([&] { c.read<std::uint8_t>(); }), "underflow");

  Cursor s(chain.get());
  EXPECT_EQ(underflowText([&] { s.skip(4); }), "underflow");
  EXPECT_EQ(s.getCurrentPosition(), 3u);
  Cursor p(chain.get());
  char out[128] = {};
  EXPECT_EQ(underflowText([&] { p.pull(out, 5); }), "underflow");
  EXPECT_STREQ(out, "abc");
  Cursor m(chain.get());
  EXPECT_EQ(m.pullAtMost(out, 100), 3u);
  Cursor k(chain.get());
  EXPECT_EQ(k.skipAtMost(100), 3u);

  IOBuf empty;
  Cursor e(&empty);
  EXPECT_TRUE(e.isAtEnd());
  EXPECT_EQ(underflowText([&] { e.read<std::uint32_t>(); }), "underflow");
  EXPECT_TRUE(e.peekBytes().empty());
}

TEST(Cursor, BoundStopsReadsInsideLongerChain) {
  std::string twenty = "0123456789abcdefghij";
  for (std::size_t cut : {1u, 3u, 10u, 20u}) {
    std::mt19937 rng(static_cast<unsigned>(cut));
    auto chain = zelko::testing::chainWithRandomCuts(twenty, rng, cut, cut);
    Cursor c(chain.get(), 10);
    char out[10];
    c.pull(out, 10);
    EXPECT_EQ(std::string(out, 10), "0123456789");
    EXPECT_TRUE(c.isAtEnd()) << cut;
    EXPECT_EQ(underflowText([&] { c.read<std::uint8_t>(); }), "underflow") << cut;
    EXPECT_TRUE(c.peekBytes().empty());
    Cursor s(chain.get(), 10);
    EXPECT_EQ(s.skipAtMost(15), 10u) << cut;
  }
}

TEST(Cursor, SkipLandingOnElementEndMovesToNextElement) {
  auto chain = chainOf({"abc", "", "de"});
  Cursor c(chain.get());
  EXPECT_EQ(c.skipAtMost(3), 3u);
  EXPECT_EQ(c.getCurrentPosition(), 3u);
  auto r = c.peekBytes();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], 'd');
  c.skip(2);
  EXPECT_TRUE(c.isAtEnd());
}

TEST(QueueAppender, GrowthDoublesUpToMaximum) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  {
    QueueAppender app(&q, 64, 1024);
    for (int i = 0; i < 10000; ++i) {
      app.write<std::uint8_t>(static_cast<std::uint8_t>(i));
    }
  }
  EXPECT_EQ(q.chainLength(), 10000u);
  std::vector<std::size_t> caps;
  IOBuf const* head = q.front();
  IOBuf const* e = head;
  do {
    caps.push_back(e->capacity());
    e = e->next();
  } while (e != head);
  // 64 + 128 + 256 + 512 bytes, then nine buffers at the 1024 cap.
  std::vector<std::size_t> const expect = {64,   128,  256,  512,  1024, 1024, 1024,
                                           1024, 1024, 1024, 1024, 1024, 1024};
  EXPECT_EQ(caps, expect);
  Cursor c(head);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(c.read<std::uint8_t>(), static_cast<std::uint8_t>(i));
  }
}

TEST(QueueAppender, WritesAreVisibleWithoutCommit) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  QueueAppender app(&q, 100);
  app.writeBE<std::uint32_t>(0x01020304);
  app.push("hello", 5);
  EXPECT_EQ(q.chainLength(), 9u);
  std::string s;
  q.appendToString(s);
  EXPECT_EQ(s, std::string("\x01\x02\x03\x04hello", 9));
  auto front = q.split(4);
  EXPECT_EQ(Cursor(front.get()).readBE<std::uint32_t>(), 0x01020304u);
  app.writeLE<std::uint16_t>(0x0A0B);
  EXPECT_EQ(q.chainLength(), 7u);
  EXPECT_EQ(flatten(*q.front()), std::string("hello\x0B\x0A", 7));
}

TEST(QueueAppender, TwoAppendersKeepWriteOrder) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  QueueAppender a(&q, 16);
  QueueAppender b(&q, 16);
  std::string expect;
  for (int i = 0; i < 200; ++i) {
    char const ca = static_cast<char>('a' + i % 26);
    char const cb = static_cast<char>('A' + i % 26);
    a.write(ca);
    b.write(cb);
    q.append(std::string_view("-"));
    expect += ca;
    expect += cb;
    expect += '-';
  }
  EXPECT_EQ(q.chainLength(), expect.size());
  EXPECT_EQ(flatten(*q.front()), expect);
}

TEST(QueueAppender, QueueDestructionDetachesAppender) {
  auto q = std::make_unique<IOBufQueue>();
  QueueAppender app(q.get(), 32);
  app.write<std::uint32_t>(7);
  EXPECT_GT(app.length(), 0u);
  q.reset();
  EXPECT_EQ(app.length(), 0u);
  EXPECT_EQ(app.writableData(), nullptr);
  app.reset(nullptr, 0, 0);  // must not touch the dead queue
}

TEST(QueueAppender, QueueMoveDetachesAppender) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  QueueAppender app(&q, 32);
  app.push("abc", 3);
  IOBufQueue moved(std::move(q));
  EXPECT_EQ(app.length(), 0u);
  EXPECT_EQ(moved.chainLength(), 3u);
  moved.append(std::string_view("d"));
  EXPECT_EQ(flatten(*moved.front()), "abcd");
}

} // namespace
