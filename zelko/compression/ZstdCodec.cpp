// The zstd stream codec, its options and the process-wide context pools.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <gflags/gflags.h>

#include <zelko/compression/Zstd.h>
#include <zelko/compression/ZstdContextPool.h>
#include <zelko/compression/detail/Codecs.h>
#include <zelko/io/Cursor.h>
#include <zelko/io/IOBuf.h>
#include <zelko/memory/JemallocHugePageAllocator.h>
#include <zelko/memory/Malloc.h>

// Optional defaults of the stripe multipliers, defined by the embedding program.
double zelko_zstd_cctx_pool_stripes_cpu_multiplier_default() __attribute__((__weak__));
double zelko_zstd_dctx_pool_stripes_cpu_multiplier_default() __attribute__((__weak__));

namespace {
double cctxMultiplierDefault() {
  return zelko_zstd_cctx_pool_stripes_cpu_multiplier_default != nullptr
      ? zelko_zstd_cctx_pool_stripes_cpu_multiplier_default()
      : 0.0;
}
double dctxMultiplierDefault() {
  return zelko_zstd_dctx_pool_stripes_cpu_multiplier_default != nullptr
      ? zelko_zstd_dctx_pool_stripes_cpu_multiplier_default()
      : 0.0;
}
} // namespace

DEFINE_double(zelko_zstd_cctx_pool_stripes_cpu_multiplier, cctxMultiplierDefault(),
              "Number of stripes for compression context pool specified as a multiplier of "
              "hardware concurrency.");
DEFINE_double(zelko_zstd_dctx_pool_stripes_cpu_multiplier, dctxMultiplierDefault(),
              "Number of stripes for decompression context pool specified as a multiplier of "
              "hardware concurrency.");

namespace zelko::compression {

namespace {

std::size_t zstdCheck(std::size_t rc) {
  if (ZSTD_isError(rc)) {
    throw std::runtime_error(std::string("ZSTD returned an error: ") + ZSTD_getErrorName(rc));
  }
  return rc;
}

// Large contexts may live on huge pages when the process runs on jemalloc.
void* zstdAlloc(void*, std::size_t size) {
  return size > 65535 ? JemallocHugePageAllocator::allocate(size) : std::malloc(size);
}
void zstdFree(void*, void* address) {
  if (address == nullptr) {
    return;
  }
  if (JemallocHugePageAllocator::addressInArena(address)) {
    JemallocHugePageAllocator::deallocate(address);
  } else {
    std::free(address);
  }
}

bool useCustomAllocator() {
  static bool const v = usingJEMalloc();
  return v;
}

ZSTD_customMem customMem() {
  return ZSTD_customMem{zstdAlloc, zstdFree, nullptr};
}

std::size_t usableProcessors() {
  static std::size_t const n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

void adjustStripes(CompressionCoreLocalContextPoolBase* pool, double multiplier) {
  if (pool == nullptr || !(multiplier > 0)) {
    return;
  }
  double const want = std::ceil(multiplier * double(usableProcessors()));
  pool->setSize(std::size_t(std::min(want, 256.0)));
}

} // namespace

// ---- context pools ---------------------------------------------------------

namespace contexts {

ZSTD_CCtx_s* ZSTD_CCtx_Creator::operator()() const noexcept {
  return useCustomAllocator() ? ZSTD_createCCtx_advanced(customMem()) : ZSTD_createCCtx();
}
ZSTD_DCtx_s* ZSTD_DCtx_Creator::operator()() const noexcept {
  return useCustomAllocator() ? ZSTD_createDCtx_advanced(customMem()) : ZSTD_createDCtx();
}
void ZSTD_CCtx_Deleter::operator()(ZSTD_CCtx_s* ctx) const noexcept {
  ZSTD_freeCCtx(ctx);
}
void ZSTD_DCtx_Deleter::operator()(ZSTD_DCtx_s* ctx) const noexcept {
  ZSTD_freeDCtx(ctx);
}
void ZSTD_CCtx_Resetter::operator()(ZSTD_CCtx_s* ctx) const noexcept {
  ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
}
void ZSTD_DCtx_Resetter::operator()(ZSTD_DCtx_s* ctx) const noexcept {
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_and_parameters);
}
std::size_t ZSTD_CCtx_Sizeof::operator()(ZSTD_CCtx_s const* ctx) const noexcept {
  return ZSTD_sizeof_CCtx(ctx);
}
std::size_t ZSTD_DCtx_Sizeof::operator()(ZSTD_DCtx_s const* ctx) const noexcept {
  return ZSTD_sizeof_DCtx(ctx);
}
void ZSTD_CCtx_Pool_Callback::operator()() const {
  adjustStripes(pool, FLAGS_zelko_zstd_cctx_pool_stripes_cpu_multiplier);
}
void ZSTD_DCtx_Pool_Callback::operator()() const {
  adjustStripes(pool, FLAGS_zelko_zstd_dctx_pool_stripes_cpu_multiplier);
}

ZSTD_CCtx_Pool& zstd_cctx_pool() {
  static ZSTD_CCtx_Pool pool(8, {}, {}, {}, {}, ZSTD_CCtx_Pool_Callback{&pool});
  return pool;
}
ZSTD_DCtx_Pool& zstd_dctx_pool() {
  static ZSTD_DCtx_Pool pool(8, {}, {}, {}, {}, ZSTD_DCtx_Pool_Callback{&pool});
  return pool;
}
ZSTD_CCtx_Pool::Ref getZSTD_CCtx() {
  return zstd_cctx_pool().get();
}
ZSTD_DCtx_Pool::Ref getZSTD_DCtx() {
  return zstd_dctx_pool().get();
}
ZSTD_CCtx_Pool::Ref getNULL_ZSTD_CCtx() {
  return zstd_cctx_pool().getNull();
}
ZSTD_DCtx_Pool::Ref getNULL_ZSTD_DCtx() {
  return zstd_dctx_pool().getNull();
}
std::uint64_t get_zstd_cctx_created_count() {
  return zstd_cctx_pool().sharedPool().created_count();
}
std::uint64_t get_zstd_dctx_created_count() {
  return zstd_dctx_pool().sharedPool().created_count();
}

// Both singletons exist before the program's code runs.
[[maybe_unused]] static bool const kPoolsReady = (zstd_cctx_pool(), zstd_dctx_pool(), true);

} // namespace contexts

// ---- options ---------------------------------------------------------------

namespace zstd {

Options::Options(int level) : params_(ZSTD_createCCtxParams()), level_(level) {
  if (!params_) {
    throw std::bad_alloc();
  }
  zstdCheck(ZSTD_CCtxParams_init(params_.get(), level));
}

void Options::set(int parameter, unsigned value) {
  zstdCheck(ZSTD_CCtxParams_setParameter(
      params_.get(), static_cast<ZSTD_cParameter>(parameter), static_cast<int>(value)));
  if (parameter == ZSTD_c_compressionLevel) {
    level_ = static_cast<int>(value);
  }
}

void Options::freeCCtxParams(ZSTD_CCtx_params_s* params) noexcept {
  ZSTD_freeCCtxParams(params);
}

} // namespace zstd

// ---- codec -----------------------------------------------------------------

namespace {

class ZSTDStreamCodec final : public StreamCodec {
 public:
  explicit ZSTDStreamCodec(zstd::Options options)
      : StreamCodec(options.level() <= 0 ? CodecType::ZSTD_FAST_LEVELS : CodecType::ZSTD),
        options_(std::move(options)) {}

  std::vector<std::string> validPrefixes() const override {
    return {std::string("\x28\xB5\x2F\xFD", 4)};
  }
  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t>) const override {
    return detail::startsWith(data, StringPiece("\x28\xB5\x2F\xFD", 4));
  }

 private:
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return ZSTD_compressBound(n);
  }

  std::optional<std::uint64_t> doGetUncompressedLength(
      IOBuf const* data, std::optional<std::uint64_t> len) const override {
    unsigned long long const size = ZSTD_getFrameContentSize(data->data(), data->length());
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
      if (len && *len != size) {
        throw std::runtime_error("ZSTD: invalid uncompressed length");
      }
      return size;
    }
    return len;
  }

  void doResetStream() override {
    cctx_.reset();
    dctx_.reset();
  }

  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (!cctx_) {
      cctx_ = contexts::getZSTD_CCtx();
      zstdCheck(ZSTD_CCtx_setParametersUsingCCtxParams(cctx_.get(), options_.params()));
      auto const len = uncompressedLength();
      zstdCheck(ZSTD_CCtx_setPledgedSrcSize(cctx_.get(), len ? *len : ZSTD_CONTENTSIZE_UNKNOWN));
    }
    ZSTD_EndDirective directive;
    switch (flushOp) {
      case FlushOp::NONE:
        directive = ZSTD_e_continue;
        break;
      case FlushOp::FLUSH:
        directive = ZSTD_e_flush;
        break;
      case FlushOp::END:
        directive = ZSTD_e_end;
        break;
      default:
        throw std::invalid_argument("ZSTDStreamCodec: Invalid flush");
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t const rc = ZSTD_compressStream2(cctx_.get(), &out, &in, directive);
    input.advance(in.pos);
    output.advance(out.pos);
    zstdCheck(rc);
    switch (flushOp) {
      case FlushOp::NONE:
        return false;
      case FlushOp::FLUSH:
        return rc == 0;
      case FlushOp::END:
        if (rc == 0) {
          doResetStream();
          return true;
        }
        return false;
    }
    return false;
  }

  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp) override {
    if (!dctx_) {
      dctx_ = contexts::getZSTD_DCtx();
      if (options_.maxWindowSize() != 0) {
        zstdCheck(ZSTD_DCtx_setMaxWindowSize(dctx_.get(), options_.maxWindowSize()));
      }
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t const rc = ZSTD_decompressStream(dctx_.get(), &out, &in);
    input.advance(in.pos);
    output.advance(out.pos);
    zstdCheck(rc);
    if (rc == 0) {
      doResetStream();
      return true;
    }
    return false;
  }

  zstd::Options options_;
  contexts::ZSTD_CCtx_Pool::Ref cctx_{contexts::getNULL_ZSTD_CCtx()};
  contexts::ZSTD_DCtx_Pool::Ref dctx_{contexts::getNULL_ZSTD_DCtx()};
};

int zstdFastLevel(int level) {
  switch (level) {
    case COMPRESSION_LEVEL_BEST:
    case COMPRESSION_LEVEL_DEFAULT:
      return -1;
    case COMPRESSION_LEVEL_FASTEST:
      return -5;
    default:
      if (level < 1) {
        throw std::invalid_argument("ZSTD: invalid level: " + std::to_string(level));
      }
      return -level;
  }
}

} // namespace

int zstdConvertLevel(int level) {
  switch (level) {
    case COMPRESSION_LEVEL_BEST:
      return 19;
    case COMPRESSION_LEVEL_DEFAULT:
    case COMPRESSION_LEVEL_FASTEST:
      return 1;
    default:
      if (level < 1 || level > ZSTD_maxCLevel()) {
        throw std::invalid_argument("ZSTD: invalid level: " + std::to_string(level));
      }
      return level;
  }
}

namespace zstd {

std::unique_ptr<Codec> getCodec(Options options) {
  return std::make_unique<ZSTDStreamCodec>(std::move(options));
}

std::unique_ptr<StreamCodec> getStreamCodec(Options options) {
  return std::make_unique<ZSTDStreamCodec>(std::move(options));
}

} // namespace zstd

namespace detail {

std::unique_ptr<StreamCodec> makeZstdStreamCodec(int level, CodecType type) {
  int const zl = type == CodecType::ZSTD_FAST_LEVELS ? zstdFastLevel(level) : zstdConvertLevel(level);
  return zstd::getStreamCodec(zstd::Options(zl));
}

} // namespace detail

} // namespace zelko::compression
