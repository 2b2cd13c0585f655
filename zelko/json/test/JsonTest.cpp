#include <zelko/json/json.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zelko/Conv.h>
#include <zelko/Unicode.h>

namespace zelko {
namespace {

using D = dynamic;
using json::serialization_opts;

// ---- the independent peer -------------------------------------------------

std::string toHex(std::string const& bytes) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// python's answers, one per request: the canonical JSON of what it read, or
// nullopt when it refused the document. Empty when python cannot run.
std::vector<std::optional<std::string>> askPython(
    std::vector<std::pair<std::string, std::string>> const& requests) {
  std::string dir = ::testing::TempDir() + "json_peer_" + std::to_string(::getpid());
  std::string in = dir + ".in";
  std::string out = dir + ".out";
  {
    std::ofstream f(in, std::ios::binary);
    for (auto const& [mode, doc] : requests) {
      f << mode << ' ' << toHex(doc) << '\n';
    }
  }
  std::string command = std::string("'") + VESK_TEST_PYTHON + "' '" + VESK_TEST_SOURCE_DIR +
      "/zelko/json/test/json_peer.py' < '" + in + "' > '" + out + "'";
  std::vector<std::optional<std::string>> answers;
  if (std::system(command.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("ok ", 0) == 0) {
        answers.emplace_back(line.substr(3));
      } else {
        answers.emplace_back(std::nullopt);
      }
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return answers;
}

// Same kinds, same numbers bit for bit (sign of zero included).
bool identical(D const& a, D const& b) {
  if (a.isDouble() && b.isDouble()) {
    double x = a.getDouble();
    double y = b.getDouble();
    if (std::isnan(x) && std::isnan(y)) {
      return true;
    }
    return std::memcmp(&x, &y, sizeof(x)) == 0;
  }
  if (a.type() != b.type()) {
    return false;
  }
  if (a.isArray()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!identical(a.getArray()[i], b.getArray()[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.isObject()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (auto const& kv : a.items()) {
      auto it = b.find(kv.first);
      if (it == b.items().end() || !identical(kv.second, it->second)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// python writes whole floats as 1.0 and we read them as doubles, but it
// writes integers as integers: the kinds agree except that python has no
// int64 limit (kept out of the accepted rows).
std::optional<D> ourParse(std::string const& doc, serialization_opts const& opts) {
  try {
    return parseJson(doc, opts);
  } catch (json::parse_error const&) {
  } catch (ConversionError const&) {
  }
  return std::nullopt;
}

enum class Verdict { Both, Neither, OnlyOurs, OnlyPython };

struct DocCase {
  std::string doc;
  Verdict verdict;
};

void checkAgainstPython(std::vector<DocCase> const& cases, char const* mode, serialization_opts const& opts) {
  std::vector<std::pair<std::string, std::string>> requests{{"has_json5", ""}};
  for (auto const& c : cases) {
    requests.emplace_back(mode, c.doc);
  }
  auto answers = askPython(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python peer did not run";
  if (std::string(mode) == "json5" && !answers[0]) {
    GTEST_SKIP() << "python json5 is not installed";
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& c = cases[i];
    auto const& theirs = answers[i + 1];
    SCOPED_TRACE("document: " + c.doc);
    auto ours = ourParse(c.doc, opts);
    bool const weAccept = c.verdict == Verdict::Both || c.verdict == Verdict::OnlyOurs;
    bool const theyAccept = c.verdict == Verdict::Both || c.verdict == Verdict::OnlyPython;
    EXPECT_EQ(ours.has_value(), weAccept);
    EXPECT_EQ(theirs.has_value(), theyAccept);
    if (ours && theirs && c.verdict == Verdict::Both) {
      D const fromPython = parseJson(*theirs);
      EXPECT_TRUE(identical(*ours, fromPython)) << "python read " << *theirs << ", we read " << toJson(*ours);
    }
  }
}

TEST(JsonReader, AcceptsAndRejectsLikePython) {
  using V = Verdict;
  std::string deep;
  for (int i = 0; i < 100; ++i) {
    deep += '[';
  }
  deep += "0";
  for (int i = 0; i < 100; ++i) {
    deep += ']';
  }
  std::vector<DocCase> const cases = {
      {"{}", V::Both},
      {"[]", V::Both},
      {"[ ]", V::Both},
      {" \t\r\n1 \n", V::Both},
      {"1", V::Both},
      {"-0", V::Both},
      {"-0.0", V::Both},
      {"1.5e3", V::Both},
      {"1E-2", V::Both},
      {"1e+2", V::Both},
      {"0.1", V::Both},
      {"5e-324", V::Both},
      {"2.2250738585072014e-308", V::Both},
      {"1.7976931348623157e308", V::Both},
      {"1e400", V::Both},
      {"-1e400", V::Both},
      {"9223372036854775807", V::Both},
      {"-9223372036854775808", V::Both},
      {"123456789012345678", V::Both},
      {"true", V::Both},
      {"false", V::Both},
      {"null", V::Both},
      {"NaN", V::Both},
      {"Infinity", V::Both},
      {"-Infinity", V::Both},
      {R"("a\u00e9b")", V::Both},
      {R"("\ud83d\ude00")", V::Both},
      {R"("\u0000")", V::Both},
      {R"("\/\"\\\b\f\n\r\t")", V::Both},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", V::Both},
      {R"({"a":1,"a":2})", V::Both},
      {R"({"a":[1,{"b":null}],"c":{"d":"e"}})", V::Both},
      {R"({"":0})", V::Both},
      {deep, V::Both},
      // Rejected by both.
      {"", V::Neither},
      {"   ", V::Neither},
      {"[1,]", V::Neither},
      {R"({"a":1,})", V::Neither},
      {"[,]", V::Neither},
      {"{,}", V::Neither},
      {"{1:2}", V::Neither},
      {R"({"a" 1})", V::Neither},
      {"[1,2", V::Neither},
      {"[1 2]", V::Neither},
      {R"({"a":1 "b":2})", V::Neither},
      {"1 2", V::Neither},
      {"'a'", V::Neither},
      {R"("abc)", V::Neither},
      {R"("\x41")", V::Neither},
      {R"("\u12")", V::Neither},
      {R"("\u12g4")", V::Neither},
      {"-", V::Neither},
      {"+1", V::Neither},
      {".5", V::Neither},
      {"1e", V::Neither},
      {"1e+", V::Neither},
      {"--1", V::Neither},
      {"tru", V::Neither},
      {"true1", V::Neither},
      {"nan", V::Neither},
      {"infinity", V::Neither},
      {"/*c*/1", V::Neither},
      {"0x10", V::Neither},
      {"{\"a\":}", V::Neither},
      {"]", V::Neither},
      // Extensions of ours: leading zeros, a bare point, raw control bytes and
      // line feeds in strings, bytes not examined as UTF-8, a NUL ending the text.
      {"007", V::OnlyOurs},
      {"-01", V::OnlyOurs},
      {"1.", V::OnlyOurs},
      {"\"a\tb\"", V::OnlyOurs},
      {"\"line\nbreak\"", V::OnlyOurs},
      {"\"\xff\"", V::OnlyOurs},
      {std::string("1\0garbage", 9), V::OnlyOurs},
      // Lone surrogates and integers beyond int64 are refused by ours.
      {R"("\ud800")", V::OnlyPython},
      {R"("\udc00")", V::OnlyPython},
      {R"("\ud83d\u0041")", V::OnlyPython},
      {"9223372036854775808", V::OnlyPython},
      {"-9223372036854775809", V::OnlyPython},
  };
  checkAgainstPython(cases, "json", serialization_opts());
}

TEST(JsonReader, Json5AgainstPythonJson5) {
  using V = Verdict;
  serialization_opts opts;
  opts.json5 = true;
  std::vector<DocCase> const cases = {
      {"{a: 1, $b_2: 'x', // comment\n }", V::Both},
      {"[1,]", V::Both},
      {"{\"a\":1,}", V::Both},
      {"0x1F", V::Both},
      {"0XaB", V::Both},
      {"+1", V::Both},
      // A sign before a hexadecimal number or Infinity is JSON5 that the
      // peer's version does not take.
      {"-0x10", V::OnlyOurs},
      {"+Infinity", V::OnlyOurs},
      {".5", V::Both},
      {"-.5", V::Both},
      {"5.", V::Both},
      {"'it\\'s'", V::Both},
      {"\"a\\\nb\"", V::Both},
      {"/* c */ 1 // end", V::Both},
      {"Infinity", V::Both},
      {"-Infinity", V::Both},
      {"NaN", V::Both},
      {"\v\f[1]", V::Both},
      {"{_k: [true, null]}", V::Both},
      {"[,]", V::Neither},
      {"[1,,]", V::Neither},
      {"'unterminated", V::Neither},
      {"/* open", V::Neither},
      {"0x", V::Neither},
      {"{a b: 1}", V::Neither},
      {"\"raw\nline\"", V::Neither},
      {"01", V::Neither},
      {"1 2", V::Neither},
      // The escapes \x, \0 and \v are not ours.
      {"'\\x41'", V::OnlyPython},
      {"'\\0'", V::OnlyPython},
  };
  checkAgainstPython(cases, "json5", opts);
}

// ---- writing --------------------------------------------------------------

// Random values of every kind: doubles from raw bit patterns (finite ones),
// integers across the whole range, strings of random code points.
class ValueMaker {
 public:
  explicit ValueMaker(std::uint64_t seed) : rng_(seed) {}

  D make(int depth) {
    switch (pick(depth > 0 ? 7 : 5)) {
      case 0: return D();
      case 1: return D(pick(2) == 1);
      case 2: return D(randomDouble());
      case 3: return D(static_cast<std::int64_t>(rng_()) >> pick(64));
      case 4: return D(randomText());
      case 5: {
        D arr = D::array();
        for (int i = 0, n = pick(5); i < n; ++i) {
          arr.push_back(make(depth - 1));
        }
        return arr;
      }
      default: {
        D obj = D::object();
        for (int i = 0, n = pick(5); i < n; ++i) {
          obj[randomText()] = make(depth - 1);
        }
        return obj;
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  double randomDouble() {
    for (;;) {
      std::uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof(d));
      if (pick(4) == 0) {
        d = static_cast<double>(static_cast<std::int32_t>(bits)) / 8;
      }
      if (std::isfinite(d)) {
        return d;
      }
    }
  }

  std::string randomText() {
    std::string s;
    for (int i = 0, n = pick(40); i < n; ++i) {
      char32_t cp;
      switch (pick(4)) {
        case 0: cp = static_cast<char32_t>(pick(0x80)); break;
        case 1: cp = static_cast<char32_t>(0x80 + pick(0x800 - 0x80)); break;
        case 2: cp = static_cast<char32_t>(0xE000 + pick(0x10000 - 0xE000)); break;
        default: cp = static_cast<char32_t>(0x10000 + pick(0x100000)); break;
      }
      appendCodePointToUtf8(cp, s);
    }
    return s;
  }

  std::mt19937_64 rng_;
};

TEST(JsonWriter, EverythingWeWriteReadsBackIdenticallyInPython) {
  ValueMaker maker(20261217);
  std::vector<D> values;
  for (int i = 0; i < 300; ++i) {
    values.push_back(maker.make(4));
  }
  values.push_back(D(std::numeric_limits<double>::denorm_min()));
  values.push_back(D(std::numeric_limits<double>::max()));
  values.push_back(D(-0.0));
  values.push_back(D(std::numeric_limits<std::int64_t>::min()));
  values.push_back(D(std::numeric_limits<std::int64_t>::max()));
  values.push_back(D(std::string("\x00\x01\x1f\x7f\"\\/", 7)));

  // Whole doubles keep their point (and -0.0 its sign) only with a
  // with-point format; the default writes 2.0 as 2, which reads back as the
  // equal integer.
  using M = serialization_opts::double_mode_t;
  serialization_opts exact;
  exact.double_format = M::shortest_with_point;
  serialization_opts pretty;
  pretty.double_format = M::shortest_with_point;
  pretty.indent_output = true;
  pretty.indent_width = 3;
  serialization_opts ascii;
  ascii.double_format = M::shortest_with_point;
  ascii.escape_non_ascii = true;
  constexpr std::size_t kForms = 4;
  std::vector<std::pair<std::string, std::string>> requests;
  for (auto const& v : values) {
    requests.emplace_back("json", json::serialize(v, exact));
    requests.emplace_back("json", json::serialize(v, pretty));
    requests.emplace_back("json", json::serialize(v, ascii));
    requests.emplace_back("json", toJson(v));
  }
  auto answers = askPython(requests);
  ASSERT_EQ(answers.size(), requests.size()) << "python peer did not run";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].second);
    ASSERT_TRUE(answers[i].has_value());
    D const& original = values[i / kForms];
    if (i % kForms == kForms - 1) {
      EXPECT_EQ(parseJson(*answers[i]), original);
      EXPECT_EQ(parseJson(requests[i].second), original);
    } else {
      EXPECT_TRUE(identical(parseJson(*answers[i]), original));
      EXPECT_TRUE(identical(parseJson(requests[i].second), original));
    }
  }
}

TEST(JsonWriter, InvalidUtf8FollowsTheOptions) {
  std::string const bad = "a\xff" "b\xC3";
  EXPECT_EQ(toJson(D(bad)), "\"a\xff" "b\xC3\"");
  serialization_opts check;
  check.check_utf8 = true;
  EXPECT_THROW(json::serialize(D(bad), check), std::runtime_error);
  serialization_opts replace;
  replace.replace_bad_utf8 = true;
  std::string const replaced = json::serialize(D(bad), replace);
  EXPECT_EQ(replaced, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  serialization_opts escapeReplace;
  escapeReplace.escape_non_ascii = true;
  escapeReplace.replace_bad_utf8 = true;
  EXPECT_EQ(json::serialize(D(bad), escapeReplace), "\"a\\ufffdb\\ufffd\"");
  serialization_opts escapeOnly;
  escapeOnly.escape_non_ascii = true;
  EXPECT_THROW(json::serialize(D(bad), escapeOnly), std::runtime_error);

  auto answers = askPython({{"json", replaced}, {"json", json::serialize(D(bad), escapeReplace)}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::optional<std::string>("\"a\\ufffdb\\ufffd\""));
  EXPECT_EQ(answers[1], answers[0]);
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
    bool escapeNonAscii;
  } const cases[] = {
      {"", "\"\"", false},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", false},
      {"a/b", "\"a/b\"", false},
      {"\x01\x7f", "\"\\u0001\x7f\"", false},
      {"\x08\t\n\x0b\x0c\r\x1f", "\"\\b\\t\\n\\u000b\\f\\r\\u001f\"", false},
      {"\xC3\xA9", "\"\xC3\xA9\"", false},
      {"\xC3\xA9", "\"\\u00e9\"", true},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\"", true},
      {std::string(32, 'x'), "\"" + std::string(32, 'x') + "\"", false},
      {std::string(33, 'x'), "\"" + std::string(33, 'x') + "\"", false},
      {std::string(40, 'x') + "\"" + std::string(9, 'y'),
       "\"" + std::string(40, 'x') + "\\\"" + std::string(9, 'y') + "\"", false},
  };
  for (auto const& c : cases) {
    serialization_opts opts;
    opts.escape_non_ascii = c.escapeNonAscii;
    std::string out = "prefix";
    json::escapeString(c.in, out, opts);
    EXPECT_EQ(out, "prefix" + c.out);
    // The writer escapes strings and keys on its own path.
    EXPECT_EQ(json::serialize(D(c.in), opts), c.out);
    EXPECT_EQ(json::serialize(D::object(c.in, 1), opts), "{" + c.out + ":1}");
  }
  // Random bytes, escapes at every offset of the eight-byte scan.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    std::string in(rng() % 40, '\0');
    for (auto& ch : in) {
      ch = static_cast<char>(rng() % 4 == 0 ? "\"\\\x01\n\x80\xff"[rng() % 6] : 'a' + rng() % 26);
    }
    std::string want;
    json::escapeString(in, want, serialization_opts());
    ASSERT_EQ(toJson(D(in)), want);
  }
  serialization_opts opts;
  opts.ascii_escape_set = json::buildExtraAsciiToEscapeBitmap("<>\n");
  std::string out;
  json::escapeString("a<b\n", out, opts);
  EXPECT_EQ(out, "\"a\\u003cb\\n\"");
}

TEST(JsonWriter, LayoutAndOptions) {
  D doc = D::object("b", D::array(1, 2))("a", D::object());
  EXPECT_EQ(toPrettyJson(doc), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
  serialization_opts compactSorted;
  compactSorted.sorted_keys = true;
  EXPECT_EQ(json::serialize(doc, compactSorted), R"({"a":{},"b":[1,2]})");
  serialization_opts noWidth;
  noWidth.indent_output = true;
  noWidth.indent_width = 0;
  EXPECT_EQ(json::serialize(D::array(1), noWidth), "[\n1\n]");
  EXPECT_EQ(toPrettyJson(D("x")), "\"x\"");
  EXPECT_EQ(toPrettyJson(D::array()), "[]");

  serialization_opts anyKeys;
  anyKeys.keys_any_type = true;
  EXPECT_EQ(json::serialize(D::object(1, 2), anyKeys), "{1:2}");
  serialization_opts intKeys;
  intKeys.int_keys_as_strings = true;
  EXPECT_EQ(json::serialize(D::object(1, "a"), intKeys), R"({"1":"a"})");

  serialization_opts exact;
  exact.ints_exact_as_double = true;
  EXPECT_EQ(json::serialize(D(9007199254740992), exact), "9007199254740992");
  EXPECT_THROW(json::serialize(D(9007199254740993), exact), ConversionError);

  serialization_opts reverse;
  reverse.key_order = [](D const& a, D const& b) { return b < a; };
  EXPECT_EQ(json::serialize(D::object("a", 1)("c", 3)("b", 2), reverse), R"({"c":3,"b":2,"a":1})");
}

TEST(JsonWriter, DoubleFormats) {
  using M = serialization_opts::double_mode_t;
  struct Case {
    double value;
    M mode;
    unsigned digits;
    char const* text;
  } const cases[] = {
      {1.0, M::shortest, 0, "1"},
      {1e16, M::shortest, 0, "1e+16"},
      {1.0, M::shortest_with_point, 0, "1.0"},
      {1e20, M::shortest_with_point, 0, "1.0e+20"},
      {1.5, M::shortest_with_point, 0, "1.5"},
      {1e-7, M::shortest_with_point, 0, "1.0e-07"},
      {-0.0, M::shortest_with_point, 0, "-0.0"},
      {0.1, M::single, 0, "0.1"},
      {1e300, M::single, 0, "Infinity"},
      {-1e300, M::single_with_point, 0, "-Infinity"},
      {2.0, M::single_with_point, 0, "2.0"},
      {3.14159, M::fixed, 2, "3.14"},
      {1234.5, M::significant, 3, "1.23e+03"},
  };
  for (auto const& c : cases) {
    serialization_opts opts;
    opts.double_format = c.mode;
    opts.double_digits = c.digits;
    EXPECT_EQ(json::serialize(D(c.value), opts), c.text);
  }
  serialization_opts nanInf;
  nanInf.write_nan_inf = true;
  nanInf.double_format = M::fixed;
  EXPECT_EQ(json::serialize(D(std::numeric_limits<double>::quiet_NaN()), nanInf), "NaN");
  serialization_opts json5;
  json5.json5 = true;
  EXPECT_EQ(json::serialize(D(-std::numeric_limits<double>::infinity()), json5), "-Infinity");
}

TEST(JsonWriter, FailuresNameThePath) {
  auto message = [](D const& v, serialization_opts const& opts) -> std::string {
    try {
      json::serialize(v, opts);
    } catch (json::print_error const& e) {
      return e.what();
    }
    return "<no print_error>";
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  serialization_opts defaults;
  EXPECT_EQ(message(D::object("a", D::array(1, nan)), defaults),
            R"(zelko::toJson: JSON object value was a NaN when serializing value at "a"->1)");
  EXPECT_EQ(message(D(inf), defaults),
            "zelko::toJson: JSON object value was an INF when serializing <undefined location>");
  EXPECT_EQ(message(D::array(D::array(D::array(nan))), defaults),
            "zelko::toJson: JSON object value was a NaN when serializing value at 0->0->0");
  EXPECT_EQ(message(D::object(1, 2), defaults),
            "zelko::toJson: JSON object key 1 was not a string when serializing key at 1");
  serialization_opts intKeys;
  intKeys.int_keys_as_strings = true;
  EXPECT_EQ(message(D::object(1, "a")("1", "b"), intKeys),
            "zelko::toJson: Source object has integer and string keys representing the same value: 1");
  EXPECT_EQ(message(D::object(true, 1), intKeys),
            "zelko::toJson: JSON object key true was not a string or integer when serializing key at true");
  EXPECT_THROW(toPrettyJson(D::object(1, 2)), json::print_error);
}

// ---- reading details ------------------------------------------------------

std::string parseErrorOf(std::string const& text, serialization_opts const& opts = serialization_opts()) {
  try {
    parseJson(text, opts);
  } catch (json::parse_error const& e) {
    return e.what();
  }
  return "<no parse_error>";
}

TEST(JsonReader, ErrorMessagesCountLinesFromZero) {
  serialization_opts json5;
  json5.json5 = true;
  struct Case {
    std::string text;
    bool json5;
    std::string message;
  } const cases[] = {
      {"", false, "json parse error on line 0: expected json value"},
      {"\n\n  ", false, "json parse error on line 2: expected json value"},
      {R"({"a" 1})", false, "json parse error on line 0 near `1}': expected ':'"},
      {"[1,2", false, "json parse error on line 0: expected ']'"},
      {"[1,\n2,\nx]", false, "json parse error on line 2 near `x]': expected json value"},
      {"1 2", false, "json parse error on line 0 near `2': parsing didn't consume all input"},
      {"[1,]", false, "json parse error on line 0 near `]': expected json value"},
      {"{1:2}", false, "json parse error on line 0 near `:2}': expected string for object key"},
      {"\"a\nb\" x", false, "json parse error on line 1 near `x': parsing didn't consume all input"},
      {"[0123456789abcdefghij", false,
       "json parse error on line 0 near `abcdefghij': expected ']'"},
      {"// one\n/* two\n three */ x", true, "json parse error on line 2 near `x': expected json value"},
      {"[1, /* never closed", true, "json parse error on line 0 near `/* never closed': unterminated block comment"},
      {"\"\\ud83d\"", false,
       "json parse error on line 0 near `\"': expected another unicode escape for second half of surrogate pair"},
      {"\"\\ude00\"", false, "json parse error on line 0 near `\"': invalid unicode code point (in range [0xdc00,0xdfff])"},
      {"\"\\u12", false, "json parse error on line 0 near `12': expected 4 hex digits"},
      {"\"\\x\"", false, "json parse error on line 0 near `x\"': unknown escape 120 in string"},
      {"\"abc", false, "json parse error on line 0: unterminated string"},
      {"-", false, "json parse error on line 0: expected digits after `-`"},
      {"'raw\nline'", true, "json parse error on line 0 near `\nline'': unescaped newline in string"},
      {"01", true, "json parse error on line 0: leading zeros in numbers are not allowed"},
      {"0xFFFFFFFFFFFFFFFF", true, "json parse error on line 0: hex literal out of range"},
      {"[true x]", false, "json parse error on line 0 near `x]': expected ']'"},
      {R"({"a":1,"a":2})", false, "<no parse_error>"},
  };
  serialization_opts const strict;
  for (auto const& c : cases) {
    EXPECT_EQ(parseErrorOf(c.text, c.json5 ? json5 : strict), c.message);
  }
  serialization_opts noDupes;
  noDupes.reject_duplicate_keys = true;
  EXPECT_EQ(parseErrorOf(R"({"a":1,"a":2})", noDupes),
            "json parse error on line 0 near `}': duplicate key inserted");
}

TEST(JsonReader, NumbersRoundTripBitExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) {
      continue;
    }
    D const back = parseJson(toJson(D(d)));
    double const r = back.isDouble() ? back.getDouble() : static_cast<double>(back.getInt());
    ASSERT_EQ(std::memcmp(&r, &d, sizeof(d)), 0) << toJson(D(d));
  }
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t(-1), std::int64_t(0),
                         std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(parseJson(toJson(D(v))).getInt(), v);
  }
}

TEST(JsonReader, NumbersConvertedWhileScannedMatchTheFullConversion) {
  // Integer and fraction digits of every length around the mantissa's and
  // the exact powers' limits, exponents around them, leading zeros in the
  // fraction: the reader's own conversion must give the same bits as the
  // general one.
  std::mt19937_64 rng(11);
  auto digits = [&](int n, bool leadingNonZero) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += static_cast<char>('0' + (i == 0 && leadingNonZero ? 1 + rng() % 9 : rng() % 10));
    }
    return s;
  };
  int checked = 0;
  for (int intDigits = 1; intDigits <= 20; ++intDigits) {
    for (int fracDigits = 0; fracDigits <= 21; fracDigits += 1) {
      for (int exp : {0, 1, -1, 7, -7, 21, 22, 23, -21, -22, -23, 300, -300}) {
        std::string text = rng() % 2 == 0 ? "-" : "";
        text += intDigits == 1 && rng() % 3 == 0 ? "0" : digits(intDigits, true);
        if (fracDigits > 0) {
          text += "." + std::string(rng() % 3 == 0 ? 3 : 0, '0') + digits(fracDigits, false);
        }
        if (exp != 0) {
          text += (rng() % 2 == 0 ? "e" : "E") + to<std::string>(exp);
        }
        if (fracDigits == 0 && exp == 0) {
          auto const want = tryTo<std::int64_t>(text);
          if (want.hasValue()) {
            ASSERT_EQ(parseJson(text).getInt(), *want) << text;
          } else {
            ASSERT_THROW(parseJson(text), ConversionError) << text;
          }
        } else {
          D const parsed = parseJson(text);
          double const want = to<double>(text);
          double const got = parsed.getDouble();
          ASSERT_EQ(std::memcmp(&got, &want, sizeof(got)), 0) << text;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 5000);
}

TEST(JsonWriter, ShortestDoublesReadLikeTheFormatLibrary) {
  // Our writer's text of a double is the format library's "{}" text.
  auto expected = [](double x) {
    char buf[32];
    return std::string(buf, detail::formatDouble(x, buf, sizeof(buf)));
  };
  std::vector<double> values = {
      0.0, -0.0, 1.0, 0.1, 123.456, 1e15, 9999999999999998.0, 1e16, 1.5e16, 1e-4, 9.9999e-5, 1e-5,
      1.25e-5, 1e21, 1e22, 1e100, -1.5e300, 1e-300, 5e-324, std::numeric_limits<double>::max(),
      std::numeric_limits<double>::min(), 4503599627370496.5, 9007199254740993.0, 0.000123456789};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) {
      values.push_back(d);
    }
    values.push_back(static_cast<double>(static_cast<std::int32_t>(rng())) * 1e-3);
  }
  for (double x : values) {
    ASSERT_EQ(toJson(D(x)), expected(x));
  }
}

TEST(JsonReader, NumberOptions) {
  serialization_opts big;
  big.big_ints_as_doubles = true;
  EXPECT_EQ(parseJson("9223372036854775808", big), D(9223372036854775808.0));
  EXPECT_TRUE(parseJson("9223372036854775808", big).isDouble());
  EXPECT_EQ(parseJson("-9223372036854775808", big).getInt(), std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(parseJson("9223372036854775808"), ConversionError);
  serialization_opts strings;
  strings.numbers_as_strings = true;
  EXPECT_EQ(parseJson("[1.50, -Infinity, 7]", strings), D::array("1.50", "-Infinity", "7"));
  serialization_opts json5Big;
  json5Big.json5 = true;
  json5Big.big_ints_as_doubles = true;
  EXPECT_EQ(parseJson("0xFFFFFFFFFFFFFFFF", json5Big), D(18446744073709551615.0));
  EXPECT_EQ(parseJson5("-0x8000000000000000").getInt(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, KeyOptions) {
  serialization_opts intKeys;
  intKeys.int_keys_as_strings = true;
  EXPECT_EQ(parseJson("{1:2}", intKeys), D::object("1", 2));
  EXPECT_THROW(parseJson(R"({1:2,"1":3})", intKeys), json::parse_error);
  serialization_opts anyKeys;
  anyKeys.keys_any_type = true;
  D const d = parseJson("{1:2}", anyKeys);
  EXPECT_EQ(d.at(D(1)), D(2));
  serialization_opts trailing;
  trailing.trailing_commas = true;
  EXPECT_EQ(parseJson("[1,]", trailing), D::array(1));
  EXPECT_EQ(parseJson(R"({"a":1,})", trailing), D::object("a", 1));
  EXPECT_THROW(parseJson("[,]", trailing), json::parse_error);
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](std::size_t n) {
    return std::string(n, '[') + "1" + std::string(n, ']');
  };
  EXPECT_NO_THROW(parseJson(nested(100)));
  EXPECT_THAT(parseErrorOf(nested(101)), ::testing::HasSubstr("recursion limit exceeded"));
  // Far deeper than any stack would take, whatever limit the caller asks for.
  serialization_opts unlimited;
  unlimited.max_depth = std::numeric_limits<std::uint32_t>::max();
  EXPECT_NO_THROW(parseJson(nested(json::kMaxDepthCeiling), unlimited));
  for (std::string const& hostile :
       {std::string(200000, '['), nested(200000), std::string(100000, '{').insert(0, ""),
        [] {
          std::string s;
          for (int i = 0; i < 100000; ++i) {
            s += "{\"a\":";
          }
          return s;
        }()}) {
    EXPECT_THAT(parseErrorOf(hostile, unlimited), ::testing::HasSubstr("recursion limit exceeded"));
    EXPECT_THAT(parseErrorOf(hostile), ::testing::HasSubstr("recursion limit exceeded"));
  }
}

TEST(JsonReader, LineTable) {
  std::string const text = "{\n\"a\":\n  [1,\n   2],\n\"b\": \"x\"\n}";
  json::metadata_map table;
  D const d = parseJsonWithMetadata(text, &table);
  auto lines = [&](D const* v) {
    auto it = table.find(v);
    return it == table.end() ? std::pair<int, int>(-1, -1)
                             : std::pair<int, int>(it->second.key_line, it->second.value_line);
  };
  EXPECT_EQ(lines(&d), std::make_pair(0, 0));
  EXPECT_EQ(lines(&d["a"]), std::make_pair(1, 2));
  EXPECT_EQ(lines(&d["b"]), std::make_pair(4, 4));
  EXPECT_EQ(lines(&d["a"][D(0)]), std::make_pair(0, 2));
  EXPECT_EQ(lines(&d["a"][D(1)]), std::make_pair(0, 3));
}

TEST(JsonReader, StripComments) {
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {
      {R"({"a":"//x"} // c)", R"({"a":"//x"} )"},
      {"/* a\nb */1", "\n1"},
      {"[1, // one\n2]", "[1, \n2]"},
      {R"("a\"/*b*/")", R"("a\"/*b*/")"},
      {"1 /* open", "1 "},
      {"'/*' x */'", "''"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(json::stripComments(c.in), c.out);
  }
  EXPECT_THROW(json::stripComments("\"abc\\"), std::logic_error);
}

} // namespace
} // namespace zelko
