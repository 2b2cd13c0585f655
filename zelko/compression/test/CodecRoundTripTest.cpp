// Every codec against itself over chains with odd boundaries, and against
// independent peers: the Debian command-line tools and python's modules.
#include <zelko/compression/Compression.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/io/IOBufChains.h>
#include <zelko/io/IOBuf.h>

namespace {

using zelko::IOBuf;
using zelko::compression::Codec;
using zelko::compression::CodecType;
using zelko::compression::getCodec;
using zelko::testing::flatten;

// Compressible but not trivial: words from a small vocabulary with random
// bytes sprinkled in.
std::string sampleData(std::size_t n, unsigned seed) {
  static char const* const words[] = {"glasses ", "frame ",   "sensor ", "stream ",
                                      "pairing ", "record ",  "lens ",   "\x00\x01\x02\x03"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    if (rng() % 8 == 0) {
      s.push_back(static_cast<char>(rng()));
    } else {
      s += words[rng() % 8];
    }
  }
  s.resize(n);
  return s;
}

std::unique_ptr<IOBuf> oddChain(std::string const& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t const maxPiece = std::max<std::size_t>(1, bytes.size() / 7 + 13);
  return zelko::testing::chainWithRandomCuts(bytes, rng, 0, maxPiece);
}

struct TypeName {
  CodecType type;
  char const* name;
};

TypeName const kTypes[] = {
    {CodecType::UNCOMPRESSED, "Uncompressed"},
    {CodecType::LZ4, "Lz4"},
    {CodecType::SNAPPY, "Snappy"},
    {CodecType::ZLIB, "Zlib"},
    {CodecType::LZ4_LENGTH_PREFIXED, "Lz4Prefixed"},
    {CodecType::LZMA2, "Lzma2"},
    {CodecType::LZMA2_LENGTH_PREFIXED, "Lzma2Prefixed"},
    {CodecType::ZSTD, "Zstd"},
    {CodecType::GZIP, "Gzip"},
    {CodecType::LZ4_FRAME, "Lz4Frame"},
    {CodecType::BZIP2, "Bzip2"},
    {CodecType::ZSTD_FAST_LEVELS, "ZstdFast"},
};

class RoundTrip : public ::testing::TestWithParam<TypeName> {};

TEST_P(RoundTrip, ChainsFromOneKiBToSixteenMiB) {
  auto codec = getCodec(GetParam().type, zelko::compression::COMPRESSION_LEVEL_FASTEST);
  for (std::size_t size : {std::size_t(1024), std::size_t(65537), std::size_t(1) << 20,
                           (std::size_t(16) << 20) - 3}) {
    std::string const data = sampleData(size, static_cast<unsigned>(size));
    auto in = oddChain(data, 7);
    auto packed = codec->compress(in.get());
    ASSERT_LE(packed->computeChainDataLength(), codec->maxCompressedLength(size));
    // Feed the compressed bytes back with odd boundaries of their own.
    auto packedChain = oddChain(flatten(*packed), 11);
    std::optional<std::uint64_t> len;
    if (codec->needsUncompressedLength()) {
      len = size;
    }
    auto out = codec->uncompress(packedChain.get(), len);
    ASSERT_EQ(out->computeChainDataLength(), size) << GetParam().name;
    ASSERT_TRUE(flatten(*out) == data) << GetParam().name << " " << size;
    EXPECT_EQ(codec->uncompress(flatten(*packed), len), data);
    EXPECT_EQ(codec->compress(data).size() > 0, true);
  }
}

TEST_P(RoundTrip, EmptyInput) {
  auto codec = getCodec(GetParam().type);
  IOBuf empty;
  auto packed = codec->compress(&empty);
  std::optional<std::uint64_t> len;
  if (codec->needsUncompressedLength()) {
    len = 0;
  }
  auto out = codec->uncompress(packed.get(), len);
  EXPECT_EQ(out->computeChainDataLength(), 0u);
  EXPECT_EQ(codec->uncompress(&empty, std::optional<std::uint64_t>(0))->computeChainDataLength(), 0u);
  try {
    codec->uncompress(&empty, std::optional<std::uint64_t>(5));
    ADD_FAILURE() << "no throw";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Codec: invalid uncompressed length");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RoundTrip, ::testing::ValuesIn(kTypes),
    [](::testing::TestParamInfo<TypeName> const& i) { return std::string(i.param.name); });

// ---- independent peers -------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "codecXXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path const& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(std::filesystem::path const& p, std::string const& s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string readFile(std::filesystem::path const& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a shell command; returns its standard output, failing the test on a
// non-zero exit.
std::string run(std::string const& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr) << cmd;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  int const status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << out;
  return out;
}

struct Tool {
  CodecType type;
  char const* name;
  char const* compress;    // {in} -> {out}
  char const* uncompress;  // {in} -> {out}
};

Tool const kTools[] = {
    {CodecType::GZIP, "gzip", "gzip -c {in} > {out}", "gzip -dc {in} > {out}"},
    {CodecType::BZIP2, "bzip2", "bzip2 -c {in} > {out}", "bzip2 -dc {in} > {out}"},
    {CodecType::LZMA2, "xz", "xz -c {in} > {out}", "xz -dc {in} > {out}"},
    {CodecType::ZSTD, "zstd", "zstd -q -c {in} > {out}", "zstd -q -dc {in} > {out}"},
    {CodecType::LZ4_FRAME, "lz4", "lz4 -q -c {in} > {out}", "lz4 -q -dc {in} > {out}"},
};

std::string fill(std::string cmd, std::filesystem::path const& in, std::filesystem::path const& out) {
  auto put = [&](std::string const& key, std::string const& value) {
    auto pos = cmd.find(key);
    cmd.replace(pos, key.size(), "'" + value + "'");
  };
  put("{in}", in.string());
  put("{out}", out.string());
  return cmd;
}

class CommandLine : public ::testing::TestWithParam<Tool> {};

TEST_P(CommandLine, InteroperatesBothWays) {
  Tool const& t = GetParam();
  TempDir dir;
  std::string const data = sampleData(3 << 20, 42);
  auto codec = getCodec(t.type);

  auto packed = codec->compress(oddChain(data, 3).get());
  writeFile(dir.path() / "ours", flatten(*packed));
  run(fill(t.uncompress, dir.path() / "ours", dir.path() / "ours.out"));
  EXPECT_TRUE(readFile(dir.path() / "ours.out") == data) << t.name << " could not read ours";

  writeFile(dir.path() / "plain", data);
  run(fill(t.compress, dir.path() / "plain", dir.path() / "theirs"));
  auto theirs = oddChain(readFile(dir.path() / "theirs"), 5);
  auto back = codec->uncompress(theirs.get());
  EXPECT_TRUE(flatten(*back) == data) << "we could not read " << t.name;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CommandLine, ::testing::ValuesIn(kTools),
    [](::testing::TestParamInfo<Tool> const& i) { return std::string(i.param.name); });

TEST(CommandLine, ToolsReadTheContentSizeWeWrite) {
  TempDir dir;
  std::string const data = sampleData(123457, 9);
  auto in = oddChain(data, 1);
  writeFile(dir.path() / "a.zst", flatten(*getCodec(CodecType::ZSTD)->compress(in.get())));
  writeFile(dir.path() / "a.lz4", flatten(*getCodec(CodecType::LZ4_FRAME)->compress(in.get())));
  std::string const zl = run("zstd -lv '" + (dir.path() / "a.zst").string() + "' 2>&1");
  EXPECT_NE(zl.find("Decompressed Size:"), std::string::npos) << zl;
  EXPECT_NE(zl.find("(123457 B)"), std::string::npos) << zl;
  std::string const ll = run("lz4 -v --list '" + (dir.path() / "a.lz4").string() + "' 2>&1");
  EXPECT_NE(ll.find(" 123457 "), std::string::npos) << ll;
}

struct PythonPeer {
  CodecType type;
  char const* name;
  char const* compress;    // python expression over `data`
  char const* uncompress;  // python expression over `data`
};

PythonPeer const kPython[] = {
    {CodecType::ZLIB, "zlib", "zlib.compress(data, 9)", "zlib.decompress(data)"},
    {CodecType::GZIP, "gzip", "gzip.compress(data)", "zlib.decompress(data, 31)"},
    {CodecType::BZIP2, "bz2", "bz2.compress(data)", "bz2.decompress(data)"},
    {CodecType::LZMA2, "lzma", "lzma.compress(data)", "lzma.decompress(data)"},
};

class Python : public ::testing::TestWithParam<PythonPeer> {};

TEST_P(Python, InteroperatesBothWays) {
  PythonPeer const& p = GetParam();
  TempDir dir;
  std::string const data = sampleData(1 << 20, 77);
  auto codec = getCodec(p.type);
  writeFile(dir.path() / "plain", data);
  writeFile(dir.path() / "ours", flatten(*codec->compress(oddChain(data, 2).get())));
  std::string const script =
      std::string("import sys, zlib, gzip, bz2, lzma\n"
                  "d = sys.argv[1]\n"
                  "data = open(d + '/ours', 'rb').read()\n"
                  "assert ") + p.uncompress + " == open(d + '/plain', 'rb').read()\n"
      "data = open(d + '/plain', 'rb').read()\n"
      "open(d + '/theirs', 'wb').write(" + p.compress + ")\n";
  writeFile(dir.path() / "peer.py", script);
  run(std::string(VESK_TEST_PYTHON) + " '" + (dir.path() / "peer.py").string() + "' '" +
      dir.path().string() + "'");
  auto back = codec->uncompress(oddChain(readFile(dir.path() / "theirs"), 4).get());
  EXPECT_TRUE(flatten(*back) == data);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Python, ::testing::ValuesIn(kPython),
    [](::testing::TestParamInfo<PythonPeer> const& i) { return std::string(i.param.name); });

} // namespace
