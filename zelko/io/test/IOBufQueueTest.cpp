#include <zelko/io/IOBufQueue.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <zelko/io/Cursor.h>

namespace {

using zelko::IOBuf;
using zelko::IOBufQueue;
using zelko::io::Cursor;
using zelko::io::QueueAppender;
using zelko::testing::chainOf;
using zelko::testing::flatten;

std::vector<std::size_t> capacities(IOBufQueue const& q) {
  std::vector<std::size_t> caps;
  IOBuf const* head = q.front();
  if (head == nullptr) {
    return caps;
  }
  IOBuf const* e = head;
  do {
    caps.push_back(e->capacity());
    e = e->next();
  } while (e != head);
  return caps;
}

template <class E, class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  }
  return "no throw";
}

TEST(IOBufQueue, ByteAppendsAllocateTwoToEightThousand) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.append(std::string(10, 'a'));
  EXPECT_EQ(capacities(q), (std::vector<std::size_t>{IOBuf::goodSize(2000)}));
  q.append(std::string(5000, 'b'));
  EXPECT_EQ(capacities(q),
            (std::vector<std::size_t>{IOBuf::goodSize(2000), IOBuf::goodSize(3010)}));
  EXPECT_EQ(q.chainLength(), 5010u);

  IOBufQueue big(IOBufQueue::cacheChainLength());
  big.append(std::string(20000, 'c'));
  EXPECT_EQ(capacities(big), (std::vector<std::size_t>{IOBuf::goodSize(8000), IOBuf::goodSize(8000),
                                                     IOBuf::goodSize(4000)}));
}

TEST(IOBufQueue, PackingCopiesSmallChainsUnderBudget) {
  struct Case {
    std::size_t incoming;
    bool pack;
    std::size_t elements;
  };
  for (Case c : {Case{100, true, 1}, Case{5000, true, 2}, Case{100, false, 2},
                 Case{0, true, 1}}) {
    IOBufQueue q(IOBufQueue::cacheChainLength());
    auto [room, n] = q.preallocate(6000, 6000);
    (void)room;
    ASSERT_GE(n, 6000u);
    q.append(std::string(10, 'x'));
    std::string payload(c.incoming, 'p');
    q.append(chainOf({payload}), c.pack);
    EXPECT_EQ(capacities(q).size(), c.elements) << c.incoming << c.pack;
    EXPECT_EQ(q.chainLength(), 10 + c.incoming);
    EXPECT_EQ(flatten(*q.front()), std::string(10, 'x') + payload);
  }
  // The const form packs without changing the source.
  IOBufQueue q;
  q.append(std::string(4, 'q'));
  auto src = chainOf({"ab", "cd"});
  q.append(*src, true);
  EXPECT_EQ(capacities(q).size(), 1u);
  EXPECT_EQ(flatten(*src), "abcd");
  EXPECT_EQ(flatten(*q.front()), "qqqqabcd");
}

TEST(IOBufQueue, SplitReturnsBytesAndReportsUnderflow) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.append(chainOf({"abc", "de"}));
  auto none = q.split(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->computeChainDataLength(), 0u);
  auto two = q.split(2);
  EXPECT_EQ(flatten(*two), "ab");
  EXPECT_EQ(q.chainLength(), 3u);
  auto most = q.splitAtMost(10);
  EXPECT_EQ(flatten(*most), "cde");
  EXPECT_EQ(q.chainLength(), 0u);
  EXPECT_EQ(q.splitAtMost(3)->computeChainDataLength(), 0u);

  q.append(std::string_view("xyz"));
  EXPECT_EQ(errorText<std::underflow_error>([&] { q.split(4); }),
            "Attempt to remove more bytes than are present in IOBufQueue");
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_EQ(q.chainLength(), 0u);
}

TEST(IOBufQueue, TrimExactLengthEmptiesAndOneMoreThrows) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.append(chainOf({"ab", "", "cd"}));
  q.trimStart(4);
  EXPECT_EQ(q.front(), nullptr);

  q.append(chainOf({"ab", "cd"}));
  EXPECT_EQ(errorText<std::underflow_error>([&] { q.trimStart(5); }),
            "Attempt to trim more bytes than are present in IOBufQueue");
  q.append(chainOf({"ab", "cd"}));
  q.trimEnd(3);
  EXPECT_EQ(flatten(*q.front()), "a");
  EXPECT_EQ(q.trimEndAtMost(5), 1u);
  EXPECT_EQ(q.front(), nullptr);
  EXPECT_EQ(errorText<std::underflow_error>([&] { q.trimEnd(1); }),
            "Attempt to trim more bytes than are present in IOBufQueue");
}

TEST(IOBufQueue, PrependNeedsPrivateHeadroom) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  auto b = IOBuf::create(64);
  b->advance(4);
  b->append(2);
  std::memcpy(b->writableData(), "yz", 2);
  q.append(std::move(b));
  EXPECT_EQ(errorText<std::overflow_error>([&] { q.prepend("12345678", 8); }),
            "Not enough room to prepend");
  q.prepend("wx", 2);
  EXPECT_EQ(flatten(*q.front()), "wxyz");
  EXPECT_EQ(q.chainLength(), 4u);
  EXPECT_EQ(q.headroom().second, 2u);

  // After a split the head's headroom holds the split-off bytes: writing
  // there would change what the caller already holds.
  auto front = q.split(2);
  EXPECT_EQ(errorText<std::overflow_error>([&] { q.prepend("!!", 2); }),
            "Not enough room to prepend");
  EXPECT_EQ(flatten(*front), "wx");
}

TEST(IOBufQueue, ClearKeepsLargestWritableBuffer) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.append(IOBuf::create(100));
  q.append(IOBuf::create(5000));
  q.append(std::string(10, 'x'));
  auto shared = IOBuf::create(9000);
  q.append(*shared);  // a clone: not reusable
  q.clearAndTryReuseLargestBuffer();
  EXPECT_EQ(capacities(q), (std::vector<std::size_t>{IOBuf::goodSize(5000)}));
  EXPECT_EQ(q.chainLength(), 0u);
  auto [p, n] = q.preallocate(1, 1);
  EXPECT_EQ(n, IOBuf::goodSize(5000));
  (void)p;

  IOBufQueue clones;
  clones.append(*shared);
  clones.clearAndTryReuseLargestBuffer();
  EXPECT_EQ(clones.front(), nullptr);
}

TEST(IOBufQueue, TailReuseMovesFreeRoomToEnd) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.append(std::string(10, 'a'));  // a 2000-byte tail with 1990 free
  auto wrapped = IOBuf::wrapBuffer("ro", 2);
  q.append(std::move(wrapped), false, true);
  auto caps = capacities(q);
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[2], IOBuf::goodSize(2000) - 10);
  q.append(std::string(5, 'b'));  // lands in the moved room, no new buffer
  EXPECT_EQ(capacities(q).size(), 3u);
  EXPECT_EQ(flatten(*q.front()), std::string(10, 'a') + "ro" + "bbbbb");
}

TEST(IOBufQueue, ChainLengthNeedsCaching) {
  IOBufQueue q;
  EXPECT_EQ(errorText<std::invalid_argument>([&] { q.chainLength(); }),
            "IOBufQueue: chain length not cached");
}

TEST(IOBufQueue, GatherBeyondQueuedThrows) {
  IOBufQueue q;
  q.append(chainOf({"ab", "cd", "ef"}));
  q.gather(3);
  EXPECT_GE(q.front()->length(), 3u);
  EXPECT_EQ(errorText<std::overflow_error>([&] { q.gather(7); }),
            "attempted to coalesce more data than available");
  EXPECT_EQ(flatten(*q.front()), "abcdef");
}

TEST(IOBufQueue, WritableRangeCacheCommitsThroughWhicheverCacheIsActive) {
  IOBufQueue q(IOBufQueue::cacheChainLength());
  q.preallocate(100, 100);
  IOBufQueue::WritableRangeCache cache(&q);
  ASSERT_GE(cache.length(), 100u);
  std::memcpy(cache.writableData(), "abc", 3);
  cache.append(3);
  EXPECT_EQ(q.chainLength(), 3u);

  // Another writer takes the range between our write and our commit.
  std::uint8_t* p = cache.writableData();
  std::memcpy(p, "de", 2);
  {
    QueueAppender other(&q, 64);
    cache.append(2);  // no longer attached: committed through the appender
    other.write('f');
  }
  EXPECT_EQ(flatten(*q.front()), "abcdef");
  q.append(std::string_view("g"));
  std::memcpy(cache.writableData(), "h", 1);
  cache.append(1);
  EXPECT_EQ(flatten(*q.front()), "abcdefgh");
  EXPECT_EQ(q.chainLength(), 8u);
}

TEST(IOBufQueue, WritableRangeCacheOutlivingItsQueueIsDetached) {
  auto q = std::make_unique<IOBufQueue>();
  IOBufQueue::WritableRangeCache cache(q.get());
  q->append(std::string_view("x"));
  EXPECT_GT(cache.length(), 0u);
  q.reset();
  cache.reset(nullptr);  // must not touch the dead queue
  EXPECT_EQ(cache.queue(), nullptr);
}

// Random operations on a queue and a plain string must agree byte for byte.
TEST(IOBufQueue, RandomOperationsMatchFlatModel) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    auto randomBytes = [&](std::size_t n) {
      std::string s(n, '\0');
      for (auto& ch : s) {
        ch = static_cast<char>(pick(0, 255));
      }
      return s;
    };
    IOBufQueue q(IOBufQueue::cacheChainLength());
    auto app = std::make_unique<QueueAppender>(&q, 64, 4096);
    std::string model;
    for (int step = 0; step < 1500; ++step) {
      std::size_t const op = pick(0, 15);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << op);
      switch (op) {
        case 0: {
          std::string s = randomBytes(pick(0, 9000));
          q.append(s);
          model += s;
          break;
        }
        case 1: {
          std::string s = randomBytes(pick(0, 6000));
          q.append(zelko::testing::chainWithRandomCuts(s, rng, 0, 700), pick(0, 1), pick(0, 1));
          model += s;
          break;
        }
        case 2: {
          std::string s = randomBytes(pick(1, 3000));
          auto src = zelko::testing::chainWithRandomCuts(s, rng, 1, 500);
          q.append(*src, pick(0, 1), pick(0, 1));
          model += s;
          break;
        }
        case 3: {
          std::string s = randomBytes(pick(0, 300));
          for (char ch : s) {
            app->write(ch);
          }
          std::uint32_t const v = static_cast<std::uint32_t>(pick(0, 0xFFFFFFFF));
          app->writeBE(v);
          model += s;
          for (int i = 3; i >= 0; --i) {
            model += static_cast<char>(v >> (8 * i));
          }
          break;
        }
        case 4: {
          std::size_t const n = pick(0, model.size());
          auto out = q.split(n, pick(0, 1));
          ASSERT_EQ(flatten(*out), model.substr(0, n));
          model.erase(0, n);
          break;
        }
        case 5: {
          std::size_t const n = pick(0, model.size() + 10);
          std::size_t const got = q.trimStartAtMost(n);
          ASSERT_EQ(got, std::min(n, model.size()));
          model.erase(0, got);
          break;
        }
        case 6: {
          std::size_t const n = pick(0, model.size() + 10);
          std::size_t const got = q.trimEndAtMost(n);
          ASSERT_EQ(got, std::min(n, model.size()));
          model.resize(model.size() - got);
          break;
        }
        case 7: {
          auto e = q.pop_front();
          std::size_t const n = e ? e->length() : 0;
          if (e) {
            ASSERT_EQ(flatten(*e), model.substr(0, n));
          }
          model.erase(0, n);
          break;
        }
        case 8: {
          std::size_t const n = pick(0, model.size());
          q.gather(n);
          if (n > 0 && q.front()) {
            ASSERT_GE(q.front()->length(), std::min(n, q.front()->computeChainDataLength()));
          }
          break;
        }
        case 9: {
          if (pick(0, 20) == 0) {
            q.clearAndTryReuseLargestBuffer();
            model.clear();
          }
          break;
        }
        case 10: {
          IOBufQueue other(IOBufQueue::cacheChainLength());
          std::string s = randomBytes(pick(0, 5000));
          other.append(s);
          q.append(other, pick(0, 1), pick(0, 1));
          model += s;
          EXPECT_EQ(other.front(), nullptr);
          break;
        }
        case 11: {
          auto [p, n] = q.preallocate(pick(1, 100), pick(100, 5000));
          std::size_t const used = pick(0, n);
          std::string s = randomBytes(used);
          std::memcpy(p, s.data(), used);
          q.postallocate(used);
          model += s;
          break;
        }
        case 12: {
          if (q.front() == nullptr) {
            break;
          }
          std::size_t const pos = pick(0, model.size());
          Cursor c(q.front());
          c.skip(pos);
          std::size_t const want = pick(0, 16);
          char out[16];
          if (pos + want <= model.size()) {
            c.pull(out, want);
            ASSERT_EQ(std::string(out, want), model.substr(pos, want));
          } else {
            ASSERT_THROW(c.pull(out, want), std::out_of_range);
          }
          break;
        }
        case 13: {
          if (q.front() == nullptr) {
            break;
          }
          auto copy = q.front()->clone();
          copy->unshare();
          copy->coalesce();
          ASSERT_EQ(std::string(reinterpret_cast<char const*>(copy->data()), copy->length()),
                    model);
          ASSERT_EQ(zelko::IOBufCompare::impl(*copy, *q.front()), 0);
          break;
        }
        case 14: {
          if (pick(0, 10) == 0) {
            app = std::make_unique<QueueAppender>(&q, pick(1, 200), 4096);
          }
          break;
        }
        case 15: {
          std::size_t const hr = q.headroom().second;
          std::size_t const n = pick(0, 8);
          std::string s = randomBytes(n);
          try {
            q.prepend(s.data(), n);
            model.insert(0, s);
          } catch (std::overflow_error const&) {
            ASSERT_TRUE(hr < n || q.front() == nullptr || q.front()->isSharedOne());
          }
          break;
        }
      }
      ASSERT_EQ(q.chainLength(), model.size());
      std::string flat;
      q.appendToString(flat);
      ASSERT_EQ(flat, model);
    }
    IOBufQueue moved(std::move(q));
    ASSERT_EQ(moved.front() ? flatten(*moved.front()) : std::string(), model);
  }
}

} // namespace
