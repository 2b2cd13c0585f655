#include <zelko/Format.h>

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <zelko/ZqString.h>

namespace {

// A case formats and yields either a text or an error message.
struct Case {
  char const* name;
  std::function<std::string()> run;
  std::string expected;
};

std::string outcome(std::function<std::string()> const& fn) {
  try {
    return fn();
  } catch (zelko::BadFormatArg const& e) {
    return std::string("BadFormatArg: ") + e.what();
  } catch (std::out_of_range const& e) {
    return std::string("out_of_range: ") + e.what();
  }
}

std::string field(char const* text, std::string const& msg) {
  return std::string("BadFormatArg: invalid format argument {") + text + "}: " + msg;
}
std::string plain(char const* msg) {
  return std::string("BadFormatArg: ") + msg;
}

TEST(Format, StringsAndEngine) {
  using zelko::sformat;
  char const* nullText = nullptr;
  Case const cases[] = {
      {"plain", [] { return sformat("{}", "ab"); }, "ab"},
      {"escaped", [] { return sformat("{{}}"); }, "{}"},
      {"close-escape", [] { return sformat("a}}b"); }, "a}b"},
      {"lone-close", [] { return sformat("a}b"); }, plain("zelko::format: single '}' in format string")},
      {"open-at-end", [] { return sformat("abc{"); }, plain("zelko::format: '}' at end of format string")},
      {"missing-close", [] { return sformat("{0"); }, plain("zelko::format: missing ending '}'")},
      {"two", [] { return sformat("{} {}", "x", "y"); }, "x y"},
      {"explicit", [] { return sformat("{1} {0}", "x", "y"); }, "y x"},
      {"mixed", [] { return sformat("{} {1}", "x", "y"); },
       plain("zelko::format: may not have both default and explicit arg indexes")},
      {"out-of-range", [] { return sformat("{2}", "x", "y"); },
       field("2", "argument index out of range, max=2")},
      {"auto-out-of-range", [] { return sformat("{} {}", "x"); },
       field("", "argument index out of range, max=1")},
      {"bad-index", [] { return sformat("{x}", "x"); }, field("x", "argument index must be integer")},
      {"negative-index", [] { return sformat("{-1}", "x"); },
       field("-1", "argument index must be non-negative")},
      {"right", [] { return sformat("{:>6}", "ab"); }, "    ab"},
      {"center-odd", [] { return sformat("{:.^7}", "abc"); }, "..abc.."},
      {"center-even", [] { return sformat("{:.^6}", "abc"); }, ".abc.."},
      {"left-default", [] { return sformat("{:5}|", "ab"); }, "ab   |"},
      {"truncate", [] { return sformat("{:.2}", "abcdef"); }, "ab"},
      {"bad-spec", [] { return sformat("{:q}", "s"); }, field(":q", "invalid specifier 'q'")},
      {"eq-on-string", [] { return sformat("{:=5}", "s"); },
       field(":=5", "'='alignment only allowed on numbers")},
      {"sign-on-string", [] { return sformat("{:+}", "s"); },
       field(":+", "sign specifier only allowed on numbers")},
      {"index", [] { return sformat("{0[1]}", "abc"); }, "b"},
      {"index-range", [] { return sformat("{0[5]}", "abc"); }, "out_of_range: index out of range"},
      {"index-hex", [] { return sformat("{0[1]:x}", "abc"); }, "62"},
      {"dotted", [] { return sformat("{0.1.2}", "abc"); }, field("0.1.2", "index not allowed")},
      {"unmatched", [] { return sformat("{0]}", "abc"); }, field("0]", "unmatched ']'")},
      {"null", [nullText] { return sformat("{}", nullText); }, "(null)"},
      {"null-s", [nullText] { return sformat("{:s}", nullText); }, field(":s", "invalid specifier 's'")},
      {"std-string", [] { return sformat("<{}>", std::string("s")); }, "<s>"},
      {"zqstring", [] { return sformat("<{:>3}>", zelko::zqstring("z")); }, "<  z>"},
      {"dyn-width", [] { return sformat("[{:*}]", 4, "ab"); }, "[ab  ]"},
      {"dyn-width-explicit", [] { return sformat("[{1:*0}]", 4, "ab"); }, "[ab  ]"},
      {"dyn-width-mixed", [] { return sformat("{:*1}", 4, "ab"); },
       field(":*1", "cannot provide width arg index without value arg index")},
      {"dyn-width-missing", [] { return sformat("{1:*}", 4, "ab"); },
       field("1:*", "cannot provide value arg index without width arg index")},
      {"dyn-width-not-int", [] { return sformat("{:*}", "x", "ab"); },
       field(":*", "dynamic field width argument must be integral")},
      {"extra", [] { return sformat("{:sx}", "a"); }, field(":sx", "extra characters in format string")},
      {"align-twice", [] { return sformat("{:<05}", 1); }, field(":<05", "alignment specified twice")},
      {"huge-width", [] { return sformat("{:99999999999}", 1); }, "ConversionError"},
      {"pad-chunks", [] { return sformat("{:300}", "").substr(0, 3) + std::to_string(sformat("{:300}", "").size()); }, "   300"},
  };
  for (auto const& c : cases) {
    std::string got;
    try {
      got = outcome(c.run);
    } catch (zelko::ConversionError const&) {
      got = "ConversionError";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Format, Numbers) {
  using zelko::sformat;
  Case const cases[] = {
      {"plus", [] { return sformat("{:+}", 5); }, "+5"},
      {"space", [] { return sformat("{: }", 5); }, " 5"},
      {"zero-pad-neg", [] { return sformat("{:05}", -42); }, "-0042"},
      {"hex-prefix", [] { return sformat("{:#x}", 255); }, "0xff"},
      {"hex-zero-pad", [] { return sformat("{:#010x}", 255); }, "0x000000ff"},
      {"hex-upper", [] { return sformat("{:#X}", 255); }, "0XFF"},
      {"bin", [] { return sformat("{:#b}", 5); }, "0b101"},
      {"bin-upper", [] { return sformat("{:#B}", 5); }, "0B101"},
      {"oct", [] { return sformat("{:#o}", 8); }, "010"},
      {"hex-zero", [] { return sformat("{:x}", 0); }, "0"},
      {"hex-neg", [] { return sformat("{:x}", -255); }, "-ff"},
      {"hex-max", [] { return sformat("{:x}", ~0ull); }, "ffffffffffffffff"},
      {"bin-max", [] { return sformat("{:b}", ~0ull); }, std::string(64, '1')},
      {"oct-max", [] { return sformat("{:o}", ~0ull); }, "1777777777777777777777"},
      {"grouping", [] { return sformat("{:,}", 1234567); }, "1,234,567"},
      {"grouping-short", [] { return sformat("{:,}", 123); }, "123"},
      {"grouping-neg", [] { return sformat("{:,}", -1234); }, "-1,234"},
      {"grouping-min", [] { return sformat("{:,}", -9223372036854775807LL - 1); },
       "-9,223,372,036,854,775,808"},
      {"n", [] { return sformat("{:n}", 1234); }, "1234"},
      {"char", [] { return sformat("{}", 'A'); }, "A"},
      {"char-as-int", [] { return sformat("{:d}", 'A'); }, "65"},
      {"right-default", [] { return sformat("{:4}", 7); }, "   7"},
      {"pad-after-sign", [] { return sformat("{:=+6}", 7); }, "+    7"},
      {"d-prefix", [] { return sformat("{:#d}", 1); }, field(":#d", "base prefix not allowed with 'd' specifier")},
      {"x-grouping", [] { return sformat("{:,x}", 1); },
       field(":,x", "thousands separator (',') not allowed with 'x' specifier")},
      {"n-grouping", [] { return sformat("{:,n}", 1); }, field(":,n", "cannot use ',' with the 'n' specifier")},
      {"c-prefix", [] { return sformat("{:#c}", 65); }, field(":#c", "base prefix not allowed with 'c' specifier")},
      {"precision-int", [] { return sformat("{:.2}", 1); }, field(":.2", "precision not allowed on integers")},
      {"unsigned-sign", [] { return sformat("{:+}", 1u); },
       field(":+", "sign specifications not allowed for unsigned values")},
      {"int-bad-spec", [] { return sformat("{:q}", 1); }, field(":q", "invalid specifier 'q'")},
      {"double-shortest", [] { return sformat("{}", 0.1); }, "0.1"},
      {"float-shortest", [] { return sformat("{}", 0.1f); }, "0.1"},
      {"float-shortest-padded", [] { return sformat("{:>+6}", 0.1f); }, "  +0.1"},
      {"float-third", [] { return sformat("{}", 1.0f / 3.0f); }, "0.33333334"},
      {"float-fixed-widened", [] { return sformat("{:.9f}", 0.1f); }, "0.100000001"},
      {"double-f", [] { return sformat("{:.2f}", 3.14159); }, "3.14"},
      {"double-percent", [] { return sformat("{:.1%}", 0.5); }, "50.0%"},
      {"double-default-prec", [] { return sformat("{:f}", 1.0); }, "1.000000"},
      {"double-e", [] { return sformat("{:.3e}", 12345.678); }, "1.235e+04"},
      {"double-g-prec", [] { return sformat("{:.3}", 3.14159); }, "3.14"},
      {"double-f-clamp", [] { return sformat("{:.200f}", 0.5).size() == 102 ? "clamped" : "no"; }, "clamped"},
      {"double-too-long", [] { return sformat("{:.100f}", 1e300); }, field(":.100f", "float conversion failed")},
      {"nan-no-sign", [] { return sformat("{:+}", std::nan("")); }, "nan"},
      {"double-plus", [] { return sformat("{:+}", 1.5); }, "+1.5"},
      {"double-zero-pad", [] { return sformat("{:08.2f}", -3.14159); }, "-0003.14"},
      {"trailing-dot", [] { return sformat("{:.0.f}", 3.0); }, "3."},
      {"trailing-dot-bare", [] { return sformat("{:.}", 3.0); }, "3."},
      {"double-prefix", [] { return sformat("{:#}", 1.0); },
       field(":#", "base prefix ('#') specifier only allowed on integers")},
      {"double-grouping", [] { return sformat("{:,}", 1.0); },
       field(":,", "thousands separator (',') only allowed on integers")},
      {"double-bad", [] { return sformat("{:d}", 1.0); }, field(":d", "invalid specifier 'd'")},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(outcome(c.run), c.expected) << c.name;
  }
}

TEST(Format, DeferredFormatterAppends) {
  std::string out = "x=";
  zelko::format("{}-{}", 1, std::string("a")).appendTo(out);
  EXPECT_EQ(out, "x=1-a");
  EXPECT_EQ(zelko::format("{:>3}", 7).str(), "  7");
}

} // namespace
