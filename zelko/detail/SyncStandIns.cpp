#include <zelko/detail/SyncStandIns.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace zelko::sync_detail {

namespace {

void writeAll(const char* s, size_t n) noexcept {
  while (n > 0) {
    ssize_t w = ::write(2, s, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void writeStr(const char* s) noexcept {
  writeAll(s, std::strlen(s));
}

void writeUnsigned(unsigned long v) noexcept {
  char buf[24];
  char* p = buf + sizeof(buf);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  writeAll(p, static_cast<size_t>(buf + sizeof(buf) - p));
}

struct ForkHandler {
  const void* handle;
  std::function<bool()> prepare;
  std::function<void()> parent;
  std::function<void()> child;
};

struct ForkList {
  std::mutex mutex;
  std::list<ForkHandler> handlers;

  ForkList() {
    int r = pthread_atfork(
        [] { instance().prepare(); },
        [] { instance().parent(); },
        [] { instance().child(); });
    if (r != 0) {
      std::abort();
    }
  }

  static ForkList& instance() {
    // Never destroyed: fork may happen during static destruction.
    static ForkList* list = new ForkList();
    return *list;
  }

  void prepare() {
    mutex.lock();
    while (true) {
      auto it = handlers.rbegin();
      for (; it != handlers.rend(); ++it) {
        if (!it->prepare()) {
          break;
        }
      }
      if (it == handlers.rend()) {
        return;
      }
      // Undo those already prepared (they are after `it` in reverse order).
      for (auto undo = handlers.rbegin(); undo != it; ++undo) {
        undo->parent();
      }
    }
  }

  void parent() {
    for (auto& h : handlers) {
      h.parent();
    }
    mutex.unlock();
  }

  void child() {
    for (auto& h : handlers) {
      h.child();
    }
    mutex.unlock();
  }
};

} // namespace

void fatalAssert(
    const char* expr,
    const char* msg,
    const char* file,
    unsigned line,
    const char* function,
    bool withErrno) noexcept {
  int err = errno;
  writeStr("\n\nAssertion failure: ");
  writeStr(expr);
  if (msg != nullptr && *msg != '\0') {
    writeStr("\nMessage: ");
    writeStr(msg);
  }
  writeStr("\nFile: ");
  writeStr(file);
  writeStr("\nLine: ");
  writeUnsigned(line);
  writeStr("\nFunction: ");
  writeStr(function);
  if (withErrno && err != 0) {
    writeStr("\nError: ");
    writeUnsigned(static_cast<unsigned long>(err));
    writeStr(" (");
    const char* name = strerrorname_np(err);
    writeStr(name != nullptr ? name : "<unknown>");
    writeStr(")");
  }
  writeStr("\n");
  std::abort();
}

void atForkRegister(
    const void* handle,
    std::function<bool()> prepare,
    std::function<void()> parent,
    std::function<void()> child) {
  auto& list = ForkList::instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.handlers.push_back(
      ForkHandler{handle, std::move(prepare), std::move(parent), std::move(child)});
}

void atForkUnregister(const void* handle) {
  auto& list = ForkList::instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.handlers.remove_if([&](const ForkHandler& h) { return h.handle == handle; });
}

std::string demangleName(const char* mangled) {
  if (mangled[0] == '*') {
    ++mangled;
  }
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (out == nullptr || status != 0) {
    std::free(out);
    return mangled;
  }
  std::string s(out);
  std::free(out);
  return s;
}

} // namespace zelko::sync_detail
