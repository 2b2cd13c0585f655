#include <zelko/debugging/symbolizer/StackTrace.h>

#define UNW_LOCAL_ONLY 1
#include <libunwind.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <zelko/tracing/AsyncStack.h>

// Provided by an optional external unwinder linked into the process.
extern "C" {
__attribute__((weak)) void zelko_debugging_backtrace_raw(uintptr_t* addresses, uint32_t* count,
                                                         uint32_t capacity);
__attribute__((weak)) bool zelko_debugging_have_proc_map_query();
}

namespace zelko::symbolizer {

namespace {

bool hookEnabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZELKO_ZQ_UNWINDER_ENABLED");
    return v != nullptr && v[0] == '1' && v[1] == '\0';
  }();
  return enabled;
}

bool queryPresent() {
  static const bool present =
      zelko_debugging_have_proc_map_query != nullptr && zelko_debugging_have_proc_map_query();
  return present;
}

// The external unwinder's count, or 0 when it is absent, off or found nothing.
ssize_t tryExternal(uintptr_t* addresses, size_t maxAddresses) {
  if (zelko_debugging_backtrace_raw == nullptr || !hookEnabled() || !queryPresent()) {
    return 0;
  }
  uint32_t count = 0;
  uint32_t cap = maxAddresses > std::numeric_limits<uint32_t>::max()
      ? std::numeric_limits<uint32_t>::max()
      : static_cast<uint32_t>(maxAddresses);
  zelko_debugging_backtrace_raw(addresses, &count, cap);
  return count;
}

// Inlined so that the first address lies in the public routine itself.
__attribute__((always_inline)) inline ssize_t walk(unw_context_t* context, unw_cursor_t* cursor, uintptr_t* addresses,
             size_t maxAddresses) {
  if (maxAddresses == 0) {
    return 0;
  }
  if (unw_getcontext(context) != 0 || unw_init_local(cursor, context) != 0) {
    return -1;
  }
  size_t count = 0;
  while (true) {
    unw_word_t ip = 0;
    if (unw_get_reg(cursor, UNW_REG_IP, &ip) != 0) {
      return -1;
    }
    int sig = unw_is_signal_frame(cursor);
    if (sig < 0) {
      return -1;
    }
    // A return address points behind the call; minus one lands inside it.
    addresses[count++] = sig > 0 ? ip : ip - 1;
    if (count == maxAddresses) {
      return static_cast<ssize_t>(count);
    }
    int r = unw_step(cursor);
    if (r < 0) {
      return -1;
    }
    if (r == 0) {
      return static_cast<ssize_t>(count);
    }
  }
}

// The unwinder's one-time set-up happens here, outside any signal handler.
[[maybe_unused]] const bool gWarmedUp = [] {
  getStackTrace(nullptr, 0);
  queryPresent();
  hookEnabled();
  return true;
}();

} // namespace

ssize_t getStackTrace(uintptr_t* addresses, size_t maxAddresses) {
  if (ssize_t n = tryExternal(addresses, maxAddresses); n != 0) {
    return n;
  }
  int cap = maxAddresses > size_t(std::numeric_limits<int>::max())
      ? std::numeric_limits<int>::max()
      : static_cast<int>(maxAddresses);
#if defined(UNW_VERSION_MAJOR) && !defined(VESK_SANITIZE_THREAD)
  int n = unw_backtrace(reinterpret_cast<void**>(addresses), cap);
  return n < 0 ? -1 : n;
#else
  // The other libunwind has no one-call walk; the cursor walk does the same.
  // (Under the thread sanitizer, too: the one-call walk's per-thread cache is
  // torn down at thread exit after the sanitizer's own thread state.)
  unw_context_t context;
  unw_cursor_t cursor;
  return walk(&context, &cursor, addresses, static_cast<size_t>(cap));
#endif
}

ssize_t getStackTraceSafe(uintptr_t* addresses, size_t maxAddresses) {
  if (ssize_t n = tryExternal(addresses, maxAddresses); n != 0) {
    return n;
  }
  unw_context_t context;
  unw_cursor_t cursor;
  std::memset(&context, 0, sizeof(context));
  std::memset(&cursor, 0, sizeof(cursor));
  return walk(&context, &cursor, addresses, maxAddresses);
}

ssize_t getStackTraceHeap(uintptr_t* addresses, size_t maxAddresses) {
  if (ssize_t n = tryExternal(addresses, maxAddresses); n != 0) {
    return n;
  }
  struct State {
    unw_context_t context;
    unw_cursor_t cursor;
  };
  auto state = std::make_unique<State>();
  std::memset(state.get(), 0, sizeof(State));
  return walk(&state->context, &state->cursor, addresses, maxAddresses);
}

namespace {

// A frame record: the caller's frame pointer, then the return address.
struct FrameRecord {
  FrameRecord* parent;
  void* returnAddress;
};

constexpr uintptr_t kMinFramePointer = 4096;
constexpr uintptr_t kMaxFrameDistance = uintptr_t(1) << 40;

} // namespace

__attribute__((noinline)) ssize_t getAsyncStackTraceSafe(uintptr_t* addresses, size_t maxAddresses) {
  AsyncStackRoot* root = tryGetCurrentAsyncStackRoot();
  if (root == nullptr) {
    return 0;
  }
  void* stopMarker = root->stackFrameAddress;
  AsyncStackFrame* asyncFrame = root->activeFrame;
  size_t count = 0;
  if (maxAddresses >= 1) {
    addresses[count++] = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  }
  if (count >= maxAddresses) {
    return static_cast<ssize_t>(count);
  }
  auto* fp = static_cast<FrameRecord*>(__builtin_frame_address(0));
  while (count < maxAddresses && (fp != nullptr || asyncFrame != nullptr)) {
    if (reinterpret_cast<uintptr_t>(fp) >= kMinFramePointer) {
      while (true) {
        FrameRecord* parent = fp->parent;
        if (parent == stopMarker || parent <= fp ||
            reinterpret_cast<uintptr_t>(parent) - reinterpret_cast<uintptr_t>(fp) >=
                kMaxFrameDistance) {
          break;
        }
        addresses[count++] = reinterpret_cast<uintptr_t>(fp->returnAddress);
        if (count == maxAddresses) {
          return static_cast<ssize_t>(count);
        }
        fp = parent;
        if (reinterpret_cast<uintptr_t>(fp) < kMinFramePointer) {
          break;
        }
      }
    }
    if (asyncFrame == nullptr) {
      fp = nullptr;
      break;
    }
    AsyncStackFrame* last = asyncFrame;
    while (true) {
      addresses[count++] = reinterpret_cast<uintptr_t>(asyncFrame->codeAddress);
      last = asyncFrame;
      if (count == maxAddresses) {
        return static_cast<ssize_t>(count);
      }
      if (asyncFrame->callerFrame == nullptr) {
        break;
      }
      asyncFrame = asyncFrame->callerFrame;
    }
    AsyncStackRoot* owner = last->owningRoot;
    if (owner == nullptr || owner->stackFrameAddress == nullptr) {
      break;
    }
    fp = static_cast<FrameRecord*>(owner->stackFrameAddress)->parent;
    if (owner->enclosingRoot != nullptr) {
      stopMarker = owner->enclosingRoot->stackFrameAddress;
      asyncFrame = owner->enclosingRoot->activeFrame;
    } else {
      stopMarker = nullptr;
      asyncFrame = nullptr;
    }
  }
  return static_cast<ssize_t>(count);
}

} // namespace zelko::symbolizer
