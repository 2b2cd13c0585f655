// Formats symbolized frames as text into one sink: a file descriptor
// (optionally buffered; the only printer usable from a signal handler), a
// stdio stream, a standard stream or a string.
//
//   zelko::symbolizer::StringSymbolizePrinter p(0);
//   p.println(frames, count);
//   std::string text = p.str();
//
// A frame prints as "    @ " and 16 hex digits, the demangled name, then the
// source location on an indented line and the unit's main file after "-> "
// when it differs. print() uses only fixed stack buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <string>

#include <zelko/Range.h>
#include <zelko/debugging/symbolizer/SymbolizedFrame.h>

namespace zelko {
class IOBuf;
} // namespace zelko

namespace zelko::symbolizer {

class SymbolizePrinter {
 public:
  enum Options : int {
    OMIT_FILE_AND_LINE = 1 << 0,
    TERSE_OUTPUT = 1 << 1,
    FORCE_COLOR = 1 << 2,
    COLOR_ON_TTY = 1 << 3,
    OMIT_ADDRESS = 1 << 4,
    LOCATION_ONLY = 1 << 5,
  };

  enum Color : int { RESET, RED, GREEN, YELLOW, BLUE, CYAN, WHITE, MAGENTA, NUM };
  static const char* const kColorMap[8];

  virtual void flush() {}
  virtual ~SymbolizePrinter() = default;

  void print(const SymbolizedFrame& frame);
  void println(const SymbolizedFrame& frame);
  void println(const SymbolizedFrame* frames, size_t frameCount);
  // The demangled name, or "0x" and the address for an unresolved frame.
  void printTerse(const SymbolizedFrame& frame);
  // Prints the colour's escape when colouring is on; values above 7 print nothing.
  void color(Color c);

  // Plain text, as is.
  void print(StringPiece text) { doPrint(text); }

  bool isTty() const noexcept { return isTty_; }

 protected:
  // `fd` decides whether COLOR_ON_TTY colours (-1: never).
  SymbolizePrinter(int options, int fd);
  virtual void doPrint(StringPiece text) = 0;

  const int options_;
  const bool isTty_;

 private:
  bool colorOn() const noexcept;
};

class FDSymbolizePrinter : public SymbolizePrinter {
 public:
  // bufferSize 0: every piece is written at once.
  FDSymbolizePrinter(int fd, int options, size_t bufferSize = 0);
  ~FDSymbolizePrinter() override;
  void flush() override;
  int fd() const noexcept { return fd_; }

 private:
  void doPrint(StringPiece text) override;

  const int fd_;
  std::unique_ptr<IOBuf> buffer_;  // made at construction: printing allocates nothing
};

class FILESymbolizePrinter : public SymbolizePrinter {
 public:
  FILESymbolizePrinter(FILE* file, int options);

 private:
  void doPrint(StringPiece text) override;
  FILE* const file_;
};

class OStreamSymbolizePrinter : public SymbolizePrinter {
 public:
  OStreamSymbolizePrinter(std::ostream& out, int options);

 private:
  void doPrint(StringPiece text) override;
  std::ostream& out_;
};

class StringSymbolizePrinter : public SymbolizePrinter {
 public:
  explicit StringSymbolizePrinter(int options = 0) : SymbolizePrinter(options, -1) {}
  const std::string& str() const noexcept { return buf_; }
  std::string moveStr() { return std::move(buf_); }

 private:
  void doPrint(StringPiece text) override { buf_.append(text.data(), text.size()); }
  std::string buf_;
};

// Formats a bare address ("    @ " and 16 hex digits) without allocating.
class AddressFormatter {
 public:
  AddressFormatter();
  // Valid until the next call.
  StringPiece format(uintptr_t address);

 private:
  static constexpr char bufTemplate[] = "    @ 0000000000000000";
  char buf_[sizeof(bufTemplate)];
};

} // namespace zelko::symbolizer
