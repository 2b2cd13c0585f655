#include <zelko/io/IOBuf.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <zelko/ZqString.h>

// The buffer hooks, defined here so that the test sees every sized
// allocation and release the buffers make.
namespace {
std::mutex gHookMutex;
std::map<void*, std::size_t> gLive;  // guarded by gHookMutex
std::size_t gAllocCalls = 0;         // guarded by gHookMutex
} // namespace

extern "C" void io_buf_alloc_cb(void* p, std::size_t n) noexcept {
  std::lock_guard<std::mutex> g(gHookMutex);
  gLive[p] = n;
  ++gAllocCalls;
}
extern "C" void io_buf_free_cb(void* p, std::size_t n) noexcept {
  std::lock_guard<std::mutex> g(gHookMutex);
  auto it = gLive.find(p);
  if (it != gLive.end() && it->second == n) {
    gLive.erase(it);
  } else {
    gLive[reinterpret_cast<void*>(~reinterpret_cast<std::uintptr_t>(p))] = n;  // mismatch shows up
  }
}

namespace {

using zelko::ByteRange;
using zelko::IOBuf;
using zelko::testing::chainOf;
using zelko::testing::flatten;

std::size_t liveBlocks() {
  std::lock_guard<std::mutex> g(gHookMutex);
  return gLive.size();
}

void fill(IOBuf& b, std::string_view s) {
  ASSERT_GE(b.tailroom(), s.size());
  std::memcpy(b.writableTail(), s.data(), s.size());
  b.append(s.size());
}

TEST(IOBuf, CreateChoosesLayoutBySize) {
  struct Case {
    std::size_t request;
    bool combined;
  };
  for (Case c : {Case{0, true}, Case{1, true}, Case{1024, true}, Case{1025, false},
                 Case{100000, false}}) {
    auto b = IOBuf::create(c.request);
    EXPECT_GE(b->capacity(), c.request);
    EXPECT_EQ(b->length(), 0u);
    EXPECT_EQ(b->headroom(), 0u);
    // Combined data starts right after the header and its record.
    auto const* hdr = reinterpret_cast<std::uint8_t const*>(b.get());
    bool const adjacent = b->buffer() > hdr && b->buffer() <= hdr + 128;
    EXPECT_EQ(adjacent, c.combined) << c.request;
    EXPECT_EQ(b->capacity(), IOBuf::goodSize(c.request)) << c.request;
  }
  EXPECT_EQ(IOBuf::create(0)->capacity(), 0u);
  EXPECT_EQ(liveBlocks(), 0u);
}

TEST(IOBuf, HugeSizesAreRefused) {
  std::size_t const huge = std::size_t(1) << 63;
  EXPECT_THROW(IOBuf::create(huge), std::bad_alloc);
  EXPECT_THROW(IOBuf::createCombined(huge - 1), std::bad_alloc);
  EXPECT_THROW(IOBuf(IOBuf::CREATE, huge), std::bad_alloc);
  EXPECT_THROW(IOBuf(IOBuf::COPY_BUFFER, "x", 1, huge - 1, 1), std::bad_alloc);
  // Adoption failure still releases the caller's buffer when asked to.
  static int freed = 0;
  freed = 0;
  EXPECT_THROW(
      IOBuf::takeOwnershipImpl(std::malloc(4), huge, 0, 0,
                               [](void* p, void*) { std::free(p); ++freed; }),
      std::bad_alloc);
  EXPECT_EQ(freed, 1);
}

TEST(IOBuf, CreateChainStopsAtTotalCapacity) {
  auto c = IOBuf::createChain(10000, 4096);
  std::vector<std::size_t> caps;
  for (IOBuf const* e = c.get();;) {
    caps.push_back(e->capacity());
    e = e->next();
    if (e == c.get()) {
      break;
    }
  }
  EXPECT_EQ(caps, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(c->computeChainCapacity(), 10000u);
  EXPECT_THROW(IOBuf::createChain(10, 0), std::invalid_argument);
}

TEST(IOBuf, ClonesShareBytesAndCounts) {
  auto a = IOBuf::create(64);
  fill(*a, "hello");
  {
    auto b = a->clone();
    EXPECT_EQ(a->approximateShareCountOne(), 2u);
    EXPECT_TRUE(a->isSharedOne());
    b->writableData()[0] = 'j';
    EXPECT_EQ(flatten(*a), "jello");
    IOBuf v = a->cloneOneAsValue();
    EXPECT_EQ(a->approximateShareCountOne(), 3u);
  }
  EXPECT_EQ(a->approximateShareCountOne(), 1u);
  EXPECT_FALSE(a->isSharedOne());
  a->markExternallyShared();
  EXPECT_TRUE(a->isSharedOne());
  a->unshareOne();
  EXPECT_FALSE(a->isSharedOne());
  EXPECT_EQ(flatten(*a), "jello");
}

TEST(IOBuf, DestroyingHeadFreesWholeChain) {
  {
    auto head = chainOf({"a", "bb", "ccc"});
    auto clone = head->clone();
    EXPECT_EQ(head->countChainElements(), 3u);
    EXPECT_EQ(clone->computeChainDataLength(), 6u);
    head.reset();
    EXPECT_EQ(flatten(*clone), "abbccc");
    EXPECT_FALSE(clone->isShared());
  }
  EXPECT_EQ(liveBlocks(), 0u);
}

TEST(IOBuf, CombinedBlockOutlivesMovedHeader) {
  auto b = IOBuf::create(100);
  fill(*b, "payload");
  IOBuf value = std::move(*b);  // the data stays in b's block
  EXPECT_EQ(b->length(), 0u);
  b.reset();
  EXPECT_EQ(flatten(value), "payload");
  auto c = value.cloneOne();
  value = IOBuf();
  EXPECT_EQ(flatten(*c), "payload");
  c.reset();
  EXPECT_EQ(liveBlocks(), 0u);
}

TEST(IOBuf, MoveTakesPlaceInChain) {
  auto head = chainOf({"a", "b", "c"});
  IOBuf* middle = head->next();
  IOBuf moved(std::move(*middle));
  EXPECT_EQ(middle->length(), 0u);
  EXPECT_FALSE(middle->isChained());
  EXPECT_EQ(head->next(), &moved);
  EXPECT_EQ(moved.next(), head->prev());
  // Unhook the value element again before its heap place is freed.
  IOBuf back(std::move(moved));
  *middle = std::move(back);
  EXPECT_EQ(flatten(*head), "abc");
}

TEST(IOBuf, TakeOwnershipReleasesThroughFreeFunction) {
  static int calls = 0;
  calls = 0;
  auto fn = [](void* p, void* user) {
    EXPECT_EQ(user, reinterpret_cast<void*>(0x42));
    std::free(p);
    ++calls;
  };
  {
    auto b = IOBuf::takeOwnershipImpl(std::malloc(16), 16, 2, 10, fn, reinterpret_cast<void*>(0x42));
    EXPECT_EQ(b->headroom(), 2u);
    EXPECT_EQ(b->length(), 10u);
    auto c = b->clone();
    b.reset();
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  {
    IOBuf v(IOBuf::TAKE_OWNERSHIP, std::malloc(8), 8, 0, 8, fn, reinterpret_cast<void*>(0x42));
    IOBuf s(IOBuf::TAKE_OWNERSHIP, IOBuf::SIZED_FREE, std::malloc(32), 32, 0, 0);
  }
  EXPECT_EQ(calls, 2);

  auto str = IOBuf::fromString(std::make_unique<std::string>(300, 'z'));
  EXPECT_EQ(flatten(*str), std::string(300, 'z'));
}

TEST(IOBuf, IovecsOfOnlyEmptyEntriesGiveOneEmptyElement) {
  static int calls = 0;
  calls = 0;
  auto fn = [](void*, void*) { ++calls; };
  char x[4] = "abc";
  iovec empties[2] = {{x, 0}, {x + 1, 0}};
  auto w = IOBuf::wrapIov(empties, 2);
  EXPECT_FALSE(w->isChained());
  EXPECT_EQ(w->length(), 0u);
  {
    auto t = IOBuf::takeOwnershipIov(empties, 2, fn);
    EXPECT_FALSE(t->isChained());
  }
  EXPECT_EQ(calls, 0);

  iovec mixed[3] = {{x, 1}, {x + 1, 0}, {x + 1, 2}};
  {
    auto t = IOBuf::takeOwnershipIov(mixed, 3, fn);
    EXPECT_EQ(t->countChainElements(), 2u);
    EXPECT_EQ(flatten(*t), "abc");
  }
  EXPECT_EQ(calls, 2);
  auto wm = IOBuf::wrapIov(mixed, 3);
  EXPECT_FALSE(wm->isManaged());
  wm->makeManaged();
  EXPECT_TRUE(wm->isManaged());
  x[0] = 'q';
  EXPECT_EQ(flatten(*wm), "abc");
}

TEST(IOBuf, UnshareCoalescesOnlySharedChains) {
  auto chain = chainOf({"ab", "cd"});
  chain->unshare();
  EXPECT_TRUE(chain->isChained());  // nothing shared: left as it was

  auto keep = chain->next()->cloneOne();
  std::size_t const head = chain->headroom();
  std::size_t const tail = chain->prev()->tailroom();
  chain->unshare();
  EXPECT_FALSE(chain->isChained());
  EXPECT_EQ(flatten(*chain), "abcd");
  EXPECT_EQ(chain->headroom(), head);
  EXPECT_GE(chain->tailroom(), tail);
  chain->writableData()[2] = 'X';
  EXPECT_EQ(flatten(*keep), "cd");
}

TEST(IOBuf, CoalesceUpToLengthMergesOnlyWhatIsNeeded) {
  struct Case {
    std::size_t max;
    std::size_t elementsAfter;
    std::size_t firstLength;
  };
  for (Case c : {Case{2, 3, 2}, Case{3, 2, 5}, Case{5, 2, 5}, Case{6, 1, 6}}) {
    auto chain = chainOf({"ab", "cde", "f"});
    chain->gather(c.max);
    EXPECT_EQ(chain->countChainElements(), c.elementsAfter) << c.max;
    EXPECT_EQ(chain->length(), c.firstLength) << c.max;
    EXPECT_EQ(flatten(*chain), "abcdef");
  }
  auto chain = chainOf({"ab", "cde", "f"});
  EXPECT_THROW(
      {
        try {
          chain->coalesceSlow(7);
        } catch (std::overflow_error const& e) {
          EXPECT_STREQ(e.what(), "attempted to coalesce more data than available");
          throw;
        }
      },
      std::overflow_error);
  EXPECT_EQ(chain->countChainElements(), 3u);
  EXPECT_EQ(flatten(*chain), "abcdef");
  EXPECT_EQ(flatten(*chain->cloneCoalesced()), "abcdef");
  ByteRange const merged = chain->coalesce();
  EXPECT_EQ(merged, ByteRange(chain->data(), 6));
  EXPECT_FALSE(chain->isChained());
}

TEST(IOBuf, CoalescedCloneSharesWhenCopyWouldNotShrink) {
  auto one = IOBuf::create(100);
  fill(*one, "abc");
  auto same = one->cloneCoalescedWithHeadroomTailroom(0, one->tailroom());
  EXPECT_EQ(same->data(), one->data());
  auto fresh = one->cloneCoalescedWithHeadroomTailroom(4, 1);
  EXPECT_NE(fresh->data(), one->data());
  EXPECT_EQ(fresh->headroom(), 4u);
  EXPECT_GE(fresh->tailroom(), 1u);
  EXPECT_EQ(flatten(*fresh), "abc");
}

TEST(IOBuf, ReserveMovesBeforeItGrows) {
  auto b = IOBuf::create(100);
  b->advance(90);
  fill(*b, "0123456789");
  std::uint8_t const* buffer = b->buffer();
  b->reserve(20, 60);  // room enough in total: only moves
  EXPECT_EQ(b->buffer(), buffer);
  EXPECT_EQ(b->headroom(), 20u);
  EXPECT_EQ(flatten(*b), "0123456789");

  b->reserve(50, 5000);
  EXPECT_GE(b->headroom(), 50u);
  EXPECT_GE(b->tailroom(), 5000u);
  EXPECT_EQ(flatten(*b), "0123456789");

  // A buffer two-thirds full grows in place; its bytes survive the move.
  auto full = IOBuf::create(3000);
  std::string text(2900, 'r');
  fill(*full, text);
  full->reserve(0, 10000);
  EXPECT_GE(full->tailroom(), 10000u);
  EXPECT_EQ(flatten(*full), text);

  auto wrapped = IOBuf::wrapBuffer("wrapped", 7);
  wrapped->reserve(8, 8);
  EXPECT_TRUE(wrapped->isManagedOne());
  EXPECT_EQ(flatten(*wrapped), "wrapped");
  b.reset();
  full.reset();
  wrapped.reset();
  EXPECT_EQ(liveBlocks(), 0u);
}

TEST(IOBuf, SplitTailGivesRoomWithoutTouchingOwner) {
  auto b = IOBuf::create(64);
  fill(*b, "owner");
  std::size_t const room = b->tailroom();
  auto tail = b->maybeSplitTail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(b->tailroom(), 0u);
  EXPECT_EQ(tail->capacity(), room);
  EXPECT_FALSE(tail->isSharedOne());
  fill(*tail, "tail");
  auto again = tail->maybeSplitTail();  // splits of splits keep one keeper
  ASSERT_TRUE(again);
  fill(*again, "x");
  b.reset();  // the keeper holds the buffer
  EXPECT_EQ(flatten(*tail), "tail");
  tail.reset();
  EXPECT_EQ(flatten(*again), "x");
  again.reset();
  EXPECT_EQ(liveBlocks(), 0u);
  auto shared = IOBuf::create(10);
  auto c = shared->clone();
  EXPECT_FALSE(shared->maybeSplitTail());
  EXPECT_EQ(liveBlocks(), 2u);  // shared's block and nothing else of ours
}

TEST(IOBuf, MoveToStringLeavesNoBuffer) {
  auto chain = chainOf({"ab", "", "cd"});
  zelko::zqstring s = chain->moveToZqString();
  EXPECT_EQ(s, "abcd");
  EXPECT_EQ(chain->buffer(), nullptr);
  EXPECT_EQ(chain->length(), 0u);
  EXPECT_FALSE(chain->isChained());
}

TEST(IOBuf, FillIovNeedsRoomForTrailingEmptyElements) {
  struct Case {
    std::vector<std::string_view> pieces;
    std::size_t slots;
    std::size_t count;
    std::size_t total;
  };
  std::vector<Case> cases = {
      {{"a", "bc"}, 2, 2, 3},
      {{"a", "bc"}, 1, 0, 0},
      {{"a", "bc", ""}, 2, 0, 0},
      {{"a", "", "bc"}, 2, 2, 3},
      {{""}, 0, 0, 0},
  };
  for (auto const& c : cases) {
    auto chain = chainOf(c.pieces);
    iovec iov[4];
    auto r = chain->fillIov(iov, c.slots);
    EXPECT_EQ(r.numIovecs, c.count);
    EXPECT_EQ(r.totalLength, c.total);
  }
  auto chain = chainOf({"a", "", "bc"});
  auto v = chain->getIov();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].iov_len, 2u);
}

TEST(IOBuf, CompareAndHashFollowContentNotSplits) {
  struct Case {
    std::unique_ptr<IOBuf> a;
    std::unique_ptr<IOBuf> b;
    int order;
  };
  std::vector<Case> cases;
  cases.push_back({chainOf({"ab"}), chainOf({"abc"}), -1});
  cases.push_back({chainOf({"a", "b"}), chainOf({"ab", "c"}), -1});
  cases.push_back({chainOf({"", "a", "", "b", ""}), chainOf({"a", "bc"}), -1});
  cases.push_back({chainOf({"abd"}), chainOf({"a", "bc"}), 1});
  cases.push_back({chainOf({"a", "bc"}), chainOf({"ab", "", "c"}), 0});
  cases.push_back({chainOf({""}), chainOf({"", ""}), 0});
  for (auto const& c : cases) {
    EXPECT_EQ(zelko::IOBufCompare::impl(*c.a, *c.b), c.order) << flatten(*c.a);
    EXPECT_EQ(zelko::IOBufCompare::impl(*c.b, *c.a), -c.order);
    if (c.order == 0) {
      EXPECT_EQ(zelko::IOBufHash()(*c.a), zelko::IOBufHash()(*c.b));
    } else {
      EXPECT_NE(zelko::IOBufHash()(*c.a), zelko::IOBufHash()(*c.b));
    }
  }
  // Long inputs cross the hash's block paths; splits must not matter.
  std::string big(5000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 + 7);
  }
  std::mt19937 rng(5);
  auto x = zelko::testing::chainWithRandomCuts(big, rng, 0, 300);
  auto y = zelko::testing::chainWithRandomCuts(big, rng, 1, 7);
  EXPECT_EQ(zelko::IOBufHash()(*x), zelko::IOBufHash()(*y));
  big[4999] ^= 1;
  auto z = zelko::testing::chainWithRandomCuts(big, rng, 1, 7);
  EXPECT_NE(zelko::IOBufHash()(*x), zelko::IOBufHash()(*z));
}

TEST(IOBuf, CopyAssignmentClonesWholeChain) {
  auto chain = chainOf({"ab", "cd"});
  IOBuf copy;
  copy = *chain;
  EXPECT_EQ(flatten(copy), "abcd");
  EXPECT_TRUE(chain->isShared());
  IOBuf copy2(copy);
  EXPECT_EQ(copy2.countChainElements(), 2u);
}

} // namespace

namespace {

// Clones of one buffer released on many threads at once: the last release
// frees the bytes exactly once (run under TSan and ASan).
TEST(IOBuf, ClonesReleasedConcurrently) {
  for (int round = 0; round < 50; ++round) {
    auto combined = zelko::IOBuf::create(100);
    auto separate = zelko::IOBuf::create(5000);
    fill(*combined, "combined");
    fill(*separate, "separate");
    std::vector<std::unique_ptr<zelko::IOBuf>> clones;
    for (int i = 0; i < 16; ++i) {
      clones.push_back(i % 2 ? combined->clone() : separate->clone());
    }
    combined.reset();
    separate.reset();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (auto& c : clones) {
      threads.emplace_back([&bad, c = std::move(c)]() mutable {
        std::string const s = zelko::testing::flatten(*c);
        if (s != "combined" && s != "separate") {
          ++bad;
        }
        c.reset();
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    EXPECT_EQ(bad.load(), 0);
  }
}

} // namespace
