#include <zelko/Conv.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <zelko/ZqString.h>

using zelko::ConversionCode;
using zelko::ConversionError;

namespace {

using CC = ConversionCode;

// Runs to<T> and returns the code and message it throws (SUCCESS and "" when
// it returns); tryTo<T> must agree on the code.
template <class T>
std::pair<CC, std::string> failureOf(std::string const& text) {
  auto const r = zelko::tryTo<T>(text);
  try {
    (void)zelko::to<T>(text);
    EXPECT_TRUE(r.hasValue()) << text;
    return {CC::SUCCESS, ""};
  } catch (ConversionError const& e) {
    EXPECT_FALSE(r.hasValue()) << text;
    if (!r.hasValue()) {
      EXPECT_EQ(r.error(), e.errorCode()) << text;
    }
    return {e.errorCode(), e.what()};
  }
}

TEST(ConversionError, EveryCodeHasItsFixedMessage) {
  struct Case {
    int code;
    std::string input;
    std::string message;
  };
  std::vector<Case> const cases = {
      {0, "x", "Success: \"x\""},
      {1, "", "Empty input string"},
      {1, "   ", "Empty input string: \"   \""},
      {2, "+", "No digits found in input string: \"+\""},
      {3, "2", "Integer overflow when parsing bool (must be 0 or 1): \"2\""},
      {4, "x", "Invalid value for bool: \"x\""},
      {5, "12a", "Non-digit character found: \"12a\""},
      {5, "", "Non-digit character found: \"\""},
      {6, "a", "Invalid leading character: \"a\""},
      {7, "9", "Overflow during conversion: \"9\""},
      {8, "-9", "Negative overflow during conversion: \"-9\""},
      {9, "e", "Unable to convert string to floating point value: \"e\""},
      {10, " x", "Non-whitespace character found after end of conversion: \" x\""},
      {11, "(int) 5", "Overflow during arithmetic conversion: (int) 5"},
      {12, "(int) -5", "Negative overflow during arithmetic conversion: (int) -5"},
      {13, "(long) 1.5", "Loss of precision during arithmetic conversion: (long) 1.5"},
      {13, "", "Loss of precision during arithmetic conversion: "},
      {14, "a", "Unexpected number of fields resulting from a split: \"a\""},
      {15, "a\"\nb", "Custom conversion failed: \"a\"\nb\""},
  };
  for (auto const& c : cases) {
    auto const e = zelko::makeConversionError(static_cast<CC>(c.code), c.input);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(static_cast<int>(e.errorCode()), c.code);
  }
}

TEST(ConversionError, CatchableAsBaseAndRangeError) {
  try {
    zelko::to<int>("x");
    FAIL();
  } catch (zelko::ConversionErrorBase const& e) {
    EXPECT_NE(dynamic_cast<std::range_error const*>(&e), nullptr);
  }
}

TEST(ConversionErrorDeathTest, CodeOutOfRangeEndsProcess) {
  EXPECT_DEATH(
      zelko::makeConversionError(static_cast<CC>(16), "x"),
      "Assertion failure: index < kErrorStrings.size\\(\\)\nMessage: code=16\nFile: zelko/Conv\n"
      "Line: [0-9]+\nFunction: makeConversionError\n");
}

TEST(ConversionError, HolderInErrorStateThrowsAccessErrorWithCode) {
  auto const r = zelko::tryTo<int>("12a");
  ASSERT_FALSE(r.hasValue());
  try {
    (void)r.value();
    FAIL();
  } catch (zelko::BadExpectedAccess<CC> const& e) {
    EXPECT_EQ(e.error(), CC::TRAILING_NON_WHITESPACE);
    EXPECT_STREQ(e.what(), "bad expected access");
  }
}

TEST(TextToInteger, WholeTextConversionsGiveCodesAndQuotedInput) {
  struct Case {
    std::string text;
    CC code;
    long value;
    char const* message; // null: don't care
  };
  std::vector<Case> const cases = {
      {" -42 ", CC::SUCCESS, -42, nullptr},
      {"\t\n\v\f\r 7", CC::SUCCESS, 7, nullptr},
      {"-9223372036854775808", CC::SUCCESS, std::numeric_limits<long>::min(), nullptr},
      {"9223372036854775807", CC::SUCCESS, std::numeric_limits<long>::max(), nullptr},
      {"000000000000000000000000042", CC::SUCCESS, 42, nullptr},
      {"-0000", CC::SUCCESS, 0, nullptr},
      {"+17", CC::SUCCESS, 17, nullptr},
      {"9223372036854775808", CC::CONVERSION_OVERFLOW, 0,
       "Overflow during conversion: \"9223372036854775808\""},
      {"-9223372036854775809", CC::CONVERSION_NEGATIVE_OVERFLOW, 0, nullptr},
      {"99999999999999999999", CC::CONVERSION_OVERFLOW, 0, nullptr},
      {"12 x", CC::TRAILING_NON_WHITESPACE, 0,
       "Non-whitespace character found after end of conversion: \" x\""},
      {"12a", CC::TRAILING_NON_WHITESPACE, 0,
       "Non-whitespace character found after end of conversion: \"a\""},
      {"abc", CC::INVALID_LEADING_CHARACTER, 0, "Invalid leading character: \"abc\""},
      {"+", CC::NO_DIGITS_FOUND, 0, "No digits found in input string: \"+\""},
      {"", CC::EMPTY_INPUT_STRING, 0, "Empty input string"},
      {"  ", CC::EMPTY_INPUT_STRING, 0, "Empty input string: \"  \""},
      {"- 5", CC::NON_DIGIT_FOUND, 0, nullptr},
      {"--5", CC::NON_DIGIT_FOUND, 0, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const [code, message] = failureOf<long>(c.text);
    EXPECT_EQ(code, c.code);
    if (code == CC::SUCCESS) {
      EXPECT_EQ(zelko::to<long>(c.text), c.value);
    }
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(TextToInteger, EveryWidthHasItsLimits) {
  EXPECT_EQ(zelko::to<signed char>("-128"), -128);
  EXPECT_EQ(zelko::to<signed char>("127"), 127);
  EXPECT_EQ(zelko::to<char>("-128"), -128);
  EXPECT_EQ(failureOf<signed char>("-129").first, CC::CONVERSION_NEGATIVE_OVERFLOW);
  EXPECT_EQ(failureOf<signed char>("128").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(failureOf<signed char>("256").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(failureOf<signed char>("-256").first, CC::CONVERSION_NEGATIVE_OVERFLOW);
  EXPECT_EQ(zelko::to<unsigned char>("255"), 255);
  EXPECT_EQ(failureOf<unsigned char>("256").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(zelko::to<unsigned short>("65535"), 65535);
  EXPECT_EQ(failureOf<unsigned short>("65536").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(zelko::to<int>("-2147483648"), std::numeric_limits<int>::min());
  EXPECT_EQ(failureOf<int>("2147483648").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(zelko::to<unsigned long>("18446744073709551615"), ~0ul);
  EXPECT_EQ(failureOf<unsigned long>("18446744073709551616").first, CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(failureOf<unsigned long>("+1").first, CC::NON_DIGIT_FOUND);
  EXPECT_EQ(failureOf<unsigned int>("-1").first, CC::NON_DIGIT_FOUND);
  EXPECT_EQ(zelko::to<int>("000000000000000000000000042"), 42);
  EXPECT_EQ(zelko::to<unsigned char>("000000000000000000000000042"), 42);
  auto const big = zelko::to<unsigned __int128>("340282366920938463463374607431768211455");
  EXPECT_EQ(big, ~static_cast<unsigned __int128>(0));
  EXPECT_EQ(failureOf<__int128>("170141183460469231731687303715884105728").first,
            CC::CONVERSION_OVERFLOW);
  EXPECT_EQ(zelko::to<__int128>("-170141183460469231731687303715884105728"),
            static_cast<__int128>(static_cast<unsigned __int128>(1) << 127));
}

TEST(TextToInteger, AgreesWithStrtollOnRandomDigits) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    int const len = 1 + static_cast<int>(rng() % 20);
    std::string s = rng() % 2 ? "-" : "";
    for (int j = 0; j < len; ++j) {
      s.push_back(static_cast<char>('0' + rng() % 10));
    }
    errno = 0;
    long long const ref = std::strtoll(s.c_str(), nullptr, 10);
    bool const refRange = errno == ERANGE;
    auto const ours = zelko::tryTo<long long>(s);
    ASSERT_EQ(ours.hasValue(), !refRange) << s;
    if (!refRange) {
      ASSERT_EQ(*ours, ref) << s;
    }
  }
}

TEST(TextToInteger, PrimitiveMovesViewOnlyOnSuccess) {
  zelko::StringPiece sp("12a");
  auto const r = zelko::detail::str_to_integral<int>(&sp);
  ASSERT_TRUE(r.hasValue());
  EXPECT_EQ(*r, 12);
  EXPECT_EQ(sp, "a");
  zelko::StringPiece bad("x1");
  EXPECT_FALSE(zelko::detail::str_to_integral<int>(&bad).hasValue());
  EXPECT_EQ(bad, "x1");
  // Nothing past the view is read: the view is a prefix of a longer buffer.
  char const buf[] = "123456";
  zelko::StringPiece prefix(buf, 3);
  EXPECT_EQ(zelko::to<int>(prefix), 123);
}

// Bit-exact against the C library's strtod on the texts both accept the same
// way; where this parser stops earlier by design (hex floats), against
// strtod of the consumed prefix.
TEST(TextToDouble, BitExactWithStrtod) {
  struct Case {
    char const* text;
    char const* consumedPrefix; // what we parse; the rest must be left
  };
  Case const cases[] = {
      {"0", "0"}, {"1", "1"}, {"-0", "-0"}, {"1.5", "1.5"}, {"  +2.5e3", "  +2.5e3"},
      {".5", ".5"}, {"5.", "5."}, {"1e400", "1e400"}, {"-1e400", "-1e400"},
      {"-1e-400", "-1e-400"}, {"4.9406564584124654e-324", "4.9406564584124654e-324"},
      {"2.2250738585072011e-308", "2.2250738585072011e-308"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.1", "0.1"}, {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"9007199254740993", "9007199254740993"}, {"InFiNiTy", "InFiNiTy"}, {"-inf", "-inf"},
      {"nan", "nan"}, {"-nan", "-nan"}, {"0x1p3", "0"}, {"0x1.8p1", "0"}, {"-0x10", "-0"},
      {"1e", "1"}, {"1e+", "1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    zelko::StringPiece sp(c.text);
    auto const r = zelko::detail::str_to_floating<double>(&sp);
    ASSERT_TRUE(r.hasValue());
    EXPECT_EQ(sp.begin(), c.text + std::strlen(c.consumedPrefix));
    double const ref = std::strtod(c.consumedPrefix, nullptr);
    if (std::isnan(ref)) {
      EXPECT_TRUE(std::isnan(*r));
    } else {
      std::uint64_t a, b;
      double const v = *r;
      std::memcpy(&a, &v, 8);
      std::memcpy(&b, &ref, 8);
      EXPECT_EQ(a, b) << *r << " vs " << ref;
    }
  }
  EXPECT_EQ(failureOf<double>("0x1p3").second,
            "Non-whitespace character found after end of conversion: \"x1p3\"");
  EXPECT_EQ(failureOf<double>("e5").first, CC::FLOAT_CONVERSION_FAILED);
  EXPECT_EQ(failureOf<double>(".").first, CC::FLOAT_CONVERSION_FAILED);
  EXPECT_EQ(failureOf<double>("+-1").first, CC::FLOAT_CONVERSION_FAILED);
  EXPECT_EQ(failureOf<double>("   ").first, CC::EMPTY_INPUT_STRING);
  EXPECT_EQ(failureOf<double>("1e").first, CC::TRAILING_NON_WHITESPACE);
}

TEST(TextToDouble, RandomValuesRoundTripBitExactWithStrtod) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isfinite(d)) {
      continue;
    }
    std::string const text = fmt::format("{:.17g}", d);
    double const ref = std::strtod(text.c_str(), nullptr);
    double const ours = zelko::to<double>(text);
    ASSERT_EQ(std::memcmp(&ref, &ours, 8), 0) << text;
  }
}

// The whole-text forms take a shortcut for floating point; they must reach
// the same value, code and message as the primitive followed by the
// trailing white-space rule.
template <class T>
void expectWholeTextAgreesWithPrimitive(std::string const& text) {
  SCOPED_TRACE(testing::PrintToString(text));
  zelko::StringPiece rest(text);
  auto const front = zelko::detail::str_to_floating<T>(&rest);
  CC expectedCode = CC::SUCCESS;
  std::string expectedMessage;
  if (!front.hasValue()) {
    expectedCode = front.error();
    expectedMessage = zelko::makeConversionError(expectedCode, text).what();
  } else if (!zelko::detail::onlyTrailingSpace(rest)) {
    expectedCode = CC::TRAILING_NON_WHITESPACE;
    expectedMessage = zelko::makeConversionError(expectedCode, rest).what();
  }
  auto const r = zelko::tryTo<T>(text);
  auto const [code, message] = failureOf<T>(text);
  EXPECT_EQ(code, expectedCode);
  EXPECT_EQ(message, expectedMessage);
  if (expectedCode == CC::SUCCESS) {
    ASSERT_TRUE(r.hasValue());
    T const a = *r;
    T const b = *front;
    T const c = zelko::to<T>(text);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(&c, &b, sizeof(T)), 0);
  }
}

TEST(TextToDouble, WholeTextFormsAgreeWithPrimitiveAndTrailingRule) {
  std::string const texts[] = {
      "", " ", "\t\n\v\f\r ", "1", "-1", "+1", "++1", "+-1", "-+1", "+", "-", "+ 1",
      " \t\n\v\f\r2.5", "2.5 \t\n\v\f\r", "    2.5    ", "2.5 x", "2.5x", "2.5 \x01",
      "1e", "1e+", "1e5", "1E-5", ".5", "5.", ".", "e5", "0x1p3", "inf", "-Infinity",
      "+inf", "nan", "nan(abc_1)", "nan(", "nan(x y)", "infinit", "1e400", "-1e-400",
      "1e39", "1e-46", "3.4028235e38", "123456789012345678901234567890",
      "0.000000000000000000000000000000000001", "1,5", std::string("1\0", 2),
      std::string(" \0", 2), "\xa0" "1", "1\xa0",
  };
  for (auto const& t : texts) {
    expectWholeTextAgreesWithPrimitive<double>(t);
    expectWholeTextAgreesWithPrimitive<float>(t);
  }
}

TEST(TextToBool, WordsDigitsAndFailures) {
  struct Case {
    char const* text;
    CC code;
    bool value;
  };
  Case const cases[] = {
      {"1", CC::SUCCESS, true}, {"0001", CC::SUCCESS, true}, {"true", CC::SUCCESS, true},
      {"TRUE", CC::SUCCESS, true}, {"t", CC::SUCCESS, true}, {"yes", CC::SUCCESS, true},
      {"Y", CC::SUCCESS, true}, {"on", CC::SUCCESS, true}, {"0", CC::SUCCESS, false},
      {"false", CC::SUCCESS, false}, {"F", CC::SUCCESS, false}, {"no", CC::SUCCESS, false},
      {"n", CC::SUCCESS, false}, {"off", CC::SUCCESS, false}, {" Off ", CC::SUCCESS, false},
      {"OFF", CC::SUCCESS, false}, {"0002", CC::BOOL_INTEGER_OVERFLOW, false},
      {"11", CC::BOOL_INTEGER_OVERFLOW, false}, {"10", CC::BOOL_INTEGER_OVERFLOW, false},
      {"2", CC::INVALID_BOOL_VALUE, false}, {"of", CC::INVALID_BOOL_VALUE, false},
      {"o", CC::INVALID_BOOL_VALUE, false}, {"", CC::EMPTY_INPUT_STRING, false},
      {"yesterday", CC::TRAILING_NON_WHITESPACE, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    auto const [code, message] = failureOf<bool>(c.text);
    EXPECT_EQ(code, c.code);
    if (code == CC::SUCCESS) {
      EXPECT_EQ(zelko::to<bool>(c.text), c.value);
    }
  }
  EXPECT_EQ(failureOf<bool>("yesterday").second,
            "Non-whitespace character found after end of conversion: \"terday\"");
}

TEST(NumberToText, IntegersMatchStdToString) {
  long const values[] = {0, 9, 10, 99, 100, -1, std::numeric_limits<long>::min(),
                         std::numeric_limits<long>::max()};
  for (long v : values) {
    std::string s;
    zelko::toAppend(v, &s);
    EXPECT_EQ(s, std::to_string(v));
  }
  std::string s;
  zelko::toAppend(~0ul, &s);
  EXPECT_EQ(s, "18446744073709551615");
  EXPECT_EQ(zelko::to<std::string>(9999999999999999999ull), "9999999999999999999");
  EXPECT_EQ(zelko::to<std::string>(10000000000000000000ull), "10000000000000000000");
  EXPECT_EQ(zelko::to<std::string>(true, 'c'), "1c");
  EXPECT_EQ(zelko::to<std::string>(~static_cast<unsigned __int128>(0)),
            "340282366920938463463374607431768211455");
}

// Every width at both ends, -1 and 0: the narrow signed types promote to
// int on negation, which once turned -1 into a 20-digit number.
template <class T>
void expectIntegerEndsMatchStdToString() {
  using Wide = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;
  T const values[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0),
                      static_cast<T>(-1)};
  for (T v : values) {
    std::string const expected = std::to_string(static_cast<Wide>(v));
    std::string appended;
    zelko::toAppend(v, &appended);
    EXPECT_EQ(appended, expected) << zelko::detail::arithmeticTypeName<T>();
    EXPECT_EQ(zelko::to<std::string>(v), expected) << zelko::detail::arithmeticTypeName<T>();
    EXPECT_EQ(zelko::to<std::string>("<", v, ">"), "<" + expected + ">");
  }
}

TEST(NumberToText, EveryIntegerWidthAtItsEnds) {
  expectIntegerEndsMatchStdToString<signed char>();
  expectIntegerEndsMatchStdToString<unsigned char>();
  expectIntegerEndsMatchStdToString<short>();
  expectIntegerEndsMatchStdToString<unsigned short>();
  expectIntegerEndsMatchStdToString<int>();
  expectIntegerEndsMatchStdToString<unsigned>();
  expectIntegerEndsMatchStdToString<long>();
  expectIntegerEndsMatchStdToString<unsigned long>();
  expectIntegerEndsMatchStdToString<long long>();
  expectIntegerEndsMatchStdToString<unsigned long long>();
  struct Case128 {
    __int128 v;
    char const* text;
  };
  Case128 const cases[] = {
      {std::numeric_limits<__int128>::min(), "-170141183460469231731687303715884105728"},
      {std::numeric_limits<__int128>::max(), "170141183460469231731687303715884105727"},
      {-1, "-1"},
      {0, "0"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(zelko::to<std::string>(c.v), c.text);
  }
  EXPECT_EQ(zelko::to<std::string>(static_cast<unsigned __int128>(0)), "0");
}

// Finite values from random bit patterns print as fmt's "{}" prints them and
// read back to the same bits.
template <class F>
void expectRandomBitsMatchFmtAndRoundTrip(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t const bits = rng();
    F v;
    std::memcpy(&v, &bits, sizeof(F));
    if (!std::isfinite(v)) {
      continue;
    }
    std::string const ours = zelko::to<std::string>(v);
    ASSERT_EQ(ours, fmt::format("{}", v));
    F const back = zelko::to<F>(ours);
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(F)), 0) << ours;
  }
}

TEST(NumberToText, FloatsAreShortestForTheirOwnPrecision) {
  struct Case {
    float v;
    char const* text;
  };
  Case const cases[] = {
      {0.1f, "0.1"}, {1.0f / 3.0f, "0.33333334"}, {-2.5f, "-2.5"}, {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {-0.0f, "-0"},
      {std::numeric_limits<float>::infinity(), "Infinity"}, {std::nanf(""), "NaN"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(zelko::to<std::string>(c.v), c.text);
    std::string appended;
    zelko::toAppend(c.v, &appended);
    EXPECT_EQ(appended, c.text);
  }
  expectRandomBitsMatchFmtAndRoundTrip<float>(5);
}

TEST(NumberToText, DoublesMatchFmtAndRoundTrip) {
  struct Case {
    double v;
    char const* text;
  };
  Case const cases[] = {
      {1.5, "1.5"}, {100.0, "100"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1e15, "1000000000000000"}, {1e16, "1e+16"}, {-0.0, "-0"}, {2.5e-300, "2.5e-300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(zelko::to<std::string>(c.v), c.text);
  }
  expectRandomBitsMatchFmtAndRoundTrip<double>(3);
}

TEST(NumberToText, ManyPiecesAllocateOnceAndNullCStringAddsNothing) {
  char const* nullText = nullptr;
  std::string const s = zelko::to<std::string>(
      "a", zelko::StringPiece("bc"), std::string("d"), nullText, -5, 2.5, 'z');
  EXPECT_EQ(s, "abcd-52.5z");
  EXPECT_LE(s.size(), s.capacity());
  zelko::zqstring z = zelko::to<zelko::zqstring>("x", 1);
  EXPECT_EQ(z, "x1");
}

TEST(NumberToNumber, ExactOrCodeWithTypedText) {
  struct Case {
    std::function<void()> convert;
    char const* message; // null: must succeed
  };
  Case const cases[] = {
      {[] { EXPECT_EQ(zelko::to<long>(2.0), 2); }, nullptr},
      {[] { EXPECT_EQ(zelko::to<long>(-9223372036854775808.0), std::numeric_limits<long>::min()); },
       nullptr},
      {[] { EXPECT_EQ(zelko::to<long>(-0.0), 0); }, nullptr},
      {[] { (void)zelko::to<long>(1.5); },
       "Loss of precision during arithmetic conversion: (long) 1.5"},
      {[] { (void)zelko::to<long>(9223372036854775807.0); },
       "Loss of precision during arithmetic conversion: (long) 9.223372036854776e+18"},
      {[] { (void)zelko::to<long>(1e300); },
       "Loss of precision during arithmetic conversion: (long) 1e+300"},
      {[] { (void)zelko::to<long>(std::numeric_limits<double>::infinity()); },
       "Loss of precision during arithmetic conversion: (long) Infinity"},
      {[] { (void)zelko::to<long>(std::nan("")); },
       "Loss of precision during arithmetic conversion: (long) NaN"},
      {[] { EXPECT_EQ(zelko::to<double>(9007199254740992L), 9007199254740992.0); }, nullptr},
      {[] { (void)zelko::to<double>(9007199254740993L); },
       "Loss of precision during arithmetic conversion: (double) 9007199254740993"},
      {[] { (void)zelko::to<double>(std::numeric_limits<long>::max()); },
       "Loss of precision during arithmetic conversion: (double) 9223372036854775807"},
      {[] { EXPECT_EQ(zelko::to<double>(std::numeric_limits<long>::min()), -0x1p63); }, nullptr},
      {[] { (void)zelko::to<unsigned short>(70000ul); },
       "Overflow during arithmetic conversion: (unsigned short) 70000"},
      {[] { (void)zelko::to<unsigned char>(-1); },
       "Negative overflow during arithmetic conversion: (unsigned char) -1"},
      {[] { (void)zelko::to<signed char>(-200); },
       "Negative overflow during arithmetic conversion: (signed char) -200"},
      {[] { EXPECT_EQ(zelko::to<int>(-5L), -5); }, nullptr},
      {[] { (void)zelko::to<unsigned char>(static_cast<signed char>(-1)); },
       "Negative overflow during arithmetic conversion: (unsigned char) -1"},
      {[] { (void)zelko::to<unsigned short>(static_cast<short>(-32768)); },
       "Negative overflow during arithmetic conversion: (unsigned short) -32768"},
      {[] { (void)zelko::to<signed char>(static_cast<short>(-129)); },
       "Negative overflow during arithmetic conversion: (signed char) -129"},
      {[] { (void)zelko::to<long>(0.1f); },
       "Loss of precision during arithmetic conversion: (long) 0.1"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    try {
      cases[i].convert();
      EXPECT_EQ(cases[i].message, nullptr);
    } catch (ConversionError const& e) {
      ASSERT_NE(cases[i].message, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), cases[i].message);
    }
  }
}

} // namespace
