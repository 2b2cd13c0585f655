#include <zelko/Unicode.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <zelko/String.h>

namespace {

std::string python() {
  char const* p = std::getenv("VESK_PYTHON");
  return p ? p : "/usr/bin/python3";
}

// Runs a Python script over an input file and returns its standard output.
std::string runPython(std::string const& script, std::string const& input) {
  char dir[] = "/tmp/unicodeTestXXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  std::string const scriptPath = std::string(dir) + "/s.py";
  std::string const inputPath = std::string(dir) + "/in.txt";
  std::ofstream(scriptPath) << script;
  std::ofstream(inputPath) << input;
  std::string const cmd = python() + " " + scriptPath + " " + inputPath;
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    out.append(buf, n);
  }
  EXPECT_EQ(::pclose(f), 0);
  std::remove(scriptPath.c_str());
  std::remove(inputPath.c_str());
  ::rmdir(dir);
  return out;
}

std::vector<char32_t> fixtureCodePoints() {
  std::vector<char32_t> cps = {0, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xD800,
                               0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::mt19937 rng(1);
  for (int i = 0; i < 2000; ++i) {
    cps.push_back(rng() % 0x110000);
  }
  return cps;
}

TEST(Utf8, EncodingMatchesPythonCodec) {
  auto const cps = fixtureCodePoints();
  std::string input;
  std::string ours;
  for (char32_t cp : cps) {
    input += std::to_string(cp) + "\n";
    ours += zelko::hexlify(zelko::codePointToUtf8(cp)) + "\n";
  }
  // Surrogates are encoded like any other three-byte value: surrogatepass.
  std::string const theirs = runPython(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(chr(int(line)).encode('utf-8', 'surrogatepass').hex())\n",
      input);
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(zelko::unicode_code_point_to_utf8(0x110000).size, 0);
  EXPECT_EQ(zelko::codePointToUtf8(0x110000), "");
}

// Strict decoding of whole byte strings: valid exactly when Python's strict
// UTF-8 codec accepts them, with the same code points.
TEST(Utf8, StrictDecodingMatchesPythonCodec) {
  std::mt19937 rng(2);
  std::vector<std::string> samples = {"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                      "\x80", "\xC3\x41", "\xC0\x80", "\xE0\x80\x80",
                                      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                                      "\xC3"};
  // Random short strings biased towards bytes that form sequences.
  unsigned char const alphabet[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                    0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    int const len = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < len; ++j) {
      s.push_back(static_cast<char>(alphabet[rng() % sizeof(alphabet)]));
    }
    samples.push_back(s);
  }
  std::string input;
  std::string ours;
  for (auto const& s : samples) {
    input += zelko::hexlify(s) + "\n";
    auto p = reinterpret_cast<unsigned char const*>(s.data());
    auto const e = p + s.size();
    std::string line;
    try {
      while (p < e) {
        line += std::to_string(zelko::utf8ToCodePoint(p, e, false)) + " ";
      }
    } catch (std::runtime_error const&) {
      line = "ERR";
    }
    ours += line + "\n";
  }
  std::string const theirs = runPython(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    try:\n"
      "        s = bytes.fromhex(line.strip()).decode('utf-8')\n"
      "        print(''.join(str(ord(c)) + ' ' for c in s))\n"
      "    except UnicodeDecodeError:\n"
      "        print('ERR')\n",
      input);
  EXPECT_EQ(ours, theirs);
}

TEST(Utf8, ErrorTextsAndSkipMode) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  Case const cases[] = {
      {"", "zelko::utf8ToCodePoint empty/invalid string"},
      {"\x80", "zelko::utf8ToCodePoint i=0 d=128"},
      {"\xC3\x41", "zelko::utf8ToCodePoint i=1 tmp=65"},
      {std::string("\xC0\x80", 2), "zelko::utf8ToCodePoint i=1 d=0"},
      {"\xE0\x80\x80", "zelko::utf8ToCodePoint i=2 d=0"},
      {"\xED\xA0\x80", "zelko::utf8ToCodePoint i=2 d=55296"},
      {"\xF4\x90\x80\x80", "zelko::utf8ToCodePoint encoding exceeds max unicode code point"},
      {"\xF8\x88\x80\x80\x80", "zelko::utf8ToCodePoint encoding length maxed out"},
      {"\xC3", "zelko::utf8ToCodePoint encoding length maxed out"},
  };
  for (auto const& c : cases) {
    auto p = reinterpret_cast<unsigned char const*>(c.bytes.data());
    try {
      zelko::utf8ToCodePoint(p, p + c.bytes.size(), false);
      ADD_FAILURE() << c.message;
    } catch (std::runtime_error const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::string const bad = "\xC3\x41";
  auto p = reinterpret_cast<unsigned char const*>(bad.data());
  auto const e = p + bad.size();
  EXPECT_EQ(zelko::utf8ToCodePoint(p, e, true), 0xFFFDu);
  EXPECT_EQ(zelko::utf8ToCodePoint(p, e, true), 0x41u);
  EXPECT_EQ(p, e);
}

} // namespace
