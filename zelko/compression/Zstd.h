// The zstd codec with caller-made options.
//   zelko::compression::zstd::Options o(19);
//   o.set(ZSTD_c_checksumFlag, 1);      // any zstd compression parameter
//   auto codec = zelko::compression::zstd::getCodec(std::move(o));
#pragma once

#include <cstdint>
#include <memory>

#include <zelko/compression/Compression.h>

struct ZSTD_CCtx_params_s;

namespace zelko::compression::zstd {

class Options {
 public:
  // std::bad_alloc when the parameter object cannot be made;
  // std::runtime_error "ZSTD returned an error: ..." for a bad level.
  explicit Options(int level);
  Options(Options&&) noexcept = default;
  Options& operator=(Options&&) noexcept = default;

  // Sets one zstd compression parameter (a ZSTD_cParameter number); setting
  // the compression level (100) also changes level().
  void set(int parameter, unsigned value);
  // Largest window accepted when uncompressing; 0 keeps the library's limit.
  void setMaxWindowSize(std::uint64_t bytes) noexcept { maxWindowSize_ = bytes; }

  static void freeCCtxParams(ZSTD_CCtx_params_s* params) noexcept;

  ZSTD_CCtx_params_s const* params() const noexcept { return params_.get(); }
  std::uint64_t maxWindowSize() const noexcept { return maxWindowSize_; }
  int level() const noexcept { return level_; }

 private:
  struct Free {
    void operator()(ZSTD_CCtx_params_s* p) const noexcept { freeCCtxParams(p); }
  };
  std::unique_ptr<ZSTD_CCtx_params_s, Free> params_;
  std::uint64_t maxWindowSize_{0};
  int level_;
};

std::unique_ptr<Codec> getCodec(Options options);
std::unique_ptr<StreamCodec> getStreamCodec(Options options);

} // namespace zelko::compression::zstd
