// The zlib/gzip/deflate, bzip2 and xz stream codecs.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <zelko/Varint.h>
#include <zelko/compression/Zlib.h>
#include <zelko/compression/detail/Codecs.h>
#include <zelko/io/IOBuf.h>

namespace zelko::compression {

namespace {

using FlushOp = StreamCodec::FlushOp;

constexpr std::size_t kSlice = 4 * 1024 * 1024;

// zlib and bzip2 count bytes in 32 bits: feed them slices of at most 4 MiB.
template <class Step>
bool sliced(ByteRange& input, MutableByteRange& output, FlushOp flushOp, Step&& step) {
  for (;;) {
    std::size_t const inLen = std::min(input.size(), kSlice);
    std::size_t const outLen = std::min(output.size(), kSlice);
    ByteRange in(input.data(), inLen);
    MutableByteRange out(output.data(), outLen);
    FlushOp const op = input.size() <= kSlice ? flushOp : FlushOp::NONE;
    bool const done = step(in, out, op, input.size() - inLen);
    std::size_t const consumed = inLen - in.size();
    std::size_t const produced = outLen - out.size();
    input.advance(consumed);
    output.advance(produced);
    if (done || input.empty() || output.empty()) {
      return done;
    }
    if (consumed == 0 && produced == 0) {
      return false;
    }
  }
}

// Maps the registry's level constants; other levels must lie in [lo, hi].
int mapLevel(int level, int fastest, int dflt, int best, int lo, int hi, char const* message) {
  switch (level) {
    case COMPRESSION_LEVEL_FASTEST:
      return fastest;
    case COMPRESSION_LEVEL_DEFAULT:
      return dflt;
    case COMPRESSION_LEVEL_BEST:
      return best;
    default:
      if (level < lo || level > hi) {
        throw std::invalid_argument(message + std::to_string(level));
      }
      return level;
  }
}

// ---- zlib ------------------------------------------------------------------

int zlibLevel(int level) {
  return mapLevel(level, 1, 6, 9, 0, 9, "ZlibStreamCodec: invalid level: ");
}

CodecType zlibType(zlib::Options const& o) {
  if (o.windowSize == 15 && o.format == zlib::Options::Format::ZLIB) {
    return CodecType::ZLIB;
  }
  if (o.windowSize == 15 && o.format == zlib::Options::Format::GZIP) {
    return CodecType::GZIP;
  }
  return CodecType::USER_CODEC;
}

class ZlibStreamCodec final : public StreamCodec {
 public:
  ZlibStreamCodec(zlib::Options options, int level)
      : StreamCodec(zlibType(options)), options_(options) {
    level_ = zlibLevel(level);
    if (options.windowSize < 9 || options.windowSize > 15) {
      throw std::invalid_argument(
          "ZlibStreamCodec: invalid windowSize option: " + std::to_string(options.windowSize));
    }
    if (options.memLevel < 1 || options.memLevel > 9) {
      throw std::invalid_argument(
          "ZlibStreamCodec: invalid memLevel option: " + std::to_string(options.memLevel));
    }
    if (options.strategy < 0 || options.strategy > 4) {
      throw std::invalid_argument(
          "ZlibStreamCodec: invalid strategy: " + std::to_string(options.strategy));
    }
  }
  ~ZlibStreamCodec() override {
    if (deflate_) {
      deflateEnd(&*deflate_);
    }
    if (inflate_) {
      inflateEnd(&*inflate_);
    }
  }

  std::vector<std::string> validPrefixes() const override {
    if (type() == CodecType::GZIP) {
      return {std::string("\x1F\x8B", 2)};
    }
    if (type() != CodecType::ZLIB) {
      return {};
    }
    std::vector<std::string> out;
    for (unsigned cmf = 0x08; cmf <= 0xF8; cmf += 0x10) {
      for (unsigned flg = 0x00; flg <= 0xE0; flg += 0x20) {
        unsigned const h = cmf * 256 + flg;
        unsigned const next = h + 31 - (h % 31);
        out.push_back({static_cast<char>(next >> 8), static_cast<char>(next & 0xFF)});
        if ((next & 0x1F) == 0x1F) {
          out.push_back({static_cast<char>(h >> 8), static_cast<char>(h & 0xFF)});
        }
      }
    }
    return out;
  }

  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t>) const override {
    std::uint8_t b[2];
    if (type() == CodecType::USER_CODEC || !detail::peekPrefix(data, b, 2)) {
      return false;
    }
    if (type() == CodecType::GZIP) {
      return b[0] == 0x1F && b[1] == 0x8B;
    }
    return (b[0] & 0x0F) == 8 && ((unsigned(b[0]) << 8) | b[1]) % 31 == 0;
  }

 private:
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return compressBound(n) + (options_.format == zlib::Options::Format::GZIP ? 12 : 0);
  }

  void doResetStream() override { needReset_ = true; }

  int compressWindowBits() const {
    switch (options_.format) {
      case zlib::Options::Format::RAW:
        return -options_.windowSize;
      case zlib::Options::Format::GZIP:
        return options_.windowSize + 16;
      default:
        return options_.windowSize;
    }
  }
  int uncompressWindowBits() const {
    switch (options_.format) {
      case zlib::Options::Format::RAW:
        return -options_.windowSize;
      case zlib::Options::Format::GZIP:
        return options_.windowSize + 16;
      case zlib::Options::Format::ZLIB_OR_GZIP:
        return options_.windowSize + 32;
      default:
        return options_.windowSize;
    }
  }

  // One deflate or inflate call over the slices, which it advances.
  static int runZlib(z_stream& s, int (*fn)(z_stream*, int), ByteRange& in, MutableByteRange& out,
                     FlushOp op) {
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int const rc = fn(&s, 2 * static_cast<int>(op));
    in = ByteRange(s.next_in, s.avail_in);
    out = MutableByteRange(s.next_out, s.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      throw std::runtime_error("ZlibStreamCodec: error: " + std::to_string(rc));
    }
    return rc;
  }

  // Resets an existing stream in place, or creates and initialises one;
  // a failure leaves the stream absent so that the next call starts afresh.
  template <class Init>
  static void ensureStream(std::optional<z_stream>& s, int (*reset)(z_streamp), Init&& init,
                           char const* resetName, char const* initName) {
    int rc;
    char const* name;
    if (s) {
      rc = reset(&*s);
      name = resetName;
    } else {
      s.emplace();
      std::memset(&*s, 0, sizeof(z_stream));
      rc = init(&*s);
      name = initName;
    }
    if (rc != Z_OK) {
      s.reset();
      throw std::runtime_error(std::string("ZlibStreamCodec: ") + name + " error: " +
                               std::to_string(rc));
    }
  }

  // One library call on a slice; false (and nothing done) without output room.
  static bool step(z_stream& s, int (*fn)(z_stream*, int), ByteRange& in, MutableByteRange& out,
                   FlushOp op, int& rc) {
    if (out.data() == nullptr) {
      return false;
    }
    if (static_cast<int>(op) > 2) {
      throw std::invalid_argument("ZlibStreamCodec: Invalid flush");
    }
    rc = runZlib(s, fn, in, out, op);
    return true;
  }

  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      ensureStream(
          deflate_, deflateReset,
          [&](z_stream* z) {
            return deflateInit2(z, level_, Z_DEFLATED, compressWindowBits(), options_.memLevel,
                                options_.strategy);
          },
          "deflateReset", "deflateInit");
      needReset_ = false;
    }
    return sliced(input, output, flushOp,
                  [&](ByteRange& in, MutableByteRange& out, FlushOp op, std::size_t) {
                    int rc = Z_OK;
                    if (!step(*deflate_, ::deflate, in, out, op, rc)) {
                      return false;
                    }
                    switch (op) {
                      case FlushOp::NONE:
                        return false;
                      case FlushOp::FLUSH:
                        return in.empty() && !out.empty();
                      case FlushOp::END:
                        return rc == Z_STREAM_END;
                    }
                    return false;
                  });
  }

  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      ensureStream(
          inflate_, inflateReset,
          [&](z_stream* z) { return inflateInit2(z, uncompressWindowBits()); }, "inflateReset",
          "inflateInit");
      needReset_ = false;
    }
    return sliced(input, output, flushOp,
                  [&](ByteRange& in, MutableByteRange& out, FlushOp op, std::size_t) {
                    int rc = Z_OK;
                    return step(*inflate_, ::inflate, in, out, op, rc) && rc == Z_STREAM_END;
                  });
  }

  zlib::Options options_;
  int level_{6};
  std::optional<z_stream> deflate_;
  std::optional<z_stream> inflate_;
  bool needReset_{true};
};

// ---- bzip2 -----------------------------------------------------------------

void bzCheck(int rc) {
  if ((rc < BZ_OK || rc > BZ_STREAM_END) && rc != BZ_PARAM_ERROR) {
    throw std::runtime_error("Bzip2 error: " + std::to_string(rc));
  }
}

// One library call over the slices, which it advances.
template <class Fn>
int runBzip2(bz_stream& s, Fn&& fn, ByteRange& in, MutableByteRange& out) {
  s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
  s.avail_in = static_cast<unsigned>(in.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  int const rc = fn(&s);
  in = ByteRange(reinterpret_cast<std::uint8_t const*>(s.next_in), s.avail_in);
  out = MutableByteRange(reinterpret_cast<std::uint8_t*>(s.next_out), s.avail_out);
  bzCheck(rc);
  return rc;
}

class Bzip2StreamCodec final : public StreamCodec {
 public:
  explicit Bzip2StreamCodec(int level)
      : StreamCodec(CodecType::BZIP2),
        blockSize_(mapLevel(level, 1, 9, 9, 1, 9, "Bzip2: invalid level: ")) {}
  ~Bzip2StreamCodec() override {
    if (compress_) {
      BZ2_bzCompressEnd(&*compress_);
    }
    if (decompress_) {
      BZ2_bzDecompressEnd(&*decompress_);
    }
  }

  std::vector<std::string> validPrefixes() const override { return {"BZh"}; }
  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t>) const override {
    std::uint8_t b[4];
    return detail::peekPrefix(data, b, 4) && std::memcmp(b, "BZh", 3) == 0;
  }

 private:
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return n + n / 100 + 600;
  }

  void doResetStream() override { needReset_ = true; }

  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      if (compress_) {
        BZ2_bzCompressEnd(&*compress_);
        compress_.reset();
      }
      compress_.emplace();
      std::memset(&*compress_, 0, sizeof(bz_stream));
      int const rc = BZ2_bzCompressInit(&*compress_, blockSize_, 0, 0);
      if (rc != BZ_OK) {
        compress_.reset();
      }
      bzCheck(rc);
      needReset_ = false;
    }
    return sliced(input, output, flushOp,
                  [&](ByteRange& in, MutableByteRange& out, FlushOp op, std::size_t) {
                    if (in.empty() && out.empty()) {
                      return false;
                    }
                    int action;
                    switch (op) {
                      case FlushOp::NONE:
                        action = BZ_RUN;
                        break;
                      case FlushOp::END:
                        action = BZ_FINISH;
                        break;
                      case FlushOp::FLUSH:
                        throw std::invalid_argument(
                            "Bzip2StreamCodec: FlushOp::FLUSH not supported");
                      default:
                        throw std::invalid_argument("Bzip2StreamCodec: Invalid flush");
                    }
                    int const rc = runBzip2(
                        *compress_, [action](bz_stream* st) { return BZ2_bzCompress(st, action); },
                        in, out);
                    return op == FlushOp::END && rc == BZ_STREAM_END;
                  });
  }

  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      if (decompress_) {
        BZ2_bzDecompressEnd(&*decompress_);
        decompress_.reset();
      }
      decompress_.emplace();
      std::memset(&*decompress_, 0, sizeof(bz_stream));
      int const rc = BZ2_bzDecompressInit(&*decompress_, 0, 0);
      if (rc != BZ_OK) {
        decompress_.reset();
      }
      bzCheck(rc);
      needReset_ = false;
    }
    return sliced(input, output, flushOp,
                  [&](ByteRange& in, MutableByteRange& out, FlushOp op, std::size_t) {
                    if (op == FlushOp::FLUSH) {
                      throw std::invalid_argument(
                          "Bzip2StreamCodec: FlushOp::FLUSH not supported");
                    }
                    int const rc = runBzip2(*decompress_, BZ2_bzDecompress, in, out);
                    return rc == BZ_STREAM_END;
                  });
  }

  int blockSize_{9};
  std::optional<bz_stream> compress_;
  std::optional<bz_stream> decompress_;
  bool needReset_{true};
};

// ---- LZMA2 (xz) ------------------------------------------------------------

class LZMA2StreamCodec final : public StreamCodec {
 public:
  LZMA2StreamCodec(int level, CodecType type)
      : StreamCodec(type),
        preset_(std::uint32_t(mapLevel(level, 0, 6, 9, 0, 9, "LZMA2Codec: invalid level: "))) {}
  ~LZMA2StreamCodec() override {
    if (encoder_) {
      lzma_end(&*encoder_);
    }
    if (decoder_) {
      lzma_end(&*decoder_);
    }
  }

  std::vector<std::string> validPrefixes() const override {
    if (prefixed()) {
      return {};
    }
    return {std::string("\xFD" "7zXZ\x00", 6)};
  }
  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t>) const override {
    if (prefixed()) {
      return false;
    }
    std::uint8_t b[8];
    return detail::peekPrefix(data, b, 8) && std::memcmp(b, "\xFD" "7zXZ\x00", 6) == 0;
  }

 private:
  bool prefixed() const { return type() == CodecType::LZMA2_LENGTH_PREFIXED; }

  std::uint64_t doMaxUncompressedLength() const override { return std::uint64_t(1) << 63; }
  bool doNeedsDataLength() const override { return prefixed(); }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return lzma_stream_buffer_bound(n) + (prefixed() ? 10 : 0);
  }

  void doResetStream() override { needReset_ = true; }

  // One coder call over the whole ranges, which it advances.
  static lzma_ret runLzma(lzma_stream& s, lzma_action action, ByteRange& input,
                          MutableByteRange& output) {
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = output.data();
    s.avail_out = output.size();
    lzma_ret const rc = lzma_code(&s, action);
    input = ByteRange(s.next_in, s.avail_in);
    output = MutableByteRange(s.next_out, s.avail_out);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) {
      throw std::runtime_error("LZMA2StreamCodec: error: " + std::to_string(int(rc)));
    }
    return rc;
  }

  bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      if (!encoder_) {
        encoder_.emplace();
        *encoder_ = LZMA_STREAM_INIT;
      }
      lzma_ret const rc = lzma_easy_encoder(&*encoder_, preset_, LZMA_CHECK_NONE);
      if (rc != LZMA_OK) {
        throw std::runtime_error(
            "LZMA2StreamCodec: lzma_easy_encoder error: " + std::to_string(int(rc)));
      }
      headerLength_ = headerPos_ = 0;
      if (prefixed()) {
        headerLength_ = encodeVarint(*uncompressedLength(), header_);
      }
      needReset_ = false;
    }
    if (headerPos_ < headerLength_) {
      std::size_t const n = std::min(headerLength_ - headerPos_, output.size());
      std::memcpy(output.data(), header_ + headerPos_, n);
      output.advance(n);
      headerPos_ += n;
      if (headerPos_ < headerLength_) {
        return false;
      }
    }
    lzma_action action;
    switch (flushOp) {
      case FlushOp::NONE:
        action = LZMA_RUN;
        break;
      case FlushOp::FLUSH:
        action = LZMA_SYNC_FLUSH;
        break;
      case FlushOp::END:
        action = LZMA_FINISH;
        break;
      default:
        throw std::invalid_argument("LZMA2StreamCodec: Invalid flush");
    }
    lzma_ret const rc = runLzma(*encoder_, action, input, output);
    switch (flushOp) {
      case FlushOp::NONE:
        return false;
      case FlushOp::FLUSH:
        return input.empty() && !output.empty();
      case FlushOp::END:
        return rc == LZMA_STREAM_END;
    }
    return false;
  }

  bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) override {
    if (needReset_) {
      if (!decoder_) {
        decoder_.emplace();
        *decoder_ = LZMA_STREAM_INIT;
      }
      // A bounded decoder: a tiny stream must not claim a huge dictionary.
      lzma_ret const rc = lzma_auto_decoder(&*decoder_, uncompressionMemoryLimit(), 0);
      if (rc != LZMA_OK) {
        throw std::runtime_error(
            "LZMA2StreamCodec: lzma_auto_decoder error: " + std::to_string(int(rc)));
      }
      needReset_ = false;
      sizePending_ = prefixed();
      headerLength_ = 0;
    }
    while (sizePending_) {
      if (input.empty()) {
        return false;
      }
      std::size_t const copied = std::min(kMaxVarintLength64 - headerLength_, input.size());
      std::memcpy(header_ + headerLength_, input.data(), copied);
      ByteRange r(header_, headerLength_ + copied);
      auto v = tryDecodeVarint(r);
      if (!v) {
        if (v.error() == DecodeVarintError::TOO_FEW_BYTES) {
          input.advance(copied);
          headerLength_ += copied;
          return false;
        }
        throw std::runtime_error("LZMA2StreamCodec: invalid uncompressed length");
      }
      std::size_t const used = std::size_t(r.data() - header_) - headerLength_;
      input.advance(used);
      if (uncompressedLength() && *uncompressedLength() != *v) {
        throw std::runtime_error("LZMA2StreamCodec: invalid uncompressed length");
      }
      sizePending_ = false;
    }
    lzma_action action;
    switch (flushOp) {
      case FlushOp::NONE:
      case FlushOp::FLUSH:
        action = LZMA_RUN;
        break;
      case FlushOp::END:
        action = LZMA_FINISH;
        break;
      default:
        throw std::invalid_argument("LZMA2StreamCodec: invalid flush");
    }
    lzma_ret const rc = runLzma(*decoder_, action, input, output);
    return rc == LZMA_STREAM_END;
  }

  std::uint32_t preset_{6};
  std::optional<lzma_stream> encoder_;
  std::optional<lzma_stream> decoder_;
  bool needReset_{true};
  bool sizePending_{false};
  std::uint8_t header_[kMaxVarintLength64]{};
  std::size_t headerLength_{0};
  std::size_t headerPos_{0};
};

} // namespace

namespace zlib {

Options defaultZlibOptions() {
  return Options{};
}

Options defaultGzipOptions() {
  Options o;
  o.format = Options::Format::GZIP;
  return o;
}

std::unique_ptr<Codec> getCodec(Options options, int level) {
  return std::make_unique<ZlibStreamCodec>(options, level);
}

std::unique_ptr<StreamCodec> getStreamCodec(Options options, int level) {
  return std::make_unique<ZlibStreamCodec>(options, level);
}

} // namespace zlib

namespace detail {

std::unique_ptr<StreamCodec> makeZlibStreamCodec(int level, CodecType type) {
  return zlib::getStreamCodec(
      type == CodecType::GZIP ? zlib::defaultGzipOptions() : zlib::defaultZlibOptions(), level);
}
std::unique_ptr<StreamCodec> makeBzip2StreamCodec(int level, CodecType) {
  return std::make_unique<Bzip2StreamCodec>(level);
}
std::unique_ptr<StreamCodec> makeLZMA2StreamCodec(int level, CodecType type) {
  return std::make_unique<LZMA2StreamCodec>(level, type);
}

} // namespace detail

} // namespace zelko::compression
