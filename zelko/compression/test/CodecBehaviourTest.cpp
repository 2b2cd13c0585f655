// Checks, messages, limits and the streaming state machine of the codecs.
#include <zelko/compression/Compression.h>
#include <zelko/compression/Zlib.h>
#include <zelko/compression/Zstd.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <zelko/Varint.h>
#include <zelko/io/IOBuf.h>

namespace {

using zelko::ByteRange;
using zelko::IOBuf;
using zelko::MutableByteRange;
using zelko::compression::Codec;
using zelko::compression::CodecType;
using zelko::compression::getCodec;
using zelko::compression::getStreamCodec;
using zelko::compression::StreamCodec;
using zelko::testing::flatten;
using FlushOp = StreamCodec::FlushOp;

template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no throw";
}

std::unique_ptr<IOBuf> bufOf(std::string const& s) {
  return std::make_unique<IOBuf>(IOBuf::COPY_BUFFER, s.data(), s.size());
}

TEST(Registry, RejectsUnknownAndUnsupportedTypes) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  std::vector<Case> cases = {
      {[] { getCodec(CodecType::USER_CODEC); }, "Compression type 0 not supported"},
      {[] { getStreamCodec(CodecType::LZ4); }, "Compression type 2 not supported"},
      {[] { zelko::compression::hasCodec(static_cast<CodecType>(13)); },
       "Compression type 13 invalid"},
      {[] { zelko::compression::hasStreamCodec(static_cast<CodecType>(-1)); },
       "Compression type 18446744073709551615 invalid"},
      {[] { getCodec(CodecType::LZ4, 0); }, "LZ4Codec: invalid level: 0"},
      {[] { getCodec(CodecType::UNCOMPRESSED, 1); }, "NoCompressionCodec: invalid level 1"},
      {[] { getCodec(CodecType::SNAPPY, 2); }, "SnappyCodec: invalid level: 2"},
      {[] { getCodec(CodecType::ZLIB, 10); }, "ZlibStreamCodec: invalid level: 10"},
      {[] { getCodec(CodecType::LZMA2, -4); }, "LZMA2Codec: invalid level: -4"},
      {[] { getCodec(CodecType::ZSTD, 0); }, "ZSTD: invalid level: 0"},
      {[] { getCodec(CodecType::ZSTD_FAST_LEVELS, 0); }, "ZSTD: invalid level: 0"},
      {[] { getCodec(CodecType::BZIP2, 0); }, "Bzip2: invalid level: 0"},
      {[] {
         auto o = zelko::compression::zlib::defaultZlibOptions();
         o.windowSize = 8;
         zelko::compression::zlib::getCodec(o, 10);
       },
       "ZlibStreamCodec: invalid level: 10"},
      {[] {
         auto o = zelko::compression::zlib::defaultZlibOptions();
         o.windowSize = 8;
         zelko::compression::zlib::getCodec(o);
       },
       "ZlibStreamCodec: invalid windowSize option: 8"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(errorOf(c.call), c.message);
  }
  for (int t = 1; t < 13; ++t) {
    EXPECT_TRUE(zelko::compression::hasCodec(static_cast<CodecType>(t)));
  }
  EXPECT_FALSE(zelko::compression::hasStreamCodec(CodecType::SNAPPY));
  EXPECT_TRUE(zelko::compression::hasStreamCodec(CodecType::ZSTD_FAST_LEVELS));
}

TEST(Codec, LevelsReachTheLibraries) {
  std::string const data(4000, 'a');
  EXPECT_EQ(getCodec(CodecType::GZIP, zelko::compression::COMPRESSION_LEVEL_BEST)
                ->compress(data)
                .substr(0, 2),
            "\x1F\x8B");
  EXPECT_EQ(getCodec(CodecType::ZLIB)->compress(data).substr(0, 2), "\x78\x9C");
  auto fast = getCodec(CodecType::ZSTD_FAST_LEVELS, 3);
  EXPECT_EQ(fast->type(), CodecType::ZSTD_FAST_LEVELS);
  zelko::compression::zstd::Options o(3);
  o.set(ZSTD_c_compressionLevel, 0);
  EXPECT_EQ(zelko::compression::zstd::getCodec(std::move(o))->type(),
            CodecType::ZSTD_FAST_LEVELS);
  EXPECT_EQ(zelko::compression::zstd::getCodec(zelko::compression::zstd::Options(5))->type(),
            CodecType::ZSTD);
  auto odd = zelko::compression::zlib::defaultGzipOptions();
  odd.windowSize = 12;
  auto user = zelko::compression::zlib::getCodec(odd);
  EXPECT_EQ(user->type(), CodecType::USER_CODEC);
  EXPECT_TRUE(user->validPrefixes().empty());
  std::string const packed = user->compress(data);
  EXPECT_FALSE(user->canUncompress(packed));
  EXPECT_EQ(user->uncompress(packed), data);
}

TEST(Codec, RecognitionNeedsWholeSignatures) {
  struct Case {
    CodecType type;
    std::string data;
    bool recognised;
  };
  std::vector<Case> cases = {
      {CodecType::LZ4_FRAME, std::string("\x04\x22\x4D", 3), false},
      {CodecType::LZ4_FRAME, std::string("\x04\x22\x4D\x18", 4), true},
      {CodecType::ZSTD, std::string("\x28\xB5\x2F\xFD", 4), true},
      {CodecType::ZSTD, std::string("\x50\x2A\x4D\x18\0\0\0\0", 8), false},  // skippable
      {CodecType::BZIP2, "BZh", false},
      {CodecType::BZIP2, "BZh9", true},
      {CodecType::LZMA2, std::string("\xFD" "7zXZ\x00\x00", 7), false},
      {CodecType::LZMA2, std::string("\xFD" "7zXZ\x00\x00\x04", 8), true},
      {CodecType::ZLIB, "\x78\x9C", true},
      {CodecType::ZLIB, "\x78\x9D", false},
      {CodecType::GZIP, "\x1F\x8B", true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(getCodec(c.type)->canUncompress(c.data), c.recognised)
        << static_cast<int>(c.type) << " " << c.data.size();
  }
  auto prefixes = getCodec(CodecType::ZLIB)->validPrefixes();
  EXPECT_EQ(prefixes.size(), 132u);
  for (char const* p : {"\x78\x9C", "\x78\x01", "\x78\xDA", "\x08\x1D"}) {
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), std::string(p, 2)), prefixes.end());
  }
  EXPECT_EQ(prefixes[0], std::string("\x08\x1D", 2));
  EXPECT_EQ(prefixes[1], std::string("\x08\x3C", 2));
}

TEST(Codec, LengthChecksOfBlockCodecs) {
  std::string const data(300, 'x');
  auto prefixed = getCodec(CodecType::LZ4_LENGTH_PREFIXED);
  std::string const packed = prefixed->compress(data);
  EXPECT_EQ(packed.substr(0, 2), "\xAC\x02");
  EXPECT_EQ(prefixed->uncompress(packed, std::optional<std::uint64_t>(300)), data);
  EXPECT_EQ(errorOf([&] { prefixed->uncompress(packed, std::optional<std::uint64_t>(301)); }),
            "LZ4Codec: invalid uncompressed length");

  auto raw = getCodec(CodecType::LZ4);
  std::string const rawPacked = raw->compress(data);
  EXPECT_EQ(errorOf([&] { raw->uncompress(rawPacked); }), "Codec: uncompressed length required");
  EXPECT_EQ(errorOf([&] { raw->uncompress(rawPacked, std::optional<std::uint64_t>(400)); }),
            "LZ4 decompression returned invalid value 300");

  auto snappy = getCodec(CodecType::SNAPPY);
  std::string const seven = snappy->compress(std::string("1234567"));
  EXPECT_EQ(errorOf([&] { snappy->uncompress(seven, std::optional<std::uint64_t>(8)); }),
            "snappy: invalid uncompressed length");
  // Several small buffers give the same bytes as their concatenation.
  auto chain = zelko::testing::chainOf({"abc", "", "defgh", "ijkl"});
  EXPECT_EQ(flatten(*snappy->compress(chain.get())), snappy->compress(std::string("abcdefghijkl")));

  auto pass = getCodec(CodecType::UNCOMPRESSED);
  auto in = bufOf("shared");
  auto out = pass->compress(in.get());
  EXPECT_EQ(out->data(), in->data());
  EXPECT_EQ(errorOf([&] { pass->uncompress(in.get(), std::optional<std::uint64_t>(5)); }),
            "NoCompressionCodec: invalid uncompressed length");
}

// Stored lengths come from the data: they are checked before any buffer of
// that size is made.
TEST(Codec, StoredLengthsAreCheckedBeforeAllocation) {
  std::uint8_t buf[16];
  std::size_t n = zelko::encodeVarint(std::uint64_t(1) << 40, buf);
  buf[n++] = 0x00;
  std::string const hugeLz4(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(errorOf([&] { getCodec(CodecType::LZ4_LENGTH_PREFIXED)->uncompress(hugeLz4); }),
            "Codec: uncompressed length too large");

  n = zelko::encodeVarint(0x7E000000, buf);  // the LZ4 maximum, above the default limit
  buf[n++] = 0x00;
  EXPECT_EQ(errorOf([&] {
              getCodec(CodecType::LZ4_LENGTH_PREFIXED)
                  ->uncompress(std::string(reinterpret_cast<char*>(buf), n));
            }),
            "Codec: uncompressed length exceeds the limit of 1073741824 bytes");

  n = zelko::encodeVarint(0xFFFFFFFF, buf);
  buf[n++] = 0x00;
  EXPECT_EQ(errorOf([&] {
              getCodec(CodecType::SNAPPY)->uncompress(std::string(reinterpret_cast<char*>(buf), n));
            }),
            "Codec: uncompressed length exceeds the limit of 1073741824 bytes");

  auto raw = getCodec(CodecType::LZ4);
  EXPECT_EQ(errorOf([&] { raw->uncompress(std::string("x"), std::uint64_t(1) << 31); }),
            "Codec: uncompressed length too large");
}

// A small input that expands past the length limit is refused, whatever
// the codec; the same input passes with the limit raised.
TEST(Codec, OneKiBBombIsRefused) {
  struct Case {
    CodecType type;
    std::size_t expanded;
  };
  for (Case c : {Case{CodecType::ZSTD, 16 << 20}, Case{CodecType::GZIP, 960 << 10},
                 Case{CodecType::ZLIB, 960 << 10}, Case{CodecType::BZIP2, 16 << 20},
                 Case{CodecType::LZMA2, 4 << 20}, Case{CodecType::LZ4_FRAME, 200 << 10},
                 Case{CodecType::LZ4_LENGTH_PREFIXED, 200 << 10}}) {
    auto codec = getCodec(c.type, zelko::compression::COMPRESSION_LEVEL_BEST);
    std::string const bomb = codec->compress(std::string(c.expanded, '\0'));
    ASSERT_LE(bomb.size(), 1024u) << static_cast<int>(c.type);
    codec->setUncompressedLengthLimit(c.expanded / 4);
    EXPECT_NE(errorOf([&] { codec->uncompress(bomb); }).find("exceeds the limit"),
              std::string::npos)
        << static_cast<int>(c.type);
    auto autoCodec = zelko::compression::getAutoUncompressionCodec();
    autoCodec->setUncompressedLengthLimit(c.expanded - 1);
    if (autoCodec->canUncompress(bomb)) {
      EXPECT_NE(errorOf([&] { autoCodec->uncompress(bomb); }).find("exceeds the limit"),
                std::string::npos)
          << static_cast<int>(c.type);
    }
    codec->setUncompressedLengthLimit(c.expanded);
    EXPECT_EQ(codec->uncompress(bomb).size(), c.expanded);
  }
  // With a small declared length the output stops right past it.
  for (CodecType t : {CodecType::LZ4_FRAME, CodecType::LZMA2, CodecType::BZIP2}) {
    auto codec = getCodec(t);
    std::string const bomb = codec->compress(std::string(16 << 20, '\0'));
    std::string const message = errorOf([&] { codec->uncompress(bomb, std::uint64_t(10)); });
    EXPECT_TRUE(message == "LZ4Frame error: Invalid uncompressedLength" ||
                message == "Codec: invalid uncompressed length")
        << message;
  }
}

TEST(Codec, XzDecoderMemoryIsBounded) {
  auto codec = getCodec(CodecType::LZMA2);
  EXPECT_EQ(codec->uncompressionMemoryLimit(), zelko::compression::kDefaultUncompressionMemoryLimit);
  std::string const data(100000, 'q');
  std::string const packed = codec->compress(data);  // preset 6: an 8 MiB dictionary
  codec->setUncompressionMemoryLimit(1 << 20);
  EXPECT_EQ(errorOf([&] { codec->uncompress(packed); }), "LZMA2StreamCodec: error: 6");
  codec->setUncompressionMemoryLimit(64 << 20);
  EXPECT_EQ(codec->uncompress(packed), data);
}

TEST(Codec, JunkAfterEndAndWrongLengths) {
  for (CodecType t : {CodecType::LZMA2, CodecType::ZSTD, CodecType::GZIP, CodecType::BZIP2}) {
    auto codec = getCodec(t);
    std::string const packed = codec->compress(std::string(1000, 'j'));
    EXPECT_EQ(errorOf([&] { codec->uncompress(packed + "junk"); }),
              "Codec: Junk after end of data")
        << static_cast<int>(t);
  }
  auto zstd = getCodec(CodecType::ZSTD);
  auto packed = zstd->compress(bufOf(std::string(5000, 'z')).get());
  EXPECT_EQ(zstd->getUncompressedLength(packed.get()), std::optional<std::uint64_t>(5000));
  EXPECT_EQ(errorOf([&] { zstd->uncompress(packed.get(), std::optional<std::uint64_t>(4999)); }),
            "ZSTD: invalid uncompressed length");
}

TEST(Codec, Lz4FrameRecoversAfterIncompleteFrame) {
  auto codec = getCodec(CodecType::LZ4_FRAME);
  std::string data(100000, '\0');
  std::mt19937 rng(3);
  for (auto& ch : data) {
    ch = static_cast<char>(rng() % 16);
  }
  std::string const packed = codec->compress(data);
  EXPECT_EQ(errorOf([&] { codec->uncompress(packed.substr(0, packed.size() / 2)); }),
            "LZ4Frame error: Incomplete frame");
  EXPECT_EQ(codec->uncompress(packed), data);
}

TEST(StreamCodec, StateMachineMessages) {
  auto codec = getStreamCodec(CodecType::ZSTD);
  std::string const text = "streaming";
  std::uint8_t outBuf[1024];
  codec->resetStream();
  ByteRange in(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
  MutableByteRange out(outBuf, sizeof outBuf);
  EXPECT_TRUE(codec->compressStream(in, out, FlushOp::END));
  EXPECT_EQ(errorOf([&] { codec->compressStream(in, out, FlushOp::NONE); }),
            "Codec: state is 5; expected state 1");

  auto bz = getStreamCodec(CodecType::BZIP2);
  bz->resetStream();
  ByteRange in2(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
  MutableByteRange out2(outBuf, sizeof outBuf);
  EXPECT_EQ(errorOf([&] { bz->compressStream(in2, out2, FlushOp::FLUSH); }),
            "Bzip2StreamCodec: FlushOp::FLUSH not supported");

  auto z = getStreamCodec(CodecType::ZLIB);
  z->resetStream();
  std::string big(200000, '\0');
  std::mt19937 rng(1);
  for (auto& ch : big) {
    ch = static_cast<char>(rng());
  }
  ByteRange in3(reinterpret_cast<std::uint8_t const*>(big.data()), big.size());
  MutableByteRange out3(outBuf, 16);  // too small to finish the flush
  EXPECT_FALSE(z->compressStream(in3, out3, FlushOp::FLUSH));
  EXPECT_EQ(errorOf([&] { z->compressStream(in3, out3, FlushOp::NONE); }),
            "Codec: state is 2; expected state 1");

  auto u = getStreamCodec(CodecType::ZSTD);
  ByteRange empty;
  MutableByteRange o(outBuf, sizeof outBuf);
  u->resetStream();
  EXPECT_TRUE(u->uncompressStream(empty, o));
  u->resetStream(5);
  EXPECT_FALSE(u->uncompressStream(empty, o));

  auto lp = getStreamCodec(CodecType::LZMA2_LENGTH_PREFIXED);
  lp->resetStream();
  ByteRange in4(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
  EXPECT_EQ(errorOf([&] { lp->compressStream(in4, o, FlushOp::END); }),
            "Codec: uncompressed length required");
}

TEST(StreamCodec, PrefixedXzDecodesOneBytePerCall) {
  auto codec = getStreamCodec(CodecType::LZMA2_LENGTH_PREFIXED);
  std::string const data(100000, 'p');
  std::string const packed = codec->compress(data);
  codec->resetStream();
  std::string out(data.size(), '\0');
  MutableByteRange output(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  bool done = false;
  for (std::size_t i = 0; i < packed.size() && !done; ++i) {
    ByteRange one(reinterpret_cast<std::uint8_t const*>(packed.data()) + i, 1);
    done = codec->uncompressStream(one, output, i + 1 == packed.size() ? FlushOp::END : FlushOp::NONE);
    ASSERT_TRUE(one.empty());
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(out, data);
}

TEST(StreamCodec, LongInputIsSlicedAndEndedOnce) {
  std::string data(10 << 20, '\0');
  std::mt19937 rng(8);
  for (std::size_t i = 0; i < data.size(); i += 64) {
    data[i] = static_cast<char>(rng());
  }
  for (CodecType t : {CodecType::ZLIB, CodecType::BZIP2}) {
    auto codec = getStreamCodec(t, zelko::compression::COMPRESSION_LEVEL_FASTEST);
    codec->resetStream(data.size());
    std::string out(codec->maxCompressedLength(data.size()), '\0');
    ByteRange in(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
    MutableByteRange o(reinterpret_cast<std::uint8_t*>(out.data()), out.size());
    EXPECT_TRUE(codec->compressStream(in, o, FlushOp::END));
    EXPECT_TRUE(in.empty());
    out.resize(out.size() - o.size());
    EXPECT_EQ(getCodec(t)->uncompress(out), data);
  }
}

TEST(Varint, DecodesAndRejects) {
  struct Case {
    std::string bytes;
    bool ok;
    std::uint64_t value;
    std::size_t consumed;
    zelko::DecodeVarintError error;
  };
  std::vector<Case> cases = {
      {std::string("\x80\x01", 2), true, 128, 2, {}},
      {std::string("\x00", 1), true, 0, 1, {}},
      {std::string("\x80", 1), false, 0, 0, zelko::DecodeVarintError::TOO_FEW_BYTES},
      {std::string(10, '\xFF') + "x", false, 0, 0, zelko::DecodeVarintError::TOO_MANY_BYTES},
      {std::string(9, '\xFF') + "\x01", true, ~std::uint64_t(0), 10, {}},
  };
  for (auto const& c : cases) {
    ByteRange r(reinterpret_cast<std::uint8_t const*>(c.bytes.data()), c.bytes.size());
    auto v = zelko::tryDecodeVarint(r);
    ASSERT_EQ(bool(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
      EXPECT_EQ(c.bytes.size() - r.size(), c.consumed);
    } else {
      EXPECT_EQ(v.error(), c.error);
      EXPECT_EQ(r.size(), c.bytes.size());
    }
  }
}

TEST(AutomaticCodec, PicksByPrefixAndHonoursCustomCodecs) {
  auto autoCodec = zelko::compression::getAutoUncompressionCodec();
  std::string const data = "automatic uncompression of several formats";
  for (CodecType t : {CodecType::LZ4_FRAME, CodecType::ZSTD, CodecType::ZLIB, CodecType::GZIP,
                      CodecType::LZMA2, CodecType::BZIP2}) {
    EXPECT_EQ(autoCodec->uncompress(getCodec(t)->compress(data)), data) << static_cast<int>(t);
  }
  EXPECT_EQ(errorOf([&] { autoCodec->compress(data); }),
            "AutomaticCodec error: compress() not supported.");
  EXPECT_EQ(errorOf([&] { autoCodec->maxCompressedLength(1); }),
            "AutomaticCodec error: maxCompressedLength() not supported.");
  EXPECT_EQ(errorOf([&] { autoCodec->uncompress(std::string("\xFD" "7zXZ\x00\x00", 7)); }),
            "AutomaticCodec error: Unknown compressed data");
  EXPECT_EQ(autoCodec->uncompress(std::string()), "");

  std::vector<std::unique_ptr<Codec>> custom;
  custom.push_back(getCodec(CodecType::LZ4));
  auto needy = zelko::compression::getAutoUncompressionCodec(std::move(custom));
  EXPECT_EQ(errorOf([&] { needy->uncompress(getCodec(CodecType::ZSTD)->compress(data)); }),
            "Codec: uncompressed length required");

  auto terminal = zelko::compression::getAutoUncompressionCodec(
      {}, getCodec(CodecType::SNAPPY));
  EXPECT_EQ(terminal->uncompress(getCodec(CodecType::SNAPPY)->compress(data)), data);
}

} // namespace
