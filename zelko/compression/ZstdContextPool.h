// The process-wide pools of zstd compression and decompression contexts.
//   auto cctx = zelko::compression::contexts::getZSTD_CCtx();   // back to the pool on release
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelko/compression/CompressionContextPool.h>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace zelko::compression::contexts {

struct ZSTD_CCtx_Creator {
  ZSTD_CCtx_s* operator()() const noexcept;
};
struct ZSTD_DCtx_Creator {
  ZSTD_DCtx_s* operator()() const noexcept;
};
struct ZSTD_CCtx_Deleter {
  void operator()(ZSTD_CCtx_s* ctx) const noexcept;
};
struct ZSTD_DCtx_Deleter {
  void operator()(ZSTD_DCtx_s* ctx) const noexcept;
};
// Resets the stream state and the parameters.
struct ZSTD_CCtx_Resetter {
  void operator()(ZSTD_CCtx_s* ctx) const noexcept;
};
struct ZSTD_DCtx_Resetter {
  void operator()(ZSTD_DCtx_s* ctx) const noexcept;
};
struct ZSTD_CCtx_Sizeof {
  std::size_t operator()(ZSTD_CCtx_s const* ctx) const noexcept;
};
struct ZSTD_DCtx_Sizeof {
  std::size_t operator()(ZSTD_DCtx_s const* ctx) const noexcept;
};
// Adjusts the stripes of its pool from the stripe-multiplier flag.
struct ZSTD_CCtx_Pool_Callback {
  CompressionCoreLocalContextPoolBase* pool{nullptr};
  void operator()() const;
};
struct ZSTD_DCtx_Pool_Callback {
  CompressionCoreLocalContextPoolBase* pool{nullptr};
  void operator()() const;
};

using ZSTD_CCtx_Pool = CompressionCoreLocalContextPool<
    ZSTD_CCtx_s, ZSTD_CCtx_Creator, ZSTD_CCtx_Deleter, ZSTD_CCtx_Resetter, ZSTD_CCtx_Sizeof,
    ZSTD_CCtx_Pool_Callback>;
using ZSTD_DCtx_Pool = CompressionCoreLocalContextPool<
    ZSTD_DCtx_s, ZSTD_DCtx_Creator, ZSTD_DCtx_Deleter, ZSTD_DCtx_Resetter, ZSTD_DCtx_Sizeof,
    ZSTD_DCtx_Pool_Callback>;

ZSTD_CCtx_Pool::Ref getZSTD_CCtx();
ZSTD_DCtx_Pool::Ref getZSTD_DCtx();
ZSTD_CCtx_Pool::Ref getNULL_ZSTD_CCtx();
ZSTD_DCtx_Pool::Ref getNULL_ZSTD_DCtx();
ZSTD_CCtx_Pool& zstd_cctx_pool();
ZSTD_DCtx_Pool& zstd_dctx_pool();
std::uint64_t get_zstd_cctx_created_count();
std::uint64_t get_zstd_dctx_created_count();

} // namespace zelko::compression::contexts
