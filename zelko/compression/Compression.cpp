#include <zelko/compression/Compression.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include <zelko/compression/detail/Codecs.h>
#include <zelko/io/Cursor.h>
#include <zelko/io/IOBuf.h>

namespace zelko::compression {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMaxFirstBuffer = 64 * kMiB;
constexpr std::uint64_t kChunk = 4 * kMiB;

std::string chainToString(IOBuf const& chain) {
  std::string s;
  s.reserve(chain.computeChainDataLength());
  for (ByteRange r : chain) {
    s.append(reinterpret_cast<char const*>(r.data()), r.size());
  }
  return s;
}

// Moves `input` to the next element holding bytes once it is used up;
// END is due from the chain's last element on.
StreamCodec::FlushOp nextInput(IOBuf const* head, IOBuf const*& cur, ByteRange& input) {
  while (input.empty() && cur->next() != head) {
    cur = cur->next();
    input = ByteRange(cur->data(), cur->length());
  }
  return cur->next() == head ? StreamCodec::FlushOp::END : StreamCodec::FlushOp::NONE;
}

std::unique_ptr<IOBuf> wholeBuffer(std::size_t capacity) {
  auto b = IOBuf::create(capacity);
  b->append(b->capacity());
  return b;
}

} // namespace

// ---- Codec -----------------------------------------------------------------

std::vector<std::string> Codec::validPrefixes() const {
  return {};
}

bool Codec::canUncompress(IOBuf const*, std::optional<std::uint64_t>) const {
  return false;
}

bool Codec::canUncompress(StringPiece data, std::optional<std::uint64_t> len) const {
  IOBuf buf(IOBuf::WRAP_BUFFER, data.data(), data.size());
  return canUncompress(&buf, len);
}

std::uint64_t Codec::doMaxUncompressedLength() const {
  return UNLIMITED_UNCOMPRESSED_LENGTH;
}

bool Codec::doNeedsUncompressedLength() const {
  return false;
}

void Codec::checkLengthLimit(std::uint64_t produced) const {
  if (produced > lengthLimit_) {
    throw std::runtime_error("Codec: uncompressed length exceeds the limit of " +
                             std::to_string(lengthLimit_) + " bytes");
  }
}

std::unique_ptr<IOBuf> Codec::compress(IOBuf const* data) {
  if (data == nullptr) {
    throw std::invalid_argument("Codec: data must not be nullptr");
  }
  if (data->computeChainDataLength() > maxUncompressedLength()) {
    throw std::runtime_error("Codec: uncompressed length too large");
  }
  return doCompress(data);
}

std::string Codec::compress(StringPiece data) {
  if (data.size() > maxUncompressedLength()) {
    throw std::runtime_error("Codec: uncompressed length too large");
  }
  return doCompressString(data);
}

std::unique_ptr<IOBuf> Codec::uncompress(IOBuf const* data, std::optional<std::uint64_t> len) {
  if (data == nullptr) {
    throw std::invalid_argument("Codec: data must not be nullptr");
  }
  if (len && *len > maxUncompressedLength()) {
    throw std::runtime_error("Codec: uncompressed length too large");
  }
  if (!len && needsUncompressedLength()) {
    throw std::invalid_argument("Codec: uncompressed length required");
  }
  if (data->empty()) {
    if (len && *len != 0) {
      throw std::runtime_error("Codec: invalid uncompressed length");
    }
    return IOBuf::create(0);
  }
  if (len) {
    checkLengthLimit(*len);
  }
  return doUncompress(data, len);
}

std::string Codec::uncompress(StringPiece data, std::optional<std::uint64_t> len) {
  if (len && *len > maxUncompressedLength()) {
    throw std::runtime_error("Codec: uncompressed length too large");
  }
  if (!len && needsUncompressedLength()) {
    throw std::invalid_argument("Codec: uncompressed length required");
  }
  if (data.empty()) {
    if (len && *len != 0) {
      throw std::runtime_error("Codec: invalid uncompressed length");
    }
    return std::string();
  }
  if (len) {
    checkLengthLimit(*len);
  }
  return doUncompressString(data, len);
}

std::optional<std::uint64_t> Codec::getUncompressedLength(
    IOBuf const* data, std::optional<std::uint64_t> len) const {
  if (data->empty()) {
    if (len && *len != 0) {
      throw std::runtime_error("Invalid uncompressed length");
    }
    return 0;
  }
  return doGetUncompressedLength(data, len);
}

std::optional<std::uint64_t> Codec::getUncompressedLength(
    StringPiece data, std::optional<std::uint64_t> len) const {
  IOBuf buf(IOBuf::WRAP_BUFFER, data.data(), data.size());
  return getUncompressedLength(&buf, len);
}

std::optional<std::uint64_t> Codec::doGetUncompressedLength(
    IOBuf const*, std::optional<std::uint64_t> len) const {
  return len;
}

std::string Codec::doCompressString(StringPiece data) {
  IOBuf in(IOBuf::WRAP_BUFFER, data.data(), data.size());
  return chainToString(*doCompress(&in));
}

std::string Codec::doUncompressString(StringPiece data, std::optional<std::uint64_t> len) {
  IOBuf in(IOBuf::WRAP_BUFFER, data.data(), data.size());
  return chainToString(*doUncompress(&in, len));
}

// ---- StreamCodec -----------------------------------------------------------

bool StreamCodec::doNeedsDataLength() const {
  return false;
}

void StreamCodec::assertStateIs(State expected) const {
  if (state_ != expected) {
    throw std::logic_error("Codec: state is " + std::to_string(static_cast<std::uint32_t>(state_)) +
                           "; expected state " +
                           std::to_string(static_cast<std::uint32_t>(expected)));
  }
}

void StreamCodec::noteProgress(bool progressed, char const* message) {
  // One call without progress is tolerated; two in a row mean a stall.
  if (!progressed && !progressMade_) {
    throw std::runtime_error(message);
  }
  progressMade_ = progressed;
}

void StreamCodec::resetStream(std::optional<std::uint64_t> len) {
  state_ = State::RESET;
  uncompressedLength_ = len;
  progressMade_ = true;
  doResetStream();
}

bool StreamCodec::compressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) {
  if (state_ == State::RESET && flushOp == FlushOp::END && input.empty() && uncompressedLength_ &&
      *uncompressedLength_ != 0) {
    throw std::runtime_error("Codec: invalid uncompressed length");
  }
  if (!uncompressedLength_ && needsDataLength()) {
    throw std::runtime_error("Codec: uncompressed length required");
  }
  if (state_ == State::RESET && !input.empty() && uncompressedLength_ &&
      *uncompressedLength_ == 0) {
    throw std::runtime_error("Codec: invalid uncompressed length");
  }
  switch (flushOp) {
    case FlushOp::NONE:
      if (state_ == State::RESET) {
        state_ = State::COMPRESSING;
      }
      assertStateIs(State::COMPRESSING);
      break;
    case FlushOp::FLUSH:
      if (state_ == State::RESET || state_ == State::COMPRESSING) {
        state_ = State::COMPRESS_FLUSHING;
      }
      assertStateIs(State::COMPRESS_FLUSHING);
      break;
    case FlushOp::END:
      if (state_ == State::RESET || state_ == State::COMPRESSING) {
        state_ = State::COMPRESS_ENDING;
      }
      assertStateIs(State::COMPRESS_ENDING);
      break;
  }
  std::size_t const inSize = input.size();
  std::size_t const outSize = output.size();
  bool const done = doCompressStream(input, output, flushOp);
  noteProgress(done || inSize != input.size() || outSize != output.size(),
               "Codec: No forward progress made");
  if (done) {
    if (state_ == State::COMPRESS_FLUSHING) {
      state_ = State::COMPRESSING;
    } else if (state_ == State::COMPRESS_ENDING) {
      state_ = State::FINISHED;
    }
  }
  return done;
}

bool StreamCodec::uncompressStream(ByteRange& input, MutableByteRange& output, FlushOp flushOp) {
  if (state_ == State::RESET && input.empty()) {
    return !uncompressedLength_ || *uncompressedLength_ == 0;
  }
  if (state_ == State::RESET) {
    state_ = State::UNCOMPRESSING;
  }
  assertStateIs(State::UNCOMPRESSING);
  std::size_t const inSize = input.size();
  std::size_t const outSize = output.size();
  bool const done = doUncompressStream(input, output, flushOp);
  noteProgress(done || inSize != input.size() || outSize != output.size(),
               "Codec: no forward progress made");
  if (done) {
    state_ = State::FINISHED;
  }
  return done;
}

std::unique_ptr<IOBuf> StreamCodec::doCompress(IOBuf const* data) {
  std::uint64_t const total = data->computeChainDataLength();
  resetStream(total);
  std::uint64_t const bound = maxCompressedLength(total);
  auto out = wholeBuffer(bound <= kMaxFirstBuffer ? bound : kChunk);
  MutableByteRange output(out->writableData(), out->length());
  IOBuf const* cur = data;
  ByteRange input(cur->data(), cur->length());
  for (;;) {
    FlushOp const op = nextInput(data, cur, input);
    if (output.empty()) {
      auto more = wholeBuffer(kChunk);
      output = MutableByteRange(more->writableData(), more->length());
      out->appendToChain(std::move(more));
    }
    if (compressStream(input, output, op)) {
      break;
    }
  }
  out->prev()->trimEnd(output.size());
  return out;
}

std::unique_ptr<IOBuf> StreamCodec::doUncompress(
    IOBuf const* data, std::optional<std::uint64_t> len) {
  std::uint64_t const total = data->computeChainDataLength();
  std::uint64_t const defaultSize = std::min<std::uint64_t>(
      4 * std::max<std::uint64_t>(total, 128 * 1024), kChunk);
  std::optional<std::uint64_t> const known = getUncompressedLength(data, len);
  if (known) {
    checkLengthLimit(*known);
  }
  resetStream(known);
  std::uint64_t const limit = uncompressedLengthLimit();
  // Never hold more than limit + 1 bytes of room: one byte past the limit
  // is enough to tell that the output would exceed it.
  auto roomFor = [&](std::uint64_t produced, std::uint64_t want) {
    std::uint64_t const left = limit - std::min(limit, produced);
    return left == UNLIMITED_UNCOMPRESSED_LENGTH ? want : std::min<std::uint64_t>(want, left + 1);
  };
  auto out = wholeBuffer(
      roomFor(0, known && *known <= kMaxFirstBuffer ? std::max<std::uint64_t>(*known, 1) : defaultSize));
  std::uint64_t produced = 0;  // bytes of buffers filled before the current one
  MutableByteRange output(out->writableData(), out->length());
  IOBuf const* cur = data;
  ByteRange input(cur->data(), cur->length());
  for (;;) {
    FlushOp const op = nextInput(data, cur, input);
    if (output.empty()) {
      produced += out->prev()->length();
      checkLengthLimit(produced);
      // A stream that outgrows its declared length is refused at once
      // instead of being followed up to the limit.
      if (known && produced > *known) {
        throw std::runtime_error("Codec: invalid uncompressed length");
      }
      auto more = wholeBuffer(roomFor(produced, defaultSize));
      output = MutableByteRange(more->writableData(), more->length());
      out->appendToChain(std::move(more));
    }
    if (uncompressStream(input, output, op)) {
      break;
    }
  }
  if (!input.empty()) {
    throw std::runtime_error("Codec: Junk after end of data");
  }
  out->prev()->trimEnd(output.size());
  std::uint64_t const length = out->computeChainDataLength();
  checkLengthLimit(length);
  if (known && length != *known) {
    throw std::runtime_error("Codec: invalid uncompressed length");
  }
  return out;
}

// ---- registry --------------------------------------------------------------

namespace {

using CodecFactory = std::unique_ptr<Codec> (*)(int, CodecType);
using StreamCodecFactory = std::unique_ptr<StreamCodec> (*)(int, CodecType);

struct Factory {
  CodecFactory codec;
  StreamCodecFactory stream;
};

template <StreamCodecFactory F>
std::unique_ptr<Codec> asCodec(int level, CodecType type) {
  return F(level, type);
}

constexpr Factory kFactories[] = {
    {nullptr, nullptr},                                                               // USER_CODEC
    {detail::makeNoCompressionCodec, nullptr},                                        // UNCOMPRESSED
    {detail::makeLZ4Codec, nullptr},                                                  // LZ4
    {detail::makeSnappyCodec, nullptr},                                               // SNAPPY
    {asCodec<detail::makeZlibStreamCodec>, detail::makeZlibStreamCodec},              // ZLIB
    {detail::makeLZ4Codec, nullptr},                                                  // LZ4_LENGTH_PREFIXED
    {asCodec<detail::makeLZMA2StreamCodec>, detail::makeLZMA2StreamCodec},            // LZMA2
    {asCodec<detail::makeLZMA2StreamCodec>, detail::makeLZMA2StreamCodec},            // LZMA2_LENGTH_PREFIXED
    {asCodec<detail::makeZstdStreamCodec>, detail::makeZstdStreamCodec},              // ZSTD
    {asCodec<detail::makeZlibStreamCodec>, detail::makeZlibStreamCodec},              // GZIP
    {detail::makeLZ4FrameCodec, nullptr},                                             // LZ4_FRAME
    {asCodec<detail::makeBzip2StreamCodec>, detail::makeBzip2StreamCodec},            // BZIP2
    {asCodec<detail::makeZstdStreamCodec>, detail::makeZstdStreamCodec},              // ZSTD_FAST_LEVELS
};
static_assert(std::size(kFactories) == std::size_t(CodecType::NUM_CODEC_TYPES));

Factory const& factoryFor(CodecType type) {
  auto const value = static_cast<std::uint64_t>(static_cast<std::int64_t>(type));
  if (value >= std::size(kFactories)) {
    throw std::invalid_argument("Compression type " + std::to_string(value) + " invalid");
  }
  return kFactories[value];
}

[[noreturn]] void throwNotSupported(CodecType type) {
  throw std::invalid_argument(
      "Compression type " + std::to_string(static_cast<int>(type)) + " not supported");
}

} // namespace

bool hasCodec(CodecType type) {
  return factoryFor(type).codec != nullptr;
}

bool hasStreamCodec(CodecType type) {
  return factoryFor(type).stream != nullptr;
}

std::unique_ptr<Codec> getCodec(CodecType type, int level) {
  auto const& f = factoryFor(type);
  if (f.codec == nullptr) {
    throwNotSupported(type);
  }
  return f.codec(level, type);
}

std::unique_ptr<StreamCodec> getStreamCodec(CodecType type, int level) {
  auto const& f = factoryFor(type);
  if (f.stream == nullptr) {
    throwNotSupported(type);
  }
  return f.stream(level, type);
}

// ---- automatic uncompression -----------------------------------------------

namespace {

class AutomaticCodec final : public Codec {
 public:
  AutomaticCodec(std::vector<std::unique_ptr<Codec>> custom, std::unique_ptr<Codec> terminal)
      : Codec(CodecType::USER_CODEC), codecs_(std::move(custom)), terminal_(std::move(terminal)) {
    for (CodecType t : {CodecType::LZ4_FRAME, CodecType::ZSTD, CodecType::ZLIB, CodecType::GZIP,
                        CodecType::LZMA2, CodecType::BZIP2}) {
      bool const present = std::any_of(codecs_.begin(), codecs_.end(),
                                       [&](auto const& c) { return c->type() == t; });
      if (present || (terminal_ && terminal_->type() == t) || !hasCodec(t)) {
        continue;
      }
      codecs_.push_back(getCodec(t, COMPRESSION_LEVEL_DEFAULT));
    }
    needsLength_ = terminal_ && terminal_->needsUncompressedLength();
    maxLength_ = terminal_ ? terminal_->maxUncompressedLength() : 0;
    for (auto const& c : codecs_) {
      needsLength_ = needsLength_ || c->needsUncompressedLength();
      maxLength_ = std::max(maxLength_, c->maxUncompressedLength());
    }
  }

  ~AutomaticCodec() override {
    terminal_.reset();
    for (auto& c : codecs_) {
      c.reset();
    }
  }

  std::vector<std::string> validPrefixes() const override {
    std::set<std::string> all;
    for (auto const& c : codecs_) {
      for (auto& p : c->validPrefixes()) {
        all.insert(std::move(p));
      }
    }
    return std::vector<std::string>(all.begin(), all.end());
  }

  bool canUncompress(IOBuf const* data, std::optional<std::uint64_t> len) const override {
    return std::any_of(codecs_.begin(), codecs_.end(),
                       [&](auto const& c) { return c->canUncompress(data, len); });
  }

 private:
  Codec* pick(IOBuf const* data, std::optional<std::uint64_t> len) const {
    for (auto const& c : codecs_) {
      if (c->canUncompress(data, len)) {
        return c.get();
      }
    }
    return terminal_.get();
  }

  std::uint64_t doMaxUncompressedLength() const override { return maxLength_; }
  bool doNeedsUncompressedLength() const override { return needsLength_; }

  std::unique_ptr<IOBuf> doCompress(IOBuf const*) override {
    throw std::runtime_error("AutomaticCodec error: compress() not supported.");
  }
  std::uint64_t doMaxCompressedLength(std::uint64_t) const override {
    throw std::runtime_error("AutomaticCodec error: maxCompressedLength() not supported.");
  }

  std::unique_ptr<IOBuf> doUncompress(
      IOBuf const* data, std::optional<std::uint64_t> len) override {
    Codec* c = pick(data, len);
    if (c == nullptr) {
      throw std::runtime_error("AutomaticCodec error: Unknown compressed data");
    }
    // The chosen codec works under this codec's limits.
    c->setUncompressedLengthLimit(uncompressedLengthLimit());
    c->setUncompressionMemoryLimit(uncompressionMemoryLimit());
    return c->uncompress(data, len);
  }

  std::optional<std::uint64_t> doGetUncompressedLength(
      IOBuf const* data, std::optional<std::uint64_t> len) const override {
    Codec* c = pick(data, len);
    if (c == nullptr) {
      return len;
    }
    return c->getUncompressedLength(data, len);
  }

  std::vector<std::unique_ptr<Codec>> codecs_;
  std::unique_ptr<Codec> terminal_;
  bool needsLength_{false};
  std::uint64_t maxLength_{0};
};

} // namespace

std::unique_ptr<Codec> getAutoUncompressionCodec(
    std::vector<std::unique_ptr<Codec>> customCodecs, std::unique_ptr<Codec> terminalCodec) {
  return std::make_unique<AutomaticCodec>(std::move(customCodecs), std::move(terminalCodec));
}

namespace detail {

std::unique_ptr<IOBuf> coalescedCopyIfChained(IOBuf const* data) {
  if (!data->isChained()) {
    return nullptr;
  }
  return data->cloneCoalescedWithHeadroomTailroom(0, 0);
}

bool peekPrefix(IOBuf const* data, void* out, std::size_t n) {
  io::Cursor c(data);
  return c.pullAtMost(out, n) == n;
}

bool startsWith(IOBuf const* data, StringPiece signature) {
  char buf[16];
  return signature.size() <= sizeof buf && peekPrefix(data, buf, signature.size()) &&
      std::memcmp(buf, signature.data(), signature.size()) == 0;
}

} // namespace detail

} // namespace zelko::compression
