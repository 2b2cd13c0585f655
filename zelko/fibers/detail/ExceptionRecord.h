// The calling thread's exception bookkeeping as the C++ runtime keeps it, so
// that a fiber switch can tell "no exception in flight, none being handled"
// from two loads instead of two calls into the runtime (each of which looks
// the record up again through the thread-local machinery).
#pragma once

namespace zelko::fibers::detail {

// The per-thread record laid down by the Itanium C++ ABI, which the GNU and
// LLVM runtimes both follow: the top of the stack of exceptions being
// handled, and the count of exceptions thrown and not yet caught.
struct ExceptionRecord {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

// The calling thread's record; it lives as long as the thread.
const ExceptionRecord* threadExceptionRecord() noexcept;

} // namespace zelko::fibers::detail
