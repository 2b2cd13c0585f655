// Capture, symbolize and print the current thread's stack trace (and its
// asynchronous stack, when there is one), or return it as a string.
//
//   zelko::symbolizer::SafeStackTracePrinter p(STDERR_FILENO);   // make beforehand
//   p.printStackTrace(true);                                     // signal-safe
//   std::string s = zelko::symbolizer::getStackTraceStr();       // not signal-safe
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelko/debugging/symbolizer/SymbolizePrinter.h>
#include <zelko/debugging/symbolizer/SymbolizedFrame.h>
#include <zelko/debugging/symbolizer/Symbolizer.h>

namespace zelko::symbolizer {

constexpr size_t kMaxStackTraceDepth = 100;

// Captures when printing, into an array on the stack (needs a large stack).
class FastStackTracePrinter {
 public:
  explicit FastStackTracePrinter(std::unique_ptr<SymbolizePrinter> printer,
                                 size_t symbolCacheSize = 0);
  ~FastStackTracePrinter();
  void printStackTrace(bool symbolize);
  void flush();

 private:
  std::unique_ptr<SymbolizePrinter> printer_;
  Symbolizer symbolizer_;
};

// Captures when constructed; prints that snapshot any number of times.
class TwoStepFastStackTracePrinter {
 public:
  explicit TwoStepFastStackTracePrinter(std::unique_ptr<SymbolizePrinter> printer,
                                        size_t symbolCacheSize = 0);
  ~TwoStepFastStackTracePrinter();
  void printStackTrace(bool symbolize);

 private:
  std::unique_ptr<SymbolizePrinter> printer_;
  Symbolizer symbolizer_;
  FrameArray<kMaxStackTraceDepth> addresses_;
  FrameArray<kMaxStackTraceDepth> asyncAddresses_;
  std::mutex mutex_;  // one print at a time
};

// Everything a print needs is allocated at construction: printing allocates
// nothing, takes no lock and writes only with write(2) and fsync(2).
class SafeStackTracePrinter {
 public:
  explicit SafeStackTracePrinter(int fd = 2);
  virtual ~SafeStackTracePrinter();
  void printStackTrace(bool symbolize);
  // Writes what is buffered and syncs the descriptor.
  void flush();
  // For the report's own text: the same buffered descriptor printer.
  FDSymbolizePrinter& printer() noexcept { return printer_; }

 protected:
  virtual void printSymbolizedStackTrace();
  void printUnsymbolizedStackTrace();

 private:
  friend class UnsafeSelfAllocateStackTracePrinter;
  static void printSymbolizedOnStack(SafeStackTracePrinter* self);
  void printAsyncHeader();

  const int fd_;
  FDSymbolizePrinter printer_;
  std::unique_ptr<FrameArray<kMaxStackTraceDepth>> addresses_;
};

// As SafeStackTracePrinter, but symbolizes on a private 1 MiB stack, for
// handlers that run on a small alternate signal stack. Not signal-safe in
// the strict sense (mmap, makecontext).
class UnsafeSelfAllocateStackTracePrinter : public SafeStackTracePrinter {
 public:
  explicit UnsafeSelfAllocateStackTracePrinter(int fd = 2);

 protected:
  void printSymbolizedStackTrace() override;

 private:
  static void runOnPrivateStack();
  const long pageSize_;
};

// The current stack as text, skipping `skip` innermost frames; empty on
// failure. Uses the process-wide symbol cache of the mode.
std::string getStackTraceStr(bool thorough = false, size_t skip = 0);
std::string getAsyncStackTraceStr(size_t selector = 0);
// One string per suspended asynchronous leaf frame.
std::vector<std::string> getSuspendedStackTraces();

namespace detail {
std::string getStackTraceStr(const uintptr_t* addresses, SymbolizedFrame* frames, size_t count,
                             bool thorough, size_t skip);
// Routes the logging library's fatal-message stack traces through the
// symbolizer; done when this file is linked and by installFatalSignalHandler.
void installLoggingStackTracePrinter();
} // namespace detail

} // namespace zelko::symbolizer
