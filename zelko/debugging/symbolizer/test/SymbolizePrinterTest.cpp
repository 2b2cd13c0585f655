#include <zelko/debugging/symbolizer/SymbolizePrinter.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

using namespace zelko;
using namespace zelko::symbolizer;

namespace {

SymbolizedFrame resolved(const char* name, StringPiece file, uint64_t line, StringPiece unit) {
  SymbolizedFrame f;
  f.found = true;
  f.addr = 0x1234;
  f.name = name;
  if (!file.empty()) {
    f.location.hasLine = true;
    f.location.file = Path("/src", "", file);
    f.location.line = line;
  }
  if (!unit.empty()) {
    f.location.hasUnitFile = true;
    f.location.unitFile = Path("/src", "", unit);
  }
  return f;
}

std::string printed(int options, const SymbolizedFrame& f) {
  StringSymbolizePrinter p(options);
  p.print(f);
  return p.str();
}

TEST(SymbolizePrinter, FrameLayouts) {
  const std::string indent(23, ' ');
  SymbolizedFrame notFound;
  notFound.addr = 0xabc;
  struct Case {
    const char* what;
    int options;
    SymbolizedFrame frame;
    std::string expected;
  };
  const Case cases[] = {
      {"not found", 0, notFound, "    @ 0000000000000abc (not found)"},
      {"not found, coloured", SymbolizePrinter::FORCE_COLOR, notFound,
       "\033[34m    @ 0000000000000abc\033[35m (not found)\033[0m"},
      {"name, line, other unit", 0, resolved("_Z3foov", "a.h", 7, "a.cc"),
       "    @ 0000000000001234 foo()\n" + indent + "/src/a.h:7\n" + indent + "-> /src/a.cc"},
      {"same unit file", 0, resolved("_Z3foov", "a.cc", 7, "a.cc"),
       "    @ 0000000000001234 foo()\n" + indent + "/src/a.cc:7"},
      {"unit file without line", 0, resolved("_Z3foov", "", 0, "a.cc"),
       "    @ 0000000000001234 foo()\n" + indent + "-> /src/a.cc"},
      {"no name", 0, resolved(nullptr, "", 0, ""), "    @ 0000000000001234 (unknown)"},
      {"location only, none", SymbolizePrinter::LOCATION_ONLY, resolved(nullptr, "", 0, ""),
       "(unknown)"},
      {"location only, coloured", SymbolizePrinter::LOCATION_ONLY | SymbolizePrinter::FORCE_COLOR,
       resolved(nullptr, "", 0, ""), "\033[35m\033[0m(unknown)\033[0m"},
      {"location only", SymbolizePrinter::LOCATION_ONLY, resolved("_Z3foov", "a.h", 7, "a.cc"),
       "/src/a.h:7"},
      {"omit both", SymbolizePrinter::LOCATION_ONLY | SymbolizePrinter::OMIT_FILE_AND_LINE,
       resolved("_Z3foov", "a.h", 7, "a.cc"), ""},
      {"omit address", SymbolizePrinter::OMIT_ADDRESS | SymbolizePrinter::OMIT_FILE_AND_LINE,
       resolved("_Z3foov", "a.h", 7, ""), " foo()"},
      {"terse", SymbolizePrinter::TERSE_OUTPUT, resolved("_Z3foov", "a.h", 7, ""), "foo()"},
      {"terse not found", SymbolizePrinter::TERSE_OUTPUT, SymbolizedFrame(), "0x0000000000000000"},
      {"raw name kept", 0, resolved("not_mangled", "", 0, ""), "    @ 0000000000001234 not_mangled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(c.options, c.frame), c.expected) << c.what;
  }
}

TEST(SymbolizePrinter, ColorsAndTerminals) {
  StringSymbolizePrinter p(SymbolizePrinter::FORCE_COLOR);
  p.color(SymbolizePrinter::RED);
  p.color(static_cast<SymbolizePrinter::Color>(8));
  EXPECT_EQ(p.str(), "\033[31m");
  StringSymbolizePrinter tty(SymbolizePrinter::COLOR_ON_TTY);
  tty.color(SymbolizePrinter::RED);
  EXPECT_EQ(tty.str(), "");  // a string is never a terminal

  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const char* old = std::getenv("TERM");
  std::string saved = old ? old : "";
  struct Case {
    const char* term;
    int options;
    bool tty;
  };
  const Case cases[] = {
      {"xterm", SymbolizePrinter::COLOR_ON_TTY, true},
      {"dumb", SymbolizePrinter::COLOR_ON_TTY, false},
      {"", SymbolizePrinter::COLOR_ON_TTY, false},
      {"xterm", 0, false},
      {"xterm", SymbolizePrinter::COLOR_ON_TTY | SymbolizePrinter::TERSE_OUTPUT, false},
  };
  for (const auto& c : cases) {
    ::setenv("TERM", c.term, 1);
    FDSymbolizePrinter fp(slave, c.options);
    EXPECT_EQ(fp.isTty(), c.tty) << c.term << " " << c.options;
  }
  ::setenv("TERM", "xterm", 1);
  int devNull = ::open("/dev/null", O_WRONLY);
  EXPECT_FALSE(FDSymbolizePrinter(devNull, SymbolizePrinter::COLOR_ON_TTY).isTty());
  ::close(devNull);
  if (old) {
    ::setenv("TERM", saved.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
  ::close(slave);
  ::close(master);
}

TEST(SymbolizePrinter, BufferedDescriptorWritesLargePiecesDirectly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    FDSymbolizePrinter p(fds[1], 0, 8);
    p.print(StringPiece("abc"));
    p.print(StringPiece("defgh"));         // fills the buffer exactly
    p.print(StringPiece("0123456789xyz"));  // flushes, then goes out at once
    p.print(StringPiece("tail"));           // buffered again
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "abcdefgh0123456789xyz");
  }
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "tail");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(AddressFormatter, EveryCallIsFullyPadded) {
  AddressFormatter f;
  EXPECT_EQ(f.format(0x123456789abcULL).str(), "    @ 0000123456789abc");
  EXPECT_EQ(f.format(0xabcdef).str(), "    @ 0000000000abcdef");
  EXPECT_EQ(f.format(~uintptr_t(0)).str(), "    @ ffffffffffffffff");
}

TEST(Path, JoinsAndCuts) {
  struct Case {
    Path path;
    std::string expected;
  };
  const Case cases[] = {
      {Path("/base", "sub", "f.cc"), "/base/sub/f.cc"},
      {Path("/base/", "sub", "f.cc"), "/base/sub/f.cc"},
      {Path("/base", "/abs", "f.cc"), "/abs/f.cc"},
      {Path("/base", "sub", "/abs/f.cc"), "/abs/f.cc"},
      {Path("", "", "f.cc"), "f.cc"},
      {Path("/base", "", "f.cc"), "/base/f.cc"},
      {Path("/base", ".", "f.cc"), "/base/f.cc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path.toString(), c.expected);
    EXPECT_EQ(c.path.size(), c.expected.size());
  }
  char small[5];
  EXPECT_EQ(Path("/base", "sub", "f.cc").toBuffer(small, sizeof(small)), 14u);
  EXPECT_STREQ(small, "/bas");
}

} // namespace
