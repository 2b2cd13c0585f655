// One interface for compressing and uncompressing byte-buffer chains and
// strings, whatever the algorithm.
//
//   auto codec = zelko::compression::getCodec(zelko::compression::CodecType::ZSTD);
//   auto packed = codec->compress(chain.get());
//   auto back = codec->uncompress(packed.get());   // std::runtime_error on bad data
//
// Uncompression is bounded: a codec refuses to produce more than its
// uncompressed length limit (1 GiB unless set), and the xz decoder refuses
// streams that need more than its memory limit (128 MiB unless set), so a
// small hostile input cannot exhaust memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelko/Range.h>

namespace zelko {
class IOBuf;
} // namespace zelko

namespace zelko::compression {

enum class CodecType {
  USER_CODEC = 0,
  UNCOMPRESSED = 1,
  LZ4 = 2,
  SNAPPY = 3,
  ZLIB = 4,
  LZ4_LENGTH_PREFIXED = 5,
  LZMA2 = 6,
  LZMA2_LENGTH_PREFIXED = 7,
  ZSTD = 8,
  GZIP = 9,
  LZ4_FRAME = 10,
  BZIP2 = 11,
  ZSTD_FAST_LEVELS = 12,
  NUM_CODEC_TYPES = 13,
};

constexpr int COMPRESSION_LEVEL_FASTEST = -1;
constexpr int COMPRESSION_LEVEL_DEFAULT = -2;
constexpr int COMPRESSION_LEVEL_BEST = -3;

constexpr std::uint64_t kDefaultUncompressedLengthLimit = std::uint64_t(1) << 30;
constexpr std::uint64_t kDefaultUncompressionMemoryLimit = std::uint64_t(128) << 20;

class Codec {
 public:
  static constexpr std::uint64_t UNLIMITED_UNCOMPRESSED_LENGTH = ~std::uint64_t(0);

  virtual ~Codec() = default;

  CodecType type() const noexcept { return type_; }

  // Byte strings this codec's output may begin with.
  virtual std::vector<std::string> validPrefixes() const;
  // Whether the data looks like this codec's output.
  virtual bool canUncompress(IOBuf const* data, std::optional<std::uint64_t> uncompressedLength =
                                                    std::nullopt) const;
  bool canUncompress(StringPiece data,
                     std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;

  // A new chain holding the compressed bytes. std::invalid_argument for null
  // data, std::runtime_error when the data is longer than the codec handles.
  std::unique_ptr<IOBuf> compress(IOBuf const* data);
  std::string compress(StringPiece data);

  // A new chain holding the uncompressed bytes; std::runtime_error for
  // corrupt data, a wrong length or output beyond the length limit.
  std::unique_ptr<IOBuf> uncompress(
      IOBuf const* data, std::optional<std::uint64_t> uncompressedLength = std::nullopt);
  std::string uncompress(
      StringPiece data, std::optional<std::uint64_t> uncompressedLength = std::nullopt);

  std::uint64_t maxUncompressedLength() const { return doMaxUncompressedLength(); }
  bool needsUncompressedLength() const { return doNeedsUncompressedLength(); }
  std::uint64_t maxCompressedLength(std::uint64_t uncompressedLength) const {
    return doMaxCompressedLength(uncompressedLength);
  }
  // The uncompressed length stored in the data, else the given one.
  std::optional<std::uint64_t> getUncompressedLength(
      IOBuf const* data, std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;
  std::optional<std::uint64_t> getUncompressedLength(
      StringPiece data, std::optional<std::uint64_t> uncompressedLength = std::nullopt) const;

  // Most bytes one uncompression may produce (default 1 GiB).
  void setUncompressedLengthLimit(std::uint64_t bytes) noexcept { lengthLimit_ = bytes; }
  std::uint64_t uncompressedLengthLimit() const noexcept { return lengthLimit_; }
  // Most memory a decoder may use for its window (used by xz; default 128 MiB).
  void setUncompressionMemoryLimit(std::uint64_t bytes) noexcept { memoryLimit_ = bytes; }
  std::uint64_t uncompressionMemoryLimit() const noexcept { return memoryLimit_; }

 protected:
  explicit Codec(CodecType type) noexcept : type_(type) {}
  // Throws std::runtime_error when `produced` bytes pass the length limit.
  void checkLengthLimit(std::uint64_t produced) const;

 private:
  virtual std::uint64_t doMaxUncompressedLength() const;
  virtual bool doNeedsUncompressedLength() const;
  virtual std::unique_ptr<IOBuf> doCompress(IOBuf const* data) = 0;
  virtual std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> uncompressedLength) = 0;
  virtual std::string doCompressString(StringPiece data);
  virtual std::string doUncompressString(
      StringPiece data, std::optional<std::uint64_t> uncompressedLength);
  virtual std::uint64_t doMaxCompressedLength(std::uint64_t uncompressedLength) const = 0;
  virtual std::optional<std::uint64_t> doGetUncompressedLength(
      IOBuf const* data, std::optional<std::uint64_t> uncompressedLength) const;

  CodecType type_;
  std::uint64_t lengthLimit_{kDefaultUncompressedLengthLimit};
  std::uint64_t memoryLimit_{kDefaultUncompressionMemoryLimit};
};

// A codec that also works incrementally over caller-supplied ranges: each
// call consumes input (moving input's start) and produces output (moving
// output's start).
class StreamCodec : public Codec {
 public:
  enum class FlushOp { NONE = 0, FLUSH = 1, END = 2 };
  enum class State : std::uint32_t {
    RESET = 0,
    COMPRESSING = 1,
    COMPRESS_FLUSHING = 2,
    COMPRESS_ENDING = 3,
    UNCOMPRESSING = 4,
    FINISHED = 5,
  };

  bool needsDataLength() const { return doNeedsDataLength(); }
  // Starts a new stream, optionally of known uncompressed length.
  void resetStream(std::optional<std::uint64_t> uncompressedLength = std::nullopt);
  // True when the FLUSH or END asked for is complete.
  bool compressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp = FlushOp::NONE);
  // True when the end of the compressed stream was reached.
  bool uncompressStream(
      ByteRange& input, MutableByteRange& output, FlushOp flushOp = FlushOp::NONE);

 protected:
  explicit StreamCodec(CodecType type) noexcept : Codec(type) {}
  std::optional<std::uint64_t> uncompressedLength() const noexcept { return uncompressedLength_; }
  // std::logic_error "Codec: state is N; expected state M" on a mismatch.
  void assertStateIs(State expected) const;

 private:
  void noteProgress(bool progressed, char const* message);
  virtual bool doNeedsDataLength() const;
  virtual void doResetStream() = 0;
  virtual bool doCompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) = 0;
  virtual bool doUncompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) = 0;

  std::unique_ptr<IOBuf> doCompress(IOBuf const* data) final;
  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> uncompressedLength) final;

  State state_{State::RESET};
  std::optional<std::uint64_t> uncompressedLength_;
  bool progressMade_{true};
};

// Whether the registry builds a codec / a stream codec of this type.
// std::invalid_argument "Compression type N invalid" for unknown types.
bool hasCodec(CodecType type);
bool hasStreamCodec(CodecType type);
// A new codec; std::invalid_argument for unsupported types and bad levels.
std::unique_ptr<Codec> getCodec(CodecType type, int level = COMPRESSION_LEVEL_DEFAULT);
std::unique_ptr<StreamCodec> getStreamCodec(
    CodecType type, int level = COMPRESSION_LEVEL_DEFAULT);
// The zstd level for a registry level (LEVEL_* constants or 1..max).
int zstdConvertLevel(int level);

// A codec that uncompresses whatever a listed codec recognises: the custom
// codecs first, then LZ4 frame, zstd, zlib, gzip, xz and bzip2; data no
// listed codec recognises goes to `terminalCodec` when there is one.
std::unique_ptr<Codec> getAutoUncompressionCodec(
    std::vector<std::unique_ptr<Codec>> customCodecs = {},
    std::unique_ptr<Codec> terminalCodec = {});

} // namespace zelko::compression
