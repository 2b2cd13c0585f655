#include <zelko/debugging/symbolizer/Symbolizer.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/Demangle.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/StackTrace.h>
#include <zelko/debugging/symbolizer/StackTracePrinter.h>
#include <zelko/debugging/symbolizer/SymbolCache.h>
#include <zelko/debugging/symbolizer/SymbolizePrinter.h>
#include <zelko/tracing/AsyncStack.h>

using namespace zelko;
using namespace zelko::symbolizer;

namespace {

std::string nameOf(const SymbolizedFrame& f) {
  return f.name == nullptr ? std::string() : demangle(f.name).toStdString();
}

__attribute__((noinline)) ssize_t captureSafe(uintptr_t* out, size_t n) {
  ssize_t r = getStackTraceSafe(out, n);
  asm volatile("" ::: "memory");
  return r;
}

__attribute__((noinline)) ssize_t captureHeap(uintptr_t* out, size_t n) {
  ssize_t r = getStackTraceHeap(out, n);
  asm volatile("" ::: "memory");
  return r;
}

__attribute__((noinline)) ssize_t deep(int depth, uintptr_t* out, size_t n) {
  ssize_t r = depth == 0 ? captureSafe(out, n) : deep(depth - 1, out, n);
  asm volatile("" ::: "memory");
  return r;
}

TEST(StackTrace, CapturesNameTheCallers) {
  uintptr_t addrs[100];
  ssize_t n = captureSafe(addrs, 100);
  ASSERT_GT(n, 3);
  Symbolizer s(nullptr, LocationInfoMode::THOROUGH);
  std::vector<SymbolizedFrame> frames(static_cast<size_t>(n));
  ASSERT_EQ(s.symbolize(Range<const uintptr_t*>(addrs, static_cast<size_t>(n)),
                        Range<SymbolizedFrame*>(frames.data(), frames.size())),
            static_cast<size_t>(n));
  EXPECT_EQ(nameOf(frames[0]), "zelko::symbolizer::getStackTraceSafe(unsigned long*, unsigned long)");
  EXPECT_NE(nameOf(frames[1]).find("captureSafe"), std::string::npos);
  EXPECT_TRUE(frames[1].location.hasLine);
  EXPECT_NE(frames[1].location.file.toString().find("SymbolizerTest.cpp"), std::string::npos);
}

TEST(StackTrace, CapacitiesAtTheEnds) {
  uintptr_t addrs[200];
  uintptr_t sentinel = 0xdeadbeef;
  std::fill(std::begin(addrs), std::end(addrs), sentinel);
  EXPECT_EQ(captureSafe(addrs, 0), 0);
  EXPECT_EQ(captureHeap(addrs, 0), 0);
  EXPECT_EQ(addrs[0], sentinel);
  EXPECT_EQ(captureSafe(addrs, 1), 1);
  EXPECT_NE(addrs[0], sentinel);
  EXPECT_EQ(addrs[1], sentinel);
  // A stack deeper than the capacity fills it exactly.
  EXPECT_EQ(deep(60, addrs, 50), 50);
  EXPECT_EQ(addrs[50], sentinel);
  ssize_t full = deep(10, addrs, 200);
  ASSERT_GT(full, 12);
  uintptr_t heapAddrs[200];
  ssize_t heap = captureHeap(heapAddrs, 200);
  EXPECT_GT(heap, 2);
  EXPECT_EQ(getStackTrace(addrs, 5), 5);
  // No asynchronous root on this thread.
  addrs[0] = sentinel;
  EXPECT_EQ(getAsyncStackTraceSafe(addrs, 100), 0);
  EXPECT_EQ(addrs[0], sentinel);
}

TEST(StackTrace, AsyncTraceFollowsTheFrameChainOfItsRoot) {
  AsyncStackFrame inner, outer;
  inner.callerFrame = &outer;
  inner.codeAddress = reinterpret_cast<void*>(0x1111);
  outer.codeAddress = reinterpret_cast<void*>(0x2222);
  AsyncStackRoot root;
  root.activeFrame = &inner;
  AsyncStackRoot* previous = exchangeCurrentAsyncStackRoot(&root);
  uintptr_t addrs[100] = {};
  ssize_t n = getAsyncStackTraceSafe(addrs, 100);
  uintptr_t one[1] = {};
  ssize_t m = getAsyncStackTraceSafe(one, 1);
  ssize_t none = getAsyncStackTraceSafe(one, 0);
  auto printer = std::make_unique<StringSymbolizePrinter>(0);
  auto* text = printer.get();
  FastStackTracePrinter fast(std::move(printer));  // owns the text
  fast.printStackTrace(false);
  exchangeCurrentAsyncStackRoot(previous);
  EXPECT_NE(text->str().find("\n*** Check failure async stack trace: ***\n*** First async stack root: 0x"),
            std::string::npos)
      << text->str();
  EXPECT_NE(text->str().find("*** First async stack frame pointer: 0x"), std::string::npos);
  EXPECT_NE(text->str().find(", return address: 0x1111, async stack trace: ***\n"), std::string::npos);
  ASSERT_GE(n, 3);
  EXPECT_EQ(addrs[n - 2], 0x1111u);
  EXPECT_EQ(addrs[n - 1], 0x2222u);
  EXPECT_EQ(m, 1);
  EXPECT_NE(one[0], 0u);  // the routine's own return address
  EXPECT_EQ(none, 0);
}

TEST(Symbolizer, RangesAndPreFilledFrames) {
  Symbolizer s(nullptr, LocationInfoMode::QUICK);
  uintptr_t addrs[2] = {reinterpret_cast<uintptr_t>(&captureSafe) + 1, 8};
  SymbolizedFrame one[1];
  EXPECT_EQ(s.symbolize(Range<const uintptr_t*>(addrs, size_t(2)), Range<SymbolizedFrame*>(one, size_t(1))), 0u);
  EXPECT_FALSE(one[0].found);
  EXPECT_EQ(one[0].addr, 0u);
  EXPECT_EQ(s.symbolize(Range<const uintptr_t*>(addrs, size_t(0)), Range<SymbolizedFrame*>(one, size_t(1))), 0u);

  SymbolizedFrame frames[2];
  frames[1].found = true;
  frames[1].addr = 1234;
  ASSERT_EQ(s.symbolize(Range<const uintptr_t*>(addrs, size_t(2)), Range<SymbolizedFrame*>(frames, size_t(2))), 2u);
  EXPECT_TRUE(frames[0].found);
  EXPECT_NE(nameOf(frames[0]).find("captureSafe"), std::string::npos);
  EXPECT_EQ(frames[1].addr, 1234u);  // kept as it was

  // An address in data, not code, and one below every load bias.
  static int dataWord = 0;
  uintptr_t others[2] = {reinterpret_cast<uintptr_t>(&dataWord), 8};
  SymbolizedFrame f2[2];
  ASSERT_EQ(s.symbolize(Range<const uintptr_t*>(others, size_t(2)), Range<SymbolizedFrame*>(f2, size_t(2))), 2u);
  EXPECT_FALSE(f2[0].found);
  EXPECT_EQ(f2[0].addr, others[0]);
  EXPECT_FALSE(f2[1].found);
}

struct CountingCache : SymbolCacheBase {
  std::unique_ptr<SymbolCacheBase> inner = makeLruSymbolCache(100);
  int hits = 0;
  int sets = 0;
  bool find(uintptr_t a, SymbolizedFrames& f) override {
    bool h = inner->find(a, f);
    hits += h;
    return h;
  }
  void set(uintptr_t a, SymbolizedFrames&& f) override {
    ++sets;
    inner->set(a, std::move(f));
  }
};

TEST(Symbolizer, SymbolCacheSparesTheSecondLookup) {
  CountingCache cache;
  Symbolizer s(nullptr, LocationInfoMode::THOROUGH, cache);
  uintptr_t addrs[1] = {reinterpret_cast<uintptr_t>(&captureSafe) + 1};
  SymbolizedFrame a[1], b[1];
  s.symbolize(Range<const uintptr_t*>(addrs, size_t(1)), Range<SymbolizedFrame*>(a, size_t(1)));
  s.symbolize(Range<const uintptr_t*>(addrs, size_t(1)), Range<SymbolizedFrame*>(b, size_t(1)));
  EXPECT_EQ(cache.sets, 1);
  EXPECT_EQ(cache.hits, 1);
  EXPECT_EQ(nameOf(a[0]), nameOf(b[0]));
  EXPECT_EQ(a[0].location.line, b[0].location.line);
  EXPECT_EQ(a[0].addr, b[0].addr);
}

TEST(SymbolCache, LruAndNullBehaviour) {
  auto lru = makeLruSymbolCache(1);
  SymbolizedFrames f(1);
  f[0].addr = 1;
  lru->set(10, SymbolizedFrames(f));
  f[0].addr = 2;
  lru->set(20, SymbolizedFrames(f));
  SymbolizedFrames out;
  EXPECT_FALSE(lru->find(10, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(lru->find(20, out));
  EXPECT_EQ(out[0].addr, 2u);
  auto null = makeNullSymbolCache();
  null->set(20, SymbolizedFrames(f));
  EXPECT_FALSE(null->find(20, out));
  EXPECT_EQ(&getSharedSymbolCache(LocationInfoMode::QUICK),
            &getSharedSymbolCache(LocationInfoMode::QUICK));
  EXPECT_NE(&getSharedSymbolCache(LocationInfoMode::QUICK),
            &getSharedSymbolCache(LocationInfoMode::THOROUGH));
}

TEST(StackTraceStr, SkipsAndNamesTheCaller) {
  std::string s = getStackTraceStr(true, 0);
  EXPECT_NE(s.find("StackTraceStr_SkipsAndNamesTheCaller_Test::TestBody"), std::string::npos) << s;
  EXPECT_EQ(getStackTraceStr(false, 1000), "");
  EXPECT_TRUE(getSuspendedStackTraces().empty());
  EXPECT_EQ(getAsyncStackTraceStr(), "");
}

TEST(StackTraceStr, ConcurrentCallersShareTheCaches) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string s = getStackTraceStr(i % 2 == 0, 0);
        good += s.find("getStackTraceStr") != std::string::npos;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 160);
}

TEST(StackTracePrinter, TwoStepPrintsTheSameSnapshotTwice) {
  auto printer = std::make_unique<StringSymbolizePrinter>(0);
  auto* raw = printer.get();
  TwoStepFastStackTracePrinter p(std::move(printer));
  p.printStackTrace(true);
  std::string first = raw->str();
  p.printStackTrace(true);
  std::string both = raw->str();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(both, first + first);
  EXPECT_NE(first.find("TwoStepPrintsTheSameSnapshotTwice"), std::string::npos);
}

TEST(StackTracePrinter, UnsymbolizedPrintsEveryAddress) {
  auto printer = std::make_unique<StringSymbolizePrinter>(0);
  auto* raw = printer.get();
  FastStackTracePrinter p(std::move(printer));
  p.printStackTrace(false);
  EXPECT_EQ(raw->str().rfind("(safe mode, symbolizer not available)\n    @ ", 0), 0u);
}

} // namespace
