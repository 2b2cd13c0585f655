#include <zelko/debugging/symbolizer/SymbolizePrinter.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>
#include <ostream>

#include <zelko/Demangle.h>
#include <zelko/FileUtil.h>
#include <zelko/ScopeGuard.h>
#include <zelko/io/IOBuf.h>

namespace zelko::symbolizer {

namespace {

constexpr char kIndent[] = "                       ";  // 23 spaces, under the name
constexpr char kHex[] = "0123456789abcdef";

// 16 zero-padded lowercase hex digits.
void formatHex16(uint64_t v, char* out) {
  for (int i = 15; i >= 0; --i) {
    out[i] = kHex[v & 0xf];
    v >>= 4;
  }
}

bool terminalAllowsColor(int options, int fd) {
  if ((options & SymbolizePrinter::TERSE_OUTPUT) != 0 ||
      (options & SymbolizePrinter::COLOR_ON_TTY) == 0 || fd < 0 || !::isatty(fd)) {
    return false;
  }
  const char* term = std::getenv("TERM");
  return term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

int streamFd(std::ostream& out) {
  std::streambuf* buf = out.rdbuf();
  if (auto* sync = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buf)) {
    return ::fileno(sync->file());
  }
  if (auto* file = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buf)) {
    return file->fd();
  }
  return -1;
}

} // namespace

const char* const SymbolizePrinter::kColorMap[8] = {
    "\033[0m", "\033[31m", "\033[32m", "\033[33m", "\033[34m", "\033[36m", "\033[37m", "\033[35m",
};

SymbolizePrinter::SymbolizePrinter(int options, int fd)
    : options_(options), isTty_(terminalAllowsColor(options, fd)) {}

bool SymbolizePrinter::colorOn() const noexcept {
  return (options_ & FORCE_COLOR) != 0 || ((options_ & COLOR_ON_TTY) != 0 && isTty_);
}

void SymbolizePrinter::color(Color c) {
  if (colorOn() && static_cast<unsigned>(c) < 8) {
    print(StringPiece(kColorMap[c]));
  }
}

void SymbolizePrinter::printTerse(const SymbolizedFrame& frame) {
  if (frame.found && frame.name != nullptr && frame.name[0] != '\0') {
    char demangled[2048] = {};
    demangle(frame.name, demangled, sizeof(demangled));
    print(StringPiece(demangled[0] != '\0' ? demangled : frame.name));
    return;
  }
  char buf[18] = {'0', 'x'};
  formatHex16(frame.addr, buf + 2);
  print(StringPiece(buf, sizeof(buf)));
}

void SymbolizePrinter::print(const SymbolizedFrame& frame) {
  if ((options_ & TERSE_OUTPUT) != 0) {
    printTerse(frame);
    return;
  }
  auto reset = makeGuard([&] { color(RESET); });
  const bool locationOnly = (options_ & LOCATION_ONLY) != 0;
  if ((options_ & OMIT_ADDRESS) == 0 && !locationOnly) {
    color(BLUE);
    AddressFormatter formatter;
    print(formatter.format(frame.addr));
  }
  color(MAGENTA);
  if (!frame.found) {
    print(StringPiece(" (not found)"));
    return;
  }
  if (!locationOnly) {
    if (frame.name != nullptr && frame.name[0] != '\0') {
      char demangled[2048] = {};
      demangle(frame.name, demangled, sizeof(demangled));
      print(StringPiece(" "));
      print(StringPiece(demangled[0] != '\0' ? demangled : frame.name));
    } else {
      print(StringPiece(" (unknown)"));
    }
  }
  if ((options_ & OMIT_FILE_AND_LINE) != 0) {
    return;
  }
  color(RESET);
  char fileBuf[4096] = {};
  if (frame.location.hasLine) {
    frame.location.file.toBuffer(fileBuf, sizeof(fileBuf));
    if (!locationOnly) {
      print(StringPiece("\n"));
      print(StringPiece(kIndent));
    }
    print(StringPiece(fileBuf));
    print(StringPiece(":"));
    char num[24];
    char* p = num + sizeof(num);
    uint64_t v = frame.location.line;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    print(StringPiece(p, num + sizeof(num)));
  } else if (locationOnly) {
    print(StringPiece("(unknown)"));
  }
  if (frame.location.hasUnitFile && !locationOnly) {
    char unitBuf[4096] = {};
    frame.location.unitFile.toBuffer(unitBuf, sizeof(unitBuf));
    if (!frame.location.hasLine || std::strcmp(fileBuf, unitBuf) != 0) {
      print(StringPiece("\n"));
      print(StringPiece(kIndent));
      print(StringPiece("-> "));
      print(StringPiece(unitBuf));
    }
  }
}

void SymbolizePrinter::println(const SymbolizedFrame& frame) {
  print(frame);
  print(StringPiece("\n"));
}

void SymbolizePrinter::println(const SymbolizedFrame* frames, size_t frameCount) {
  for (size_t i = 0; i < frameCount; ++i) {
    println(frames[i]);
  }
}

FDSymbolizePrinter::FDSymbolizePrinter(int fd, int options, size_t bufferSize)
    : SymbolizePrinter(options, fd), fd_(fd) {
  if (bufferSize != 0) {
    buffer_ = IOBuf::create(bufferSize);
  }
}

FDSymbolizePrinter::~FDSymbolizePrinter() {
  flush();
}

void FDSymbolizePrinter::doPrint(StringPiece text) {
  if (buffer_) {
    if (text.size() <= buffer_->tailroom()) {
      std::memcpy(buffer_->writableTail(), text.data(), text.size());
      buffer_->append(text.size());
      return;
    }
    flush();
  }
  writeFull(fd_, text.data(), text.size());
}

void FDSymbolizePrinter::flush() {
  if (buffer_ && buffer_->length() != 0) {
    writeFull(fd_, buffer_->data(), buffer_->length());
    buffer_->clear();
  }
}

FILESymbolizePrinter::FILESymbolizePrinter(FILE* file, int options)
    : SymbolizePrinter(options, file != nullptr ? ::fileno(file) : -1), file_(file) {}

void FILESymbolizePrinter::doPrint(StringPiece text) {
  std::fwrite(text.data(), 1, text.size(), file_);
}

OStreamSymbolizePrinter::OStreamSymbolizePrinter(std::ostream& out, int options)
    : SymbolizePrinter(options, streamFd(out)), out_(out) {}

void OStreamSymbolizePrinter::doPrint(StringPiece text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

AddressFormatter::AddressFormatter() {
  std::memcpy(buf_, bufTemplate, sizeof(buf_));
}

StringPiece AddressFormatter::format(uintptr_t address) {
  formatHex16(address, buf_ + 6);
  return StringPiece(buf_, sizeof(buf_) - 1);
}

} // namespace zelko::symbolizer
