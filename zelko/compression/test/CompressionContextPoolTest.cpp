#include <zelko/compression/CompressionContextPool.h>
#include <zelko/compression/ZstdContextPool.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <zelko/compression/Compression.h>

DECLARE_double(zelko_zstd_cctx_pool_stripes_cpu_multiplier);

namespace {

using zelko::compression::CompressionCoreLocalContextPool;

struct Ctx {
  std::atomic<bool> inUse{false};
  int dirty{0};
};

std::atomic<int> gLive{0};

struct Creator {
  Ctx* operator()() const {
    ++gLive;
    return new Ctx();
  }
};
struct Deleter {
  void operator()(Ctx* c) const {
    --gLive;
    delete c;
  }
};
struct Resetter {
  void operator()(Ctx* c) const { c->dirty = 0; }
};
struct Sizeof {
  std::size_t operator()(Ctx const*) const { return sizeof(Ctx); }
};
struct Callback {
  std::atomic<int>* calls{nullptr};
  void operator()() const {
    if (calls != nullptr) {
      ++*calls;
    }
  }
};

using Pool = CompressionCoreLocalContextPool<Ctx, Creator, Deleter, Resetter, Sizeof, Callback>;

TEST(CompressionContextPool, ReusesAndResetsContexts) {
  {
    Pool pool(1);
    Ctx* first;
    {
      auto a = pool.get();
      first = a.get();
      a->dirty = 7;
      EXPECT_EQ(pool.sharedPool().created_count(), 1u);
    }
    auto b = pool.get();
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(b->dirty, 0);
    EXPECT_EQ(pool.sharedPool().created_count(), 1u);
  }
  EXPECT_EQ(gLive.load(), 0);
}

TEST(CompressionContextPool, OccupiedSlotPushesOlderToSharedStack) {
  Pool pool(1);
  {
    auto a = pool.get();
    auto b = pool.get();
    EXPECT_EQ(pool.sharedPool().created_count(), 2u);
  }
  EXPECT_EQ(pool.sharedPool().idleCount(), 1u);  // one in the slot, one on the stack
  auto c = pool.get();
  auto d = pool.get();
  auto e = pool.get();
  EXPECT_EQ(pool.sharedPool().created_count(), 3u);
}

TEST(CompressionContextPool, SetSizeLimitsAndFlushes) {
  Pool pool(4);
  EXPECT_THROW(
      {
        try {
          pool.setSize(0);
        } catch (std::invalid_argument const& e) {
          EXPECT_STREQ(e.what(), "CompressionCoreLocalContextPool must have at least 1 stripe");
          throw;
        }
      },
      std::invalid_argument);
  { auto a = pool.get(); }
  EXPECT_EQ(pool.sharedPool().idleCount(), 0u);
  pool.setSize(4);  // unchanged: the slot keeps its context
  EXPECT_EQ(pool.sharedPool().idleCount(), 0u);
  pool.setSize(1000);
  EXPECT_EQ(pool.numStripes(), 256u);
  EXPECT_EQ(pool.sharedPool().idleCount(), 1u);
}

TEST(CompressionContextPool, CallbackRunsOnFirstTakeOfEach1024) {
  std::atomic<int> calls{0};
  Pool pool(1, {}, {}, {}, {}, Callback{&calls});
  pool.sharedPool().add(Pool::Pool::InternalRef(new Ctx(), Deleter()));
  ++gLive;
  for (int i = 0; i < 1025; ++i) {
    auto r = pool.sharedPool().get();
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(CompressionContextPool, StripeMultiplierFlagResizesZstdPool) {
  auto& pool = zelko::compression::contexts::zstd_cctx_pool();
  EXPECT_EQ(pool.numStripes(), 8u);
  FLAGS_zelko_zstd_cctx_pool_stripes_cpu_multiplier = 0.5;
  std::size_t const want = std::size_t(std::ceil(0.5 * std::max(1u, std::thread::hardware_concurrency())));
  { auto warm = zelko::compression::contexts::getZSTD_CCtx(); }
  for (int i = 0; i < 1100 && pool.numStripes() != want; ++i) {
    pool.flush_shallow();  // the next take comes from the shared stack
    auto r = zelko::compression::contexts::getZSTD_CCtx();
  }
  EXPECT_EQ(pool.numStripes(), want);
  FLAGS_zelko_zstd_cctx_pool_stripes_cpu_multiplier = 0.0;
}

// Many threads take and return contexts; no context is ever held twice.
TEST(CompressionContextPool, StressManyThreads) {
  {
    Pool pool(8);
    std::atomic<bool> stop{false};
    std::atomic<bool> doubleUse{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000 && !stop.load(std::memory_order_relaxed); ++i) {
          auto r = pool.get();
          if (r->inUse.exchange(true)) {
            doubleUse = true;
          }
          r->dirty++;
          r->inUse.store(false);
          if (i % 97 == 0) {
            pool.setSize(1 + std::size_t(i) % 16);
          }
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    EXPECT_FALSE(doubleUse.load());
  }
  EXPECT_EQ(gLive.load(), 0);
}

TEST(CompressionContextPool, ZstdCodecsShareContextsAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 15; ++t) {
    threads.emplace_back([&, t] {
      auto codec = zelko::compression::getCodec(zelko::compression::CodecType::ZSTD);
      std::string data(20000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        data[std::size_t(i) % data.size()] = static_cast<char>(i);
        if (codec->uncompress(codec->compress(data)) != data) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(zelko::compression::contexts::get_zstd_cctx_created_count(), 15u + 8u);
}

} // namespace
