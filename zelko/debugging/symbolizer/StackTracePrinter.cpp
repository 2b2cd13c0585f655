#include <zelko/debugging/symbolizer/StackTracePrinter.h>

#include <execinfo.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

#include <libraries/logging/AdvancedBackend.h>

#include <zelko/FileUtil.h>
#include <zelko/ScopeGuard.h>
#include <zelko/debugging/symbolizer/ElfCache.h>
#include <zelko/debugging/symbolizer/StackTrace.h>
#include <zelko/debugging/symbolizer/SymbolCache.h>
#include <zelko/tracing/AsyncStack.h>

namespace zelko::symbolizer {

namespace {

// The capture routine and the printing routine.
constexpr size_t kSkipFrames = 2;
constexpr size_t kSafeBufferSize = 65536;
constexpr size_t kPrivateStackSize = 1 << 20;

// "0x" and lowercase hex without padding, from a stack buffer.
void printHex(SymbolizePrinter& p, uint64_t v) {
  char buf[18];
  char* end = buf + sizeof(buf);
  char* q = end;
  do {
    *--q = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  *--q = 'x';
  *--q = '0';
  p.print(StringPiece(q, end));
}

void printAsyncStackHeader(SymbolizePrinter& p) {
  AsyncStackRoot* root = tryGetCurrentAsyncStackRoot();
  AsyncStackFrame* frame = root != nullptr ? root->activeFrame : nullptr;
  p.print(StringPiece("\n"));
  p.print(StringPiece("*** Check failure async stack trace: ***\n"));
  p.print(StringPiece("*** First async stack root: "));
  printHex(p, reinterpret_cast<uintptr_t>(root));
  p.print(StringPiece(", normal stack frame pointer holding async stack root: "));
  printHex(p, root != nullptr ? reinterpret_cast<uintptr_t>(root->stackFrameAddress) : 0);
  p.print(StringPiece(", return address: "));
  printHex(p, root != nullptr ? reinterpret_cast<uintptr_t>(root->returnAddress) : 0);
  p.print(StringPiece(" ***\n"));
  p.print(StringPiece("*** First async stack frame pointer: "));
  printHex(p, reinterpret_cast<uintptr_t>(frame));
  p.print(StringPiece(", return address: "));
  printHex(p, frame != nullptr ? reinterpret_cast<uintptr_t>(frame->codeAddress) : 0);
  p.print(StringPiece(", async stack trace: ***\n"));
}

template <size_t N>
void printFrames(SymbolizePrinter& p, Symbolizer& s, FrameArray<N>& fa, bool symbolize) {
  if (symbolize) {
    s.symbolize(fa);
    if (fa.frameCount > kSkipFrames) {
      p.println(fa.frames + kSkipFrames, fa.frameCount - kSkipFrames);
    }
    return;
  }
  p.print(StringPiece("(safe mode, symbolizer not available)\n"));
  AddressFormatter formatter;
  for (size_t i = 0; i < fa.frameCount; ++i) {
    p.print(formatter.format(fa.addresses[i]));
    p.print(StringPiece("\n"));
  }
}

} // namespace

FastStackTracePrinter::FastStackTracePrinter(std::unique_ptr<SymbolizePrinter> printer,
                                             size_t symbolCacheSize)
    : printer_(std::move(printer)),
      symbolizer_(defaultElfCache(), LocationInfoMode::THOROUGH, symbolCacheSize) {}

FastStackTracePrinter::~FastStackTracePrinter() = default;

void FastStackTracePrinter::printStackTrace(bool symbolize) {
  auto flushAtEnd = makeGuard([&] { printer_->flush(); });
  FrameArray<kMaxStackTraceDepth> fa;
  ssize_t n = getStackTraceSafe(fa.addresses, kMaxStackTraceDepth);
  if (n < 0) {
    printer_->print(StringPiece("(error retrieving stack trace)\n"));
  } else {
    fixFrameArray(fa, n);
    printFrames(*printer_, symbolizer_, fa, symbolize);
  }
  fa.frameCount = 0;
  n = getAsyncStackTraceSafe(fa.addresses, kMaxStackTraceDepth);
  if (n > 0) {
    fixFrameArray(fa, n);
    printAsyncStackHeader(*printer_);
    printFrames(*printer_, symbolizer_, fa, symbolize);
  }
}

void FastStackTracePrinter::flush() {
  printer_->flush();
}

TwoStepFastStackTracePrinter::TwoStepFastStackTracePrinter(
    std::unique_ptr<SymbolizePrinter> printer, size_t symbolCacheSize)
    : printer_(std::move(printer)),
      symbolizer_(defaultElfCache(), LocationInfoMode::THOROUGH, symbolCacheSize) {
  fixFrameArray(addresses_, getStackTraceSafe(addresses_.addresses, kMaxStackTraceDepth));
  fixFrameArray(asyncAddresses_,
                getAsyncStackTraceSafe(asyncAddresses_.addresses, kMaxStackTraceDepth));
}

TwoStepFastStackTracePrinter::~TwoStepFastStackTracePrinter() = default;

void TwoStepFastStackTracePrinter::printStackTrace(bool symbolize) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto flushAtEnd = makeGuard([&] { printer_->flush(); });
  if (addresses_.frameCount == 0) {
    printer_->print(StringPiece("(error retrieving stack trace)\n"));
  } else {
    printFrames(*printer_, symbolizer_, addresses_, symbolize);
  }
  if (asyncAddresses_.frameCount != 0) {
    printAsyncStackHeader(*printer_);
    printFrames(*printer_, symbolizer_, asyncAddresses_, symbolize);
  }
}

SafeStackTracePrinter::SafeStackTracePrinter(int fd)
    : fd_(fd),
      printer_(fd, SymbolizePrinter::COLOR_ON_TTY, kSafeBufferSize),
      addresses_(std::make_unique<FrameArray<kMaxStackTraceDepth>>()) {}

SafeStackTracePrinter::~SafeStackTracePrinter() = default;

void SafeStackTracePrinter::flush() {
  printer_.flush();
  fsyncNoInt(fd_);
}

void SafeStackTracePrinter::printStackTrace(bool symbolize) {
  auto flushAtEnd = makeGuard([&] { flush(); });
  ssize_t n = getStackTraceSafe(addresses_->addresses, kMaxStackTraceDepth);
  if (n < 0) {
    printer_.print(StringPiece("(error retrieving stack trace)\n"));
  } else {
    fixFrameArray(*addresses_, n);
    if (symbolize) {
      printSymbolizedStackTrace();
    } else {
      printUnsymbolizedStackTrace();
    }
  }
  addresses_->frameCount = 0;
  n = getAsyncStackTraceSafe(addresses_->addresses, kMaxStackTraceDepth);
  if (n > 0) {
    fixFrameArray(*addresses_, n);
    printAsyncStackHeader(printer_);
    if (symbolize) {
      printSymbolizedStackTrace();
    } else {
      printUnsymbolizedStackTrace();
    }
  }
}

void SafeStackTracePrinter::printSymbolizedOnStack(SafeStackTracePrinter* self) {
  SignalSafeElfCache elfCache;
  // Inline frames live on the stack (no allocation), so the report can name
  // the inlined calls at each address.
  Symbolizer symbolizer(&elfCache, LocationInfoMode::THOROUGH_WITH_INLINE, 0, "/proc/self/exe");
  FrameArray<kMaxStackTraceDepth>& fa = *self->addresses_;
  symbolizer.symbolize(fa);
  if (fa.frameCount > kSkipFrames) {
    self->printer_.println(fa.frames + kSkipFrames, fa.frameCount - kSkipFrames);
  }
}

void SafeStackTracePrinter::printSymbolizedStackTrace() {
  printSymbolizedOnStack(this);
}

void SafeStackTracePrinter::printUnsymbolizedStackTrace() {
  printer_.print(StringPiece("(safe mode, symbolizer not available)\n"));
  printer_.flush();
  ::backtrace_symbols_fd(reinterpret_cast<void* const*>(addresses_->addresses),
                         static_cast<int>(addresses_->frameCount), fd_);
}

UnsafeSelfAllocateStackTracePrinter::UnsafeSelfAllocateStackTracePrinter(int fd)
    : SafeStackTracePrinter(fd), pageSize_(::sysconf(_SC_PAGESIZE)) {}

namespace {
// Handed to the private stack's entry, which takes no arguments portably.
SafeStackTracePrinter* gOnStackPrinter;
} // namespace

void UnsafeSelfAllocateStackTracePrinter::runOnPrivateStack() {
  printSymbolizedOnStack(gOnStackPrinter);
}

void UnsafeSelfAllocateStackTracePrinter::printSymbolizedStackTrace() {
  if (pageSize_ <= 0) {
    return;
  }
  ucontext_t back, print;
  std::memset(&back, 0, sizeof(back));
  std::memset(&print, 0, sizeof(print));
  if (::getcontext(&print) != 0) {
    return;
  }
  print.uc_link = &back;
  void* region = ::mmap(nullptr, kPrivateStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    return;
  }
  auto unmap = makeGuard([&] { ::munmap(region, kPrivateStackSize); });
  size_t page = static_cast<size_t>(pageSize_);
  if (page >= kPrivateStackSize / 2) {
    return;
  }
  size_t top = (kPrivateStackSize - 1) - (kPrivateStackSize - 1) % page;
  char* base = static_cast<char*>(region);
  if (::mprotect(base, page, PROT_NONE) != 0 ||
      ::mprotect(base + top, kPrivateStackSize - top, PROT_NONE) != 0) {
    return;
  }
  print.uc_stack.ss_sp = base + page;
  print.uc_stack.ss_size = top - page;
  print.uc_stack.ss_flags = 0;
  gOnStackPrinter = this;
  ::makecontext(&print, runOnPrivateStack, 0);
  ::swapcontext(&back, &print);
}

namespace detail {

// The logging library's failed checks print their stack trace through this,
// so that every frame, inlined calls included, is named. Not signal-safe: the
// logging library calls it on its fatal path, outside signal handlers.
void printTraceForLogging() {
  auto fa = std::make_unique<FrameArray<kMaxStackTraceDepth>>();
  fixFrameArray(*fa, getStackTraceSafe(fa->addresses, kMaxStackTraceDepth));
  FDSymbolizePrinter printer(2, SymbolizePrinter::COLOR_ON_TTY, kSafeBufferSize);
  if (fa->frameCount == 0) {
    printer.print(StringPiece("(error retrieving stack trace)\n"));
    return;
  }
  Symbolizer symbolizer(defaultElfCache(), LocationInfoMode::THOROUGH_WITH_INLINE);
  size_t n = symbolizer.symbolize(*fa);
  if (n > kSkipFrames) {
    printer.println(fa->frames + kSkipFrames, n - kSkipFrames);
  }
}

void installLoggingStackTracePrinter() {
  dovu::logging::setStackTracePrinter(&printTraceForLogging);
}

} // namespace detail

namespace {
[[maybe_unused]] const bool gLoggingHookInstalled = [] {
  detail::installLoggingStackTracePrinter();
  return true;
}();
} // namespace

namespace detail {

std::string getStackTraceStr(const uintptr_t* addresses, SymbolizedFrame* frames, size_t count,
                             bool thorough, size_t skip) {
  if (skip >= count) {
    return std::string();
  }
  LocationInfoMode mode = thorough ? LocationInfoMode::THOROUGH : LocationInfoMode::QUICK;
  Symbolizer symbolizer(defaultElfCache(), mode, getSharedSymbolCache(mode), "/proc/self/exe");
  symbolizer.symbolize(Range<const uintptr_t*>(addresses, count),
                       Range<SymbolizedFrame*>(frames, count));
  StringSymbolizePrinter printer(0);
  printer.println(frames + skip, count - skip);
  return printer.moveStr();
}

} // namespace detail

std::string getStackTraceStr(bool thorough, size_t skip) {
  FrameArray<kMaxStackTraceDepth> fa;
  ssize_t n = getStackTrace(fa.addresses, kMaxStackTraceDepth);
  if (n < 0) {
    return std::string();
  }
  fixFrameArray(fa, n);
  return detail::getStackTraceStr(fa.addresses, fa.frames, fa.frameCount, thorough, skip);
}

std::string getAsyncStackTraceStr(size_t selector) {
  FrameArray<kMaxStackTraceDepth> fa;
  ssize_t n = getAsyncStackTraceSafe(fa.addresses, kMaxStackTraceDepth);
  if (n < 0) {
    return std::string();
  }
  fixFrameArray(fa, n);
  return detail::getStackTraceStr(fa.addresses, fa.frames, fa.frameCount, selector != 0, 0);
}

std::vector<std::string> getSuspendedStackTraces() {
  std::vector<std::string> result;
  sweepSuspendedLeafFrames([&](AsyncStackFrame* leaf) {
    FrameArray<kMaxStackTraceDepth> fa;
    size_t n = 0;
    for (AsyncStackFrame* f = leaf; f != nullptr && n < kMaxStackTraceDepth; f = f->callerFrame) {
      fa.addresses[n++] = reinterpret_cast<uintptr_t>(f->codeAddress);
    }
    fixFrameArray(fa, static_cast<ssize_t>(n));
    result.push_back(detail::getStackTraceStr(fa.addresses, fa.frames, n, false, 0));
  });
  return result;
}

} // namespace zelko::symbolizer
