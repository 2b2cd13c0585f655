#include <zelko/String.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zelko/detail/SplitStringSimd.h>

namespace {

using zelko::PrettyType;
using zelko::StringPiece;

TEST(StringPrintf, MatchesSnprintfOnBothSidesOfStackBuffer) {
  for (std::size_t len : {0u, 1u, 126u, 127u, 128u, 129u, 5000u}) {
    std::string const word(len, 'w');
    std::string const ours = zelko::stringPrintf("%s|%d|%5.2f|%x", word.c_str(), -7, 3.14159, 255u);
    std::vector<char> ref(len + 64);
    int const n = std::snprintf(ref.data(), ref.size(), "%s|%d|%5.2f|%x", word.c_str(), -7, 3.14159, 255u);
    EXPECT_EQ(ours, std::string(ref.data(), static_cast<std::size_t>(n)));
  }
  std::string const exact127(127, 'x');
  EXPECT_EQ(zelko::stringPrintf("%s", exact127.c_str()).size(), 127u);
  std::string const exact128(128, 'x');
  EXPECT_EQ(zelko::stringPrintf("%s", exact128.c_str()), exact128);
}

TEST(StringPrintf, OutputFormsReplaceOrAppend) {
  std::string s = "old";
  zelko::stringPrintf(&s, "%d", 5);
  EXPECT_EQ(s, "5");
  std::string& same = zelko::stringAppendf(&s, "-%s", "x");
  EXPECT_EQ(&same, &s);
  EXPECT_EQ(s, "5-x");
}

TEST(PrettyPrint, ChoosesSuffixAndFormats) {
  struct Case {
    double v;
    PrettyType t;
    bool space;
    char const* text;
  };
  Case const cases[] = {
      {1500000, PrettyType::BYTES_DECIMAL, true, "1.5 MB"},
      {1536, PrettyType::BYTES_POW2, false, "1.5kB"},
      {0.0025, PrettyType::TIME, true, "2.5 ms"},
      {90, PrettyType::TIME_CLOCK, false, "1.5m "},
      {0, PrettyType::TIME, false, "0s "},
      {123456, PrettyType::COUNT_DECIMAL, false, "123.5k"},
      {-2048, PrettyType::BYTES_IEC, true, "-2 KiB"},
      {999.96, PrettyType::TIME, false, "1000s "},
      {0, PrettyType::BYTES_DECIMAL, false, "0B "},
      {1e-15, PrettyType::TIME, false, "1e-15s "},
      {-1500000, PrettyType::BYTES_DECIMAL, false, "-1.5MB"},
      {std::nan(""), PrettyType::TIME, false, "nan"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(zelko::prettyPrint(c.v, c.t, c.space), c.text) << c.text;
  }
}

TEST(PrettyPrint, OutOfRangeTypeIsRejectedNotReadPastTable) {
  EXPECT_THROW(zelko::prettyPrint(1, static_cast<PrettyType>(10), false), std::invalid_argument);
  EXPECT_THROW(zelko::prettyPrint(1, static_cast<PrettyType>(-1), false), std::invalid_argument);
  EXPECT_THROW(zelko::prettyToDouble(StringPiece("1"), static_cast<PrettyType>(99)),
               std::invalid_argument);
}

TEST(PrettyToDouble, ParsesLongestSuffixAndReportsFailures) {
  struct Case {
    char const* text;
    PrettyType t;
    double value;
  };
  Case const cases[] = {
      {"1.5 MB", PrettyType::BYTES_DECIMAL, 1500000}, {"2 KiB", PrettyType::BYTES_IEC, 2048},
      {"1.5m ", PrettyType::TIME_CLOCK, 90},          {"5s ", PrettyType::TIME, 5},
      {"42", PrettyType::COUNT_DECIMAL, 42},          {"42k", PrettyType::COUNT_DECIMAL, 42000},
      {"42 k", PrettyType::COUNT_DECIMAL, 42000},     {"5da", PrettyType::SI_PREFIX, 50},
      {"5d", PrettyType::SI_PREFIX, 0.5},             {"5m", PrettyType::SI_PREFIX, 0.005},
      {"5M", PrettyType::SI_PREFIX, 5000000},
  };
  for (auto const& c : cases) {
    EXPECT_DOUBLE_EQ(zelko::prettyToDouble(StringPiece(c.text), c.t), c.value) << c.text;
  }
  StringPiece view("1.5 MB");
  zelko::prettyToDouble(&view, PrettyType::BYTES_DECIMAL);
  EXPECT_TRUE(view.empty());

  StringPiece rest("3 x");
  EXPECT_EQ(zelko::prettyToDouble(&rest, PrettyType::COUNT_DECIMAL), 3);
  EXPECT_EQ(rest, "x");
  EXPECT_THROW(zelko::prettyToDouble(StringPiece("3 x"), PrettyType::COUNT_DECIMAL),
               zelko::ConversionError);
  try {
    zelko::prettyToDouble(StringPiece("3 x"), PrettyType::BYTES_DECIMAL);
    FAIL();
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "Unable to parse suffix \"x\"");
  }
  for (char const* bad : {"1.5m", "5", "5s"}) {
    PrettyType const t = std::string(bad) == "1.5m" ? PrettyType::TIME_CLOCK : PrettyType::TIME;
    EXPECT_THROW(zelko::prettyToDouble(StringPiece(bad), t), std::invalid_argument) << bad;
  }
  try {
    zelko::prettyToDouble(StringPiece(" x"), PrettyType::TIME);
    FAIL();
  } catch (zelko::ConversionError const& e) {
    EXPECT_STREQ(e.what(), "Unable to convert string to floating point value: \" x\"");
  }
}

// Our dump against the util-linux/bsd "hexdump -C" of the same bytes: equal
// line for line except that hexdump omits the padding of a short last line's
// text column and prints a final offset line.
TEST(HexDump, MatchesHexdumpCanonical) {
  std::mt19937 rng(9);
  for (std::size_t size : {1u, 8u, 9u, 16u, 17u, 20u, 100u, 333u}) {
    std::string data;
    for (std::size_t i = 0; i < size; ++i) {
      data.push_back(static_cast<char>(rng()));
    }
    char path[] = "/tmp/hexdumpTestXXXXXX";
    int const fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    FILE* f = ::popen((std::string("hexdump -C ") + path).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string theirs;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
      theirs.append(buf, n);
    }
    ASSERT_EQ(::pclose(f), 0);
    ::unlink(path);

    std::vector<std::string> lines;
    std::istringstream in(theirs);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    lines.pop_back(); // final offset
    std::size_t const lastCount = size % 16 ? size % 16 : 16;
    lines.back().insert(lines.back().size() - 1, 16 - lastCount, ' ');
    std::string expected;
    for (auto const& l : lines) {
      expected += l + "\n";
    }
    std::string const ours = zelko::hexDump(data.data(), data.size());
    EXPECT_EQ(ours, expected) << size;
    // Every line is 78 characters.
    std::istringstream check(ours);
    for (std::string line; std::getline(check, line);) {
      EXPECT_EQ(line.size(), 78u);
    }
  }
  EXPECT_EQ(zelko::hexDump("", 0), "");
}

TEST(HexDump, OffsetsPrintLow32BitsAndIteratorFormAddsNothing) {
  std::string line;
  char const byte = 'A';
  // Fake a 4 GiB offset by pointing before the byte: only hexDumpLine reads
  // data[offset..offset+n).
  auto const* base = reinterpret_cast<unsigned char const*>(
      reinterpret_cast<std::uintptr_t>(&byte) - 0x100000010ull);
  EXPECT_EQ(zelko::detail::hexDumpLine(base, 0x100000010ull, 0x100000011ull, line), 1u);
  EXPECT_EQ(line.substr(0, 10), "00000010  ");
  std::vector<std::string> lines;
  zelko::hexDump("abc", 3, std::back_inserter(lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), '|');
}

TEST(ErrnoStr, GivesPlatformTextAndKeepsErrno) {
  errno = 42;
  EXPECT_EQ(zelko::errnoStr(ENOENT), std::string(std::strerror(ENOENT)));
  EXPECT_EQ(errno, 42);
}

TEST(CaseConversion, EveryLengthAndAlignmentMatchesBytewiseMapping) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  alignas(16) char buf[64];
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t len = 0; len <= 20; ++len) {
      for (std::size_t off = 0; off + len <= all.size(); off += 13) {
        std::memcpy(buf + start, all.data() + off, len);
        zelko::toLowerAscii(buf + start, len);
        for (std::size_t i = 0; i < len; ++i) {
          unsigned char const c = static_cast<unsigned char>(all[off + i]);
          char const expected = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
          ASSERT_EQ(buf[start + i], expected) << start << " " << len << " " << off;
        }
        std::memcpy(buf + start, all.data() + off, len);
        zelko::toUpperAscii(buf + start, len);
        for (std::size_t i = 0; i < len; ++i) {
          unsigned char const c = static_cast<unsigned char>(all[off + i]);
          char const expected = static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
          ASSERT_EQ(buf[start + i], expected);
        }
      }
    }
  }
  std::string umlaut = "\xC3\x84" "BC";
  zelko::toLowerAscii(umlaut);
  EXPECT_EQ(umlaut, "\xC3\x84" "bc");
}

TEST(Trim, OnlySpaceTabNewlineCarriageReturn) {
  EXPECT_EQ(zelko::ltrimWhitespace(" \t\r\na "), "a ");
  EXPECT_EQ(zelko::rtrimWhitespace(" a \t\r\n"), " a");
  EXPECT_EQ(zelko::ltrimWhitespace("\va"), "\va");
  EXPECT_TRUE(zelko::trimWhitespace(" \n ").empty());
}

TEST(StripLeftMargin, RemovesCommonIndent) {
  EXPECT_EQ(zelko::stripLeftMargin("\n  a\n    b\n  "), "a\n  b\n");
  EXPECT_EQ(zelko::stripLeftMargin("abc"), "abc");
  EXPECT_EQ(zelko::stripLeftMargin("   "), "");
  EXPECT_EQ(zelko::stripLeftMargin("\n\ta\n\t\tb"), "a\n\tb");
}

TEST(Join, ExactSizeAndDelimiters) {
  std::vector<StringPiece> const pieces = {"a", "bc", "", "d"};
  EXPECT_EQ(zelko::join(',', pieces), "a,bc,,d");
  EXPECT_EQ(zelko::join("::", pieces), "a::bc::::d");
  EXPECT_EQ(zelko::join(',', std::vector<std::string>{}), "");
}

// Reference: a plain string_view::find loop.
std::vector<std::string> referenceSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto const pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

TEST(Split, SimdScalarAndReferenceAgreeAtEveryAlignment) {
  std::mt19937 rng(4);
  alignas(32) char buf[512];
  for (int round = 0; round < 2000; ++round) {
    std::size_t const len = rng() % 200;
    std::size_t const start = rng() % 64;
    for (std::size_t i = 0; i < len; ++i) {
      buf[start + i] = rng() % 4 == 0 ? ',' : static_cast<char>('a' + rng() % 3);
    }
    // The text is copied into a heap buffer of exactly its size so that any
    // read past the end is caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[len ? len : 1]);
    std::memcpy(exact.get(), buf + start, len);
    StringPiece const text(exact.get(), len);
    auto const expected = referenceSplit(text, ',');
    std::vector<StringPiece> simd, scalar, viaSplit;
    if (zelko::detail::cpuHasAvx2()) {
      zelko::detail::avx2SplitByChar(',', text, simd);
    } else {
      zelko::detail::scalarSplitByChar(',', text, simd);
    }
    zelko::detail::scalarSplitByChar(',', text, scalar);
    zelko::split(',', text, viaSplit);
    ASSERT_EQ(simd.size(), expected.size());
    ASSERT_EQ(scalar.size(), expected.size());
    ASSERT_EQ(viaSplit.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(simd[i], expected[i]);
      ASSERT_EQ(scalar[i], expected[i]);
      ASSERT_GE(simd[i].begin(), text.begin());
      ASSERT_LE(simd[i].end(), text.end());
    }
  }
  if (!zelko::detail::cpuHasAvx2()) {
    GTEST_SKIP() << "no AVX2 on this CPU: only the scalar path ran";
  }
}

TEST(Split, EdgeCasesAndIgnoreEmpty) {
  std::vector<StringPiece> out;
  zelko::split(',', "a,,b,", out);
  EXPECT_EQ(out, (std::vector<StringPiece>{"a", "", "b", ""}));
  out.clear();
  zelko::split(',', "", out);
  EXPECT_EQ(out, (std::vector<StringPiece>{""}));
  std::vector<std::string> strs;
  zelko::split(',', ",a,,b,", strs, true);
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "b"}));
  strs.clear();
  zelko::split("ab", "xabyabab", strs);
  EXPECT_EQ(strs, (std::vector<std::string>{"x", "y", "", ""}));
}

TEST(DelimCountTokens, AgreesWithSplitCounts) {
  using zelko::detail::delimCountTokens;
  EXPECT_EQ(delimCountTokens(',', ",a,,b", false), 4u);
  EXPECT_EQ(delimCountTokens(',', ",a,,b", true), 2u);
  EXPECT_EQ(delimCountTokens(',', "", false), 1u);
  EXPECT_EQ(delimCountTokens(',', "", true), 0u);
  EXPECT_EQ(delimCountTokens(StringPiece("ab"), "abab", false), 3u);
  EXPECT_EQ(delimCountTokens(StringPiece("ab"), "abab", true), 0u);
  EXPECT_EQ(delimCountTokens(StringPiece(""), "xyz", false), 1u);
  std::mt19937 rng(8);
  for (int i = 0; i < 500; ++i) {
    std::string s;
    for (std::size_t j = rng() % 30; j > 0; --j) {
      s.push_back("ab,"[rng() % 3]);
    }
    for (bool ignore : {false, true}) {
      std::vector<std::string> pieces;
      zelko::split(StringPiece(",a"), s, pieces, ignore);
      EXPECT_EQ(delimCountTokens(StringPiece(",a"), s, ignore), pieces.size()) << s;
      pieces.clear();
      zelko::split(',', s, pieces, ignore);
      EXPECT_EQ(delimCountTokens(',', s, ignore), pieces.size()) << s;
    }
  }
}

TEST(SubstringConversionCode, EqualityComparesCodeAndBytes) {
  std::string const a = "abc";
  std::string const b = "abc";
  zelko::SubstringConversionCode x{a, zelko::ConversionCode::NON_DIGIT_FOUND};
  zelko::SubstringConversionCode y{b, zelko::ConversionCode::NON_DIGIT_FOUND};
  EXPECT_TRUE(x == y);
  y.code = zelko::ConversionCode::SUCCESS;
  EXPECT_FALSE(x == y);
}

} // namespace

namespace {

// Compiles a snippet with the system compiler; true when it compiles.
bool compiles(std::string const& body, std::string* diagnostics) {
  char const* src = std::getenv("VESK_SOURCE_DIR");
  if (!src) {
    return false;
  }
  char dir[] = "/tmp/printfAttrXXXXXX";
  if (!::mkdtemp(dir)) {
    return false;
  }
  std::string const file = std::string(dir) + "/t.cpp";
  std::ofstream(file) << "#include <zelko/String.h>\nvoid f() {\n" << body << "\n}\n";
  std::string const cmd = std::string("c++ -std=c++20 -fsyntax-only -I") + src + " " + file +
      " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
    diagnostics->append(buf, n);
  }
  int const rc = p ? ::pclose(p) : -1;
  std::remove(file.c_str());
  ::rmdir(dir);
  return rc == 0;
}

TEST(StringPrintf, MismatchedArgumentDoesNotCompile) {
  std::string diag;
  ASSERT_TRUE(compiles("std::string s = zelko::stringPrintf(\"%d %s\", 1, \"x\");", &diag)) << diag;
  diag.clear();
  EXPECT_FALSE(compiles("std::string s = zelko::stringPrintf(\"%d %s\", \"x\", 1);", &diag));
  EXPECT_NE(diag.find("format"), std::string::npos) << diag;
  diag.clear();
  EXPECT_FALSE(compiles("std::string o; zelko::stringAppendf(&o, \"%s\", 5);", &diag));
}

} // namespace
