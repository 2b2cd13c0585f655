// Each codec through the codec interface beside the same library called
// directly on the same 1 MiB input, at matching levels; and zstd with
// pooled contexts beside a fresh context per call, on 15 threads.
#define ZSTD_STATIC_LINKING_ONLY
#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include <zelko/compression/Compression.h>
#include <zelko/compression/ZstdContextPool.h>
#include <zelko/io/IOBuf.h>

namespace {

using zelko::IOBuf;
using zelko::compression::CodecType;

std::string const& input() {
  static std::string const s = [] {
    static char const* const words[] = {"glasses ", "frame ", "sensor ", "stream ",
                                        "pairing ", "record ", "lens ", "calibration "};
    std::mt19937 rng(1);
    std::string out;
    while (out.size() < (1u << 20)) {
      if (rng() % 8 == 0) {
        out.push_back(static_cast<char>(rng()));
      } else {
        out += words[rng() % 8];
      }
    }
    out.resize(1u << 20);
    return out;
  }();
  return s;
}

// A library called directly: compress into `out` (returns size), and back.
struct Anchor {
  std::function<std::size_t(std::string const&, std::string&)> compress;
  std::function<void(std::string const&, std::string&)> uncompress;
};

Anchor anchorFor(CodecType t) {
  switch (t) {
    case CodecType::LZ4:
      return {[](std::string const& in, std::string& out) {
                out.resize(LZ4_compressBound(int(in.size())));
                return std::size_t(LZ4_compress_default(in.data(), out.data(), int(in.size()),
                                                        int(out.size())));
              },
              [](std::string const& in, std::string& out) {
                LZ4_decompress_safe(in.data(), out.data(), int(in.size()), int(out.size()));
              }};
    case CodecType::SNAPPY:
      return {[](std::string const& in, std::string& out) {
                out.resize(snappy::MaxCompressedLength(in.size()));
                std::size_t n = 0;
                snappy::RawCompress(in.data(), in.size(), out.data(), &n);
                return n;
              },
              [](std::string const& in, std::string& out) {
                snappy::RawUncompress(in.data(), in.size(), out.data());
              }};
    case CodecType::LZ4_FRAME:
      return {[](std::string const& in, std::string& out) {
                LZ4F_preferences_t p;
                std::memset(&p, 0, sizeof p);
                p.frameInfo.contentSize = in.size();
                out.resize(LZ4F_compressFrameBound(in.size(), &p));
                return LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &p);
              },
              [](std::string const& in, std::string& out) {
                LZ4F_dctx* d;
                LZ4F_createDecompressionContext(&d, LZ4F_VERSION);
                std::size_t dst = out.size();
                std::size_t src = in.size();
                LZ4F_decompress(d, out.data(), &dst, in.data(), &src, nullptr);
                LZ4F_freeDecompressionContext(d);
              }};
    case CodecType::ZLIB:
      return {[](std::string const& in, std::string& out) {
                uLongf n = compressBound(in.size());
                out.resize(n);
                compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                          reinterpret_cast<Bytef const*>(in.data()), in.size(), 6);
                return std::size_t(n);
              },
              [](std::string const& in, std::string& out) {
                uLongf n = out.size();
                ::uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                             reinterpret_cast<Bytef const*>(in.data()), in.size());
              }};
    case CodecType::BZIP2:
      return {[](std::string const& in, std::string& out) {
                unsigned n = unsigned(in.size() + in.size() / 100 + 600);
                out.resize(n);
                BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()),
                                         unsigned(in.size()), 9, 0, 0);
                return std::size_t(n);
              },
              [](std::string const& in, std::string& out) {
                unsigned n = unsigned(out.size());
                BZ2_bzBuffToBuffDecompress(out.data(), &n, const_cast<char*>(in.data()),
                                           unsigned(in.size()), 0, 0);
              }};
    case CodecType::LZMA2:
      return {[](std::string const& in, std::string& out) {
                out.resize(lzma_stream_buffer_bound(in.size()));
                std::size_t pos = 0;
                lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, nullptr,
                                        reinterpret_cast<std::uint8_t const*>(in.data()),
                                        in.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                        &pos, out.size());
                return pos;
              },
              [](std::string const& in, std::string& out) {
                std::uint64_t limit = UINT64_MAX;
                std::size_t inPos = 0;
                std::size_t outPos = 0;
                lzma_ret const rc = lzma_stream_buffer_decode(&limit, 0, nullptr,
                                          reinterpret_cast<std::uint8_t const*>(in.data()),
                                          &inPos, in.size(),
                                          reinterpret_cast<std::uint8_t*>(out.data()), &outPos,
                                          out.size());
                benchmark::DoNotOptimize(rc);
              }};
    case CodecType::ZSTD:
    default:
      return {[](std::string const& in, std::string& out) {
                static thread_local ZSTD_CCtx* c = ZSTD_createCCtx();
                out.resize(ZSTD_compressBound(in.size()));
                ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
                return ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
              },
              [](std::string const& in, std::string& out) {
                static thread_local ZSTD_DCtx* d = ZSTD_createDCtx();
                ZSTD_decompressDCtx(d, out.data(), out.size(), in.data(), in.size());
              }};
  }
}

struct Entry {
  CodecType type;
  char const* name;
};
Entry const kCodecs[] = {
    {CodecType::LZ4, "Lz4"},   {CodecType::SNAPPY, "Snappy"}, {CodecType::LZ4_FRAME, "Lz4Frame"},
    {CodecType::ZLIB, "Zlib"}, {CodecType::BZIP2, "Bzip2"},   {CodecType::LZMA2, "Xz"},
    {CodecType::ZSTD, "Zstd"},
};

void oursCompress(benchmark::State& state, CodecType t) {
  auto codec = zelko::compression::getCodec(t);
  IOBuf in(IOBuf::WRAP_BUFFER, input().data(), input().size());
  for (auto _ : state) {
    auto out = codec->compress(&in);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * input().size()));
}

void anchorCompress(benchmark::State& state, CodecType t) {
  Anchor a = anchorFor(t);
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compress(input(), out));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * input().size()));
}

void oursUncompress(benchmark::State& state, CodecType t) {
  auto codec = zelko::compression::getCodec(t);
  std::string const packed = codec->compress(input());
  IOBuf in(IOBuf::WRAP_BUFFER, packed.data(), packed.size());
  std::optional<std::uint64_t> len;
  if (codec->needsUncompressedLength()) {
    len = input().size();
  }
  for (auto _ : state) {
    auto out = codec->uncompress(&in, len);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * input().size()));
}

void anchorUncompress(benchmark::State& state, CodecType t) {
  Anchor a = anchorFor(t);
  std::string packed;
  packed.resize(a.compress(input(), packed));
  std::string out(input().size(), '\0');
  for (auto _ : state) {
    a.uncompress(packed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * input().size()));
}

std::string const& chunk() {
  static std::string const s = input().substr(0, 64 << 10);
  return s;
}

void oursZstdPooled(benchmark::State& state) {
  auto codec = zelko::compression::getCodec(CodecType::ZSTD);
  IOBuf in(IOBuf::WRAP_BUFFER, chunk().data(), chunk().size());
  for (auto _ : state) {
    auto out = codec->compress(&in);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunk().size()));
}

// The same with one stripe per processor (the stripe-multiplier flag at 1).
void oursZstdPooledPerCpu(benchmark::State& state) {
  if (state.thread_index() == 0) {
    zelko::compression::contexts::zstd_cctx_pool().setSize(
        std::max(1u, std::thread::hardware_concurrency()));
  }
  oursZstdPooled(state);
  if (state.thread_index() == 0) {
    zelko::compression::contexts::zstd_cctx_pool().setSize(8);
  }
}

void anchorZstdFresh(benchmark::State& state) {
  std::string out(ZSTD_compressBound(chunk().size()), '\0');
  for (auto _ : state) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    benchmark::DoNotOptimize(
        ZSTD_compress2(c, out.data(), out.size(), chunk().data(), chunk().size()));
    ZSTD_freeCCtx(c);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * chunk().size()));
}

int const kRegistered = [] {
  for (Entry const& e : kCodecs) {
    std::string const n = e.name;
    benchmark::RegisterBenchmark(("BM_Ours/" + n + "/Compress1MiB").c_str(), oursCompress, e.type);
    benchmark::RegisterBenchmark(("BM_Anchor/" + n + "/Compress1MiB").c_str(), anchorCompress,
                                 e.type);
    benchmark::RegisterBenchmark(("BM_Ours/" + n + "/Uncompress1MiB").c_str(), oursUncompress,
                                 e.type);
    benchmark::RegisterBenchmark(("BM_Anchor/" + n + "/Uncompress1MiB").c_str(),
                                 anchorUncompress, e.type);
  }
  for (int threads : {1, 15}) {
    benchmark::RegisterBenchmark("BM_Ours/ZstdPooledContexts/Compress64KiB", oursZstdPooled)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_Anchor/ZstdFreshContexts/Compress64KiB", anchorZstdFresh)
        ->Threads(threads)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Ours/ZstdPooledContextsStripePerCpu/Compress64KiB",
                               oursZstdPooledPerCpu)
      ->Threads(15)
      ->UseRealTime();
  return 0;
}();

} // namespace
