// Codecs that work on whole buffers: pass-through, LZ4 block (plain and
// length-prefixed), Snappy and LZ4 frame.
#include <cstring>
#include <stdexcept>
#include <string>

#include <lz4.h>
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#include <lz4hc.h>
#include <snappy-sinksource.h>
#include <snappy.h>

#include <zelko/Varint.h>
#include <zelko/compression/detail/Codecs.h>
#include <zelko/io/Cursor.h>
#include <zelko/io/IOBuf.h>
#include <zelko/io/IOBufQueue.h>
#include <zelko/lang/SafeAssert.h>

namespace zelko::compression {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// ---- pass-through ----------------------------------------------------------

class NoCompressionCodec final : public Codec {
 public:
  explicit NoCompressionCodec(int level) : Codec(CodecType::UNCOMPRESSED) {
    if (level < COMPRESSION_LEVEL_BEST || level > 0) {
      throw std::invalid_argument("NoCompressionCodec: invalid level " + std::to_string(level));
    }
  }

 private:
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override { return n; }
  std::unique_ptr<IOBuf> doCompress(IOBuf const* data) override { return data->clone(); }
  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> len) override {
    if (len && *len != data->computeChainDataLength()) {
      throw std::runtime_error("NoCompressionCodec: invalid uncompressed length");
    }
    return data->clone();
  }
};

// ---- LZ4 block -------------------------------------------------------------

class LZ4Codec final : public Codec {
 public:
  LZ4Codec(int level, CodecType type) : Codec(type) {
    switch (level) {
      case COMPRESSION_LEVEL_FASTEST:
      case COMPRESSION_LEVEL_DEFAULT:
      case 1:
        highCompression_ = false;
        break;
      case COMPRESSION_LEVEL_BEST:
      case 2:
        highCompression_ = true;
        break;
      default:
        throw std::invalid_argument("LZ4Codec: invalid level: " + std::to_string(level));
    }
  }
  ~LZ4Codec() override {
    std::free(fastState_);
    std::free(hcState_);
  }

 private:
  bool prefixed() const { return type() == CodecType::LZ4_LENGTH_PREFIXED; }

  std::uint64_t doMaxUncompressedLength() const override { return LZ4_MAX_INPUT_SIZE; }
  bool doNeedsUncompressedLength() const override { return !prefixed(); }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return std::uint64_t(LZ4_compressBound(static_cast<int>(n))) + (prefixed() ? 10 : 0);
  }

  std::unique_ptr<IOBuf> doCompress(IOBuf const* data) override {
    auto coalesced = detail::coalescedCopyIfChained(data);
    IOBuf const* in = coalesced ? coalesced.get() : data;
    auto out = IOBuf::create(maxCompressedLength(in->length()));
    std::size_t prefix = 0;
    if (prefixed()) {
      prefix = encodeVarint(in->length(), out->writableData());
    }
    int n;
    auto const* src = reinterpret_cast<char const*>(in->data());
    auto* dst = reinterpret_cast<char*>(out->writableData() + prefix);
    int const srcSize = static_cast<int>(in->length());
    int const dstCap = static_cast<int>(out->capacity() - prefix);
    if (highCompression_) {
      if (hcState_ == nullptr) {
        hcState_ = checkedState(LZ4_sizeofStateHC());
      }
      n = LZ4_compress_HC_extStateHC(hcState_, src, dst, srcSize, dstCap, 0);
    } else {
      if (fastState_ == nullptr) {
        fastState_ = checkedState(LZ4_sizeofState());
      }
      n = LZ4_compress_fast_extState(fastState_, src, dst, srcSize, dstCap, 1);
    }
    ZELKO_SAFE_CHECK(n >= 0);
    ZELKO_SAFE_CHECK(std::size_t(n) <= out->capacity());
    out->append(prefix + std::size_t(n));
    return out;
  }

  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> len) override {
    auto coalesced = detail::coalescedCopyIfChained(data);
    IOBuf const* in = coalesced ? coalesced.get() : data;
    ByteRange rest(in->data(), in->length());
    std::uint64_t length = 0;
    if (prefixed()) {
      io::Cursor c(in);
      std::uint8_t bytes[kMaxVarintLength64];
      std::size_t const got = c.pullAtMost(bytes, sizeof bytes);
      ByteRange r(bytes, got);
      auto v = tryDecodeVarint(r);
      if (!v) {
        if (v.error() == DecodeVarintError::TOO_FEW_BYTES) {
          throw std::out_of_range("underflow");
        }
        throw std::invalid_argument("Invalid varint value. Too big.");
      }
      if (len && *len != *v) {
        throw std::runtime_error("LZ4Codec: invalid uncompressed length");
      }
      length = *v;
      rest.advance(got - r.size());
    } else {
      length = *len;
    }
    // A stored length comes from the data: check it before allocating.
    if (length > maxUncompressedLength()) {
      throw std::runtime_error("Codec: uncompressed length too large");
    }
    checkLengthLimit(length);
    auto out = IOBuf::create(length);
    int const n = LZ4_decompress_safe(
        reinterpret_cast<char const*>(rest.data()), reinterpret_cast<char*>(out->writableData()),
        static_cast<int>(rest.size()), static_cast<int>(length));
    if (n < 0 || std::uint64_t(n) != length) {
      throw std::runtime_error("LZ4 decompression returned invalid value " + std::to_string(n));
    }
    out->append(length);
    return out;
  }

  static void* checkedState(int size) {
    void* p = std::calloc(1, std::size_t(size));
    if (p == nullptr) {
      throw std::bad_alloc();
    }
    return p;
  }

  bool highCompression_{false};
  void* fastState_{nullptr};
  void* hcState_{nullptr};
};

// ---- Snappy ----------------------------------------------------------------

// Feeds a chain to the library without copying it.
class IOBufSnappySource final : public snappy::Source {
 public:
  explicit IOBufSnappySource(IOBuf const* data)
      : available_(data->computeChainDataLength()), cursor_(data) {}

  std::size_t Available() const override { return available_; }

  char const* Peek(std::size_t* len) override {
    ByteRange r = cursor_.peekBytes();
    *len = r.size();
    return reinterpret_cast<char const*>(r.data());
  }

  void Skip(std::size_t n) override {
    ZELKO_SAFE_CHECK(n <= available_);
    cursor_.skip(n);
    available_ -= n;
  }

 private:
  std::size_t available_;
  io::Cursor cursor_;
};

class SnappyCodec final : public Codec {
 public:
  explicit SnappyCodec(int level) : Codec(CodecType::SNAPPY) {
    if (level != COMPRESSION_LEVEL_FASTEST && level != COMPRESSION_LEVEL_DEFAULT &&
        level != COMPRESSION_LEVEL_BEST && level != 1) {
      throw std::invalid_argument("SnappyCodec: invalid level: " + std::to_string(level));
    }
  }

 private:
  std::uint64_t doMaxUncompressedLength() const override { return 0xFFFFFFFFu; }
  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    return snappy::MaxCompressedLength(n);
  }

  std::unique_ptr<IOBuf> doCompress(IOBuf const* data) override {
    IOBufSnappySource source(data);
    auto out = IOBuf::create(maxCompressedLength(source.Available()));
    snappy::UncheckedByteArraySink sink(reinterpret_cast<char*>(out->writableData()));
    std::size_t const n = snappy::Compress(&source, &sink);
    ZELKO_SAFE_CHECK(n <= out->capacity());
    out->append(n);
    return out;
  }

  std::uint64_t storedLength(IOBuf const* data, std::optional<std::uint64_t> len) const {
    IOBufSnappySource source(data);
    std::uint32_t stored = 0;
    if (!snappy::GetUncompressedLength(&source, &stored)) {
      throw std::runtime_error("snappy::GetUncompressedLength failed");
    }
    if (len && *len != stored) {
      throw std::runtime_error("snappy: invalid uncompressed length");
    }
    return stored;
  }

  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> len) override {
    std::uint64_t const length = storedLength(data, len);
    // The stored length comes from the data: check it before allocating.
    checkLengthLimit(length);
    auto out = IOBuf::create(length);
    IOBufSnappySource source(data);
    if (!snappy::RawUncompress(&source, reinterpret_cast<char*>(out->writableData()))) {
      throw std::runtime_error("snappy::RawUncompress failed");
    }
    out->append(length);
    return out;
  }

  std::optional<std::uint64_t> doGetUncompressedLength(
      IOBuf const* data, std::optional<std::uint64_t> len) const override {
    return storedLength(data, len);
  }
};

// ---- LZ4 frame -------------------------------------------------------------

std::size_t lz4fCheck(std::size_t code) {
  if (LZ4F_isError(code)) {
    throw std::runtime_error(std::string("LZ4Frame error: ") + LZ4F_getErrorName(code));
  }
  return code;
}

class LZ4FrameCodec final : public Codec {
 public:
  explicit LZ4FrameCodec(int level) : Codec(CodecType::LZ4_FRAME) {
    switch (level) {
      case COMPRESSION_LEVEL_FASTEST:
      case COMPRESSION_LEVEL_DEFAULT:
        level_ = 0;
        break;
      case COMPRESSION_LEVEL_BEST:
        level_ = 16;
        break;
      default:
        level_ = level;
        break;
    }
  }
  ~LZ4FrameCodec() override {
    if (cctx_ != nullptr) {
      LZ4F_freeCompressionContext(cctx_);
    }
    if (dctx_ != nullptr) {
      LZ4F_freeDecompressionContext(dctx_);
    }
  }

  std::vector<std::string> validPrefixes() const override {
    return {std::string("\x04\x22\x4D\x18", 4)};
  }
  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t>) const override {
    return detail::startsWith(data, StringPiece("\x04\x22\x4D\x18", 4));
  }

 private:
  LZ4F_preferences_t preferences(std::uint64_t contentSize) const {
    LZ4F_preferences_t p;
    std::memset(&p, 0, sizeof p);
    p.compressionLevel = level_;
    p.frameInfo.contentSize = contentSize;
    return p;
  }

  std::uint64_t doMaxCompressedLength(std::uint64_t n) const override {
    LZ4F_preferences_t const p = preferences(0);
    return LZ4F_compressFrameBound(n, &p);
  }

  std::unique_ptr<IOBuf> doCompress(IOBuf const* data) override {
    auto coalesced = detail::coalescedCopyIfChained(data);
    IOBuf const* in = coalesced ? coalesced.get() : data;
    if (cctx_ == nullptr) {
      lz4fCheck(LZ4F_createCompressionContext(&cctx_, LZ4F_VERSION));
    }
    LZ4F_preferences_t const p = preferences(in->length());
    auto out = IOBuf::create(maxCompressedLength(in->length()));
    std::size_t const n = lz4fCheck(LZ4F_compressFrame_usingCDict(
        cctx_, out->writableData(), out->capacity(), in->data(), in->length(), nullptr, &p));
    out->append(n);
    return out;
  }

  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> len) override {
    if (dctx_ == nullptr || dirty_) {
      if (dctx_ != nullptr) {
        LZ4F_freeDecompressionContext(dctx_);
        dctx_ = nullptr;
      }
      lz4fCheck(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION));
      dirty_ = false;
    }
    auto coalesced = detail::coalescedCopyIfChained(data);
    IOBuf const* in = coalesced ? coalesced.get() : data;
    ByteRange input(in->data(), in->length());

    IOBufQueue queue(IOBufQueue::cacheChainLength());
    std::uint64_t blockSize = 64 * kKiB;
    std::uint64_t growth = std::min<std::uint64_t>(
        4 * std::max<std::uint64_t>(input.size(), 64 * kKiB), 4 * kMiB);
    if (len) {
      queue.preallocate(std::min<std::uint64_t>(*len, 64 * kMiB), 0);
      blockSize = std::min<std::uint64_t>(*len, 64 * kKiB);
      growth = std::min<std::uint64_t>(*len, 4 * kMiB);
    }
    blockSize = std::max<std::uint64_t>(blockSize, 1);
    LZ4F_decompressOptions_t options;
    std::memset(&options, 0, sizeof options);
    options.stableDst = 1;
    dirty_ = true;
    for (;;) {
      auto [room, roomSize] = queue.preallocate(blockSize, std::max(growth, blockSize));
      std::size_t dstSize = roomSize;
      std::size_t srcSize = input.size();
      std::size_t const r = lz4fCheck(
          LZ4F_decompress(dctx_, room, &dstSize, input.data(), &srcSize, &options));
      if (r != 0 && input.empty() && dstSize == 0) {
        throw std::runtime_error("LZ4Frame error: Incomplete frame");
      }
      input.advance(srcSize);
      queue.postallocate(dstSize);
      checkLengthLimit(queue.chainLength());
      // Output past a given length is wrong already: stop before making more.
      if (len && queue.chainLength() > *len) {
        throw std::runtime_error("LZ4Frame error: Invalid uncompressedLength");
      }
      if (r == 0) {
        break;
      }
    }
    dirty_ = false;
    if (len && queue.chainLength() != *len) {
      throw std::runtime_error("LZ4Frame error: Invalid uncompressedLength");
    }
    auto out = queue.move();
    return out ? std::move(out) : IOBuf::create(0);
  }

  int level_{0};
  LZ4F_cctx* cctx_{nullptr};
  LZ4F_dctx* dctx_{nullptr};
  bool dirty_{false};
};

} // namespace

namespace detail {

std::unique_ptr<Codec> makeNoCompressionCodec(int level, CodecType) {
  return std::make_unique<NoCompressionCodec>(level);
}
std::unique_ptr<Codec> makeLZ4Codec(int level, CodecType type) {
  return std::make_unique<LZ4Codec>(level, type);
}
std::unique_ptr<Codec> makeSnappyCodec(int level, CodecType) {
  return std::make_unique<SnappyCodec>(level);
}
std::unique_ptr<Codec> makeLZ4FrameCodec(int level, CodecType) {
  return std::make_unique<LZ4FrameCodec>(level);
}

} // namespace detail

} // namespace zelko::compression
