#include <zelko/debugging/symbolizer/SignalHandler.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <glog/logging.h>

#include <zelko/debugging/symbolizer/StackTracePrinter.h>

namespace zelko::symbolizer {

const std::bitset<64> kAllFatalSignals(0x89d8);

namespace detail {
std::atomic<uint64_t> gFatalSignalThread{0};
std::atomic<bool> gInRecursiveFatalSignalHandler{false};
} // namespace detail

namespace {

constexpr char kSourceFile[] = "zelko/debugging/symbolizer/SignalHandler";

struct FatalSignalInfo {
  int number;
  const char* name;
  struct sigaction oldAction;
};

FatalSignalInfo fatalSignals[] = {
    {SIGSEGV, "SIGSEGV", {}}, {SIGILL, "SIGILL", {}},   {SIGFPE, "SIGFPE", {}},
    {SIGABRT, "SIGABRT", {}}, {SIGBUS, "SIGBUS", {}},   {SIGTERM, "SIGTERM", {}},
    {SIGQUIT, "SIGQUIT", {}}, {0, nullptr, {}},
};

class FatalSignalCallbackRegistry {
 public:
  void add(SignalCallback cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (installed_.load()) {
      google::LogMessageFatal(kSourceFile, 84).stream()
          << "Check failed: !installed_ "
          << "FatalSignalCallbackRegistry::add may not be used after installing the signal handlers.";
    }
    callbacks_.push_back(cb);
  }

  void markInstalled() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (installed_.exchange(true)) {
      google::LogMessageFatal(kSourceFile, 91).stream()
          << "Check failed: !installed_.exchange(true) "
          << "FatalSignalCallbackRegistry::markInstalled must be called "
          << "at most once";
    }
  }

  // Called from the handler: the list is frozen once installed_ is true.
  void run() {
    if (!installed_.load()) {
      return;
    }
    for (SignalCallback cb : callbacks_) {
      cb();
    }
  }

 private:
  std::atomic<bool> installed_{false};
  std::mutex mutex_;  // guards callbacks_ until installed_
  std::vector<SignalCallback> callbacks_;
};

FatalSignalCallbackRegistry* registry() {
  static auto* r = new FatalSignalCallbackRegistry();
  return r;
}

std::atomic<bool> gFatalSignalHandlerInstalled{false};
std::atomic<FatalSignalCallbackRegistry*> gCallbackRegistry{nullptr};
SafeStackTracePrinter* gStackTracePrinter = nullptr;
volatile bool gFatalSignalReceived = false;

const FatalSignalInfo* findSignal(int signum) {
  for (const FatalSignalInfo* p = fatalSignals; p->name != nullptr; ++p) {
    if (p->number == signum) {
      return p;
    }
  }
  return nullptr;
}

FatalSignalInfo* findSignalMutable(int signum) {
  return const_cast<FatalSignalInfo*>(findSignal(signum));
}

void print(const char* s) {
  gStackTracePrinter->printer().print(StringPiece(s));
}

void printDec(int64_t v) {
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (v < 0) {
    *--p = '-';
  }
  gStackTracePrinter->printer().print(StringPiece(p, end));
}

void printUDec(uint64_t v) {
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  gStackTracePrinter->printer().print(StringPiece(p, end));
}

void printHex(uint64_t v) {
  char buf[20];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  gStackTracePrinter->printer().print(StringPiece(p, end));
}

const char* causeText(int signum, int code) {
  switch (code) {
    case 0: return "sent by kill, sigsend or raise";
    case -1: return "sent by sigqueue";
    case -2: return "sent by alarm/timer expiry";
    case -4: return "sent by AIO completion";
    case -6: return "sent by tkill or tgkill";
    case 128: return "sent by kernel (SI_KERNEL)";
    default: break;
  }
  switch (signum) {
    case SIGILL:
      switch (code) {
        case 1: return "illegal opcode";
        case 2: return "illegal operand";
        case 3: return "illegal addressing mode";
        case 4: return "illegal trap";
        case 5: return "privileged opcode";
        case 6: return "privileged register";
        case 7: return "coprocessor error";
        case 8: return "internal stack error";
        default: return nullptr;
      }
    case SIGFPE:
      switch (code) {
        case 1: return "integer divide by zero";
        case 2: return "integer overflow";
        case 3: return "floating-point divide by zero";
        case 4: return "floating-point overflow";
        case 5: return "floating-point underflow";
        case 6: return "floating-point inexact result";
        case 7: return "floating-point invalid operation";
        case 8: return "subscript out of range";
        default: return nullptr;
      }
    case SIGSEGV:
      switch (code) {
        case 1: return "address not mapped to object";
        case 2: return "invalid permissions for mapped object";
        default: return nullptr;
      }
    case SIGBUS:
      switch (code) {
        case 1: return "invalid address alignment";
        case 2: return "nonexistent physical address";
        case 3: return "object-specific hardware error";
        default: return nullptr;
      }
    default:
      return nullptr;
  }
}

void dumpSignalInfo(int signum, siginfo_t* info) {
  print("*** Signal ");
  printDec(signum);
  if (const FatalSignalInfo* p = findSignal(signum)) {
    print(" (");
    print(p->name);
    print(")");
  }
  print(" (");
  printHex(reinterpret_cast<uint64_t>(info->si_addr));
  print(") received by PID ");
  printDec(::getpid());
  print(" (pthread TID ");
  printHex(static_cast<uint64_t>(::pthread_self()));
  print(") (linux TID ");
  printDec(::syscall(SYS_gettid));
  if (info->si_code <= 0) {
    print(") (maybe from PID ");
    printDec(info->si_pid);
    print(", UID ");
    printUDec(static_cast<uint32_t>(info->si_uid));
  }
  print(") (code: ");
  if (const char* cause = causeText(signum, info->si_code)) {
    print(cause);
  } else {
    printDec(info->si_code);
  }
  print("), stack trace: ***\n");
}

// Sends the signal to this thread, carrying the siginfo, once the handler
// returns; false when that is not possible here.
bool resendToSelf(int signum, siginfo_t* info) {
  long pidfd = ::syscall(SYS_pidfd_open, ::syscall(SYS_gettid), 0);
  if (pidfd < 0) {
    return false;
  }
  long r = ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), signum, info, 0);
  ::close(static_cast<int>(pidfd));
  return r == 0;
}

void passOn(int signum, siginfo_t* info) {
  if (FatalSignalInfo* p = findSignalMutable(signum)) {
    ::sigaction(signum, &p->oldAction, nullptr);
    // A previous handler that returns would leave the process running after
    // a re-sent signal; raised here it runs now and the default action below
    // still ends the process. The default action gets the original siginfo.
    bool previousIsHandler = (p->oldAction.sa_flags & SA_SIGINFO) != 0 ||
        (p->oldAction.sa_handler != SIG_DFL && p->oldAction.sa_handler != SIG_IGN);
    if (!previousIsHandler && resendToSelf(signum, info)) {
      return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signum);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signum);
  }
  // Still running: the old action returned, or the signal had no entry.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signum, &sa, nullptr);
  if (!resendToSelf(signum, info)) {
    ::raise(signum);
  }
}

void onFatalSignal(int signum, siginfo_t* info, void* /*context*/) {
  gFatalSignalReceived = true;
  int savedErrno = errno;
  struct Restore {
    int err;
    ~Restore() {
      gStackTracePrinter->flush();
      errno = err;
    }
  } restore{savedErrno};

  unsigned long self = detail::currentFatalSignalThreadId();
  bool report = true;
  while (true) {
    unsigned long prev = detail::tryClaimFatalSignalThread(self);
    if (prev == 0) {
      break;
    }
    if (prev == self) {
      // A crash while reporting: one raw trace, then straight on.
      if (!detail::gInRecursiveFatalSignalHandler.exchange(true)) {
        print("Entered fatal signal handler recursively. We're in trouble.\n");
        gStackTracePrinter->printStackTrace(false);
      }
      report = false;
      break;
    }
    struct timespec ts = {0, 100000000};
    ::nanosleep(&ts, nullptr);
  }
  if (report) {
    time_t now = ::time(nullptr);
    print("*** Aborted at ");
    printDec(now);
    print(" (Unix time, try 'date -d @");
    printDec(now);
    print("') ***\n");
    gStackTracePrinter->flush();
    dumpSignalInfo(signum, info);
    gStackTracePrinter->flush();
    gStackTracePrinter->printStackTrace(true);
    if (FatalSignalCallbackRegistry* r = gCallbackRegistry.load()) {
      r->run();
    }
  }
  detail::releaseFatalSignalThread();
  passOn(signum, info);
}

} // namespace

namespace detail {

unsigned long tryClaimFatalSignalThread(unsigned long id) {
  uint64_t expected = 0;
  gFatalSignalThread.compare_exchange_strong(expected, id);
  return expected;
}

void releaseFatalSignalThread() {
  gFatalSignalThread.store(0);
}

void setFatalSignalReceived(bool value) {
  gFatalSignalReceived = value;
}

unsigned long currentFatalSignalThreadId() {
  return static_cast<unsigned long>(::pthread_self());
}

} // namespace detail

bool fatalSignalReceived() {
  return gFatalSignalReceived;
}

void addFatalSignalCallback(SignalCallback callback) {
  registry()->add(callback);
}

void installFatalSignalCallbacks() {
  registry()->markInstalled();
}

void installFatalSignalHandler(std::bitset<64> signals) {
  if (gFatalSignalHandlerInstalled.exchange(true)) {
    return;
  }
  gCallbackRegistry.store(registry());
  detail::installLoggingStackTracePrinter();

  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  stack_t current;
  bool smallAltStack = ::sigaltstack(nullptr, &current) == 0 &&
      (current.ss_flags & SS_DISABLE) == 0 && current.ss_size <= 65536;
  if (smallAltStack) {
    // Symbolizing needs more stack than the alternate stack gives.
    gStackTracePrinter = new UnsafeSelfAllocateStackTracePrinter(2);
    sigfillset(&sa.sa_mask);
  } else {
    gStackTracePrinter = new SafeStackTracePrinter(2);
    sigemptyset(&sa.sa_mask);
  }
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sa.sa_sigaction = &onFatalSignal;
  for (FatalSignalInfo* p = fatalSignals; p->name != nullptr; ++p) {
    if (p->number <= 63 && signals.test(static_cast<size_t>(p->number))) {
      if (::sigaction(p->number, &sa, &p->oldAction) == -1) {
        int err = errno;
        google::LogMessageFatal(kSourceFile, 709).stream()
            << "sigaction(p->number, &sa, &p->oldAction)" << ": " << std::strerror(err) << " ["
            << err << "]";
      }
    }
  }
}

} // namespace zelko::symbolizer
