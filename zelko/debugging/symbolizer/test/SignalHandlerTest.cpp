#include <zelko/Portability.h>
#include <zelko/debugging/symbolizer/SignalHandler.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/debugging/symbolizer/test/Addr2Line.h>

using namespace zelko::symbolizer;
using namespace zelko::symbolizer::testing;

namespace {

struct ReportFrame {
  uint64_t addr = 0;
  std::string name;
  std::string file;
  uint64_t line = 0;
};

// The frames of a crash report, in order; an address repeats for each
// inlined call at it.
std::vector<ReportFrame> parseFrames(const std::string& report) {
  std::vector<ReportFrame> frames;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("    @ ", 0) == 0) {
      ReportFrame f;
      f.addr = std::strtoull(line.c_str() + 6, nullptr, 16);
      f.name = line.size() > 23 ? line.substr(23) : "";
      frames.push_back(f);
    } else if (!frames.empty() && line.rfind("                       ", 0) == 0 &&
               line.find("-> ") == std::string::npos) {
      std::string loc = line.substr(23);
      size_t colon = loc.rfind(':');
      frames.back().file = loc.substr(0, colon);
      frames.back().line = std::strtoull(loc.c_str() + colon + 1, nullptr, 10);
    }
  }
  return frames;
}

std::string runCrashFixture(int* status) {
  std::string cmd = "'" + crashFixturePath() + "' crash 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  *status = ::pclose(p);
  return out;
}

TEST(FatalSignalHandler, CrashReportNamesCrashAndInlinedCallersLikeAddr2Line) {
  if (zelko::kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer defers fatal signals and ends the process its own way";
  }
  int status = 0;
  std::string report = runCrashFixture(&status);
  SCOPED_TRACE(report);
  // The shell reports death by signal 11 as 128 + 11.
  ASSERT_TRUE(WIFEXITED(status));
#ifdef VESK_SANITIZE_ADDRESS
  EXPECT_NE(WEXITSTATUS(status), 0);
#else
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
#endif
  EXPECT_NE(report.find("*** Aborted at "), std::string::npos);
  EXPECT_NE(report.find("*** Signal 11 (SIGSEGV) (0x0) received by PID "), std::string::npos);
  EXPECT_NE(report.find("(code: address not mapped to object), stack trace: ***"),
            std::string::npos);
  EXPECT_EQ(report.find("(maybe from PID"), std::string::npos);

  std::vector<ReportFrame> frames = parseFrames(report);
  ASSERT_FALSE(frames.empty());
  // Group the frames of each address: inlined calls innermost first, then
  // the function that holds the address.
  std::vector<uint64_t> addrs;
  std::map<uint64_t, std::vector<ReportFrame>> chains;
  for (const auto& f : frames) {
    if (chains.find(f.addr) == chains.end()) {
      addrs.push_back(f.addr);
    }
    chains[f.addr].push_back(f);
  }
  // The crashing address is the first one inside the fixture's own code.
  size_t first = 0;
  while (first < addrs.size() &&
         chains[addrs[first]].front().file.find("InlineChain") == std::string::npos) {
    ++first;
  }
  ASSERT_LT(first, addrs.size());
  const auto& crash = chains[addrs[first]];
  ASSERT_GE(crash.size(), 3u) << "leaf and middle step are inlined into Widget::run";
  EXPECT_EQ(baseName(crash[0].name), "fixture::leafStore");
  EXPECT_NE(crash[0].file.find("InlineChainLeaf.h"), std::string::npos);
  EXPECT_EQ(baseName(crash[1].name), "fixture::middleStep");
  EXPECT_EQ(baseName(crash[2].name), "fixture::Widget::run");

  std::vector<uint64_t> fixtureAddrs;
  for (size_t i = first; i < addrs.size(); ++i) {
    if (chains[addrs[i]].front().file.find("InlineChain") != std::string::npos) {
      fixtureAddrs.push_back(addrs[i]);
    }
  }
  ASSERT_GE(fixtureAddrs.size(), 3u) << "run, topLevel and main";
  auto expected = addr2line(crashFixturePath(), fixtureAddrs);
  ASSERT_EQ(expected.size(), fixtureAddrs.size());
  for (size_t i = 0; i < fixtureAddrs.size(); ++i) {
    const auto& ours = chains[fixtureAddrs[i]];
    const auto& theirs = expected[i];
    SCOPED_TRACE(::testing::Message() << "address 0x" << std::hex << fixtureAddrs[i]);
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t k = 0; k < ours.size(); ++k) {
      EXPECT_EQ(baseName(ours[k].name), baseName(theirs[k].function));
      EXPECT_EQ(ours[k].file, theirs[k].file);
      EXPECT_EQ(ours[k].line, theirs[k].line);
    }
  }
}

// The signal goes on to the action that was there before: under the address
// sanitizer that is the sanitizer's own handler, which exits with status 1.
std::function<bool(int)> endedBy(int signum) {
  return [signum](int status) {
#ifdef VESK_SANITIZE_ADDRESS
    if (signum == SIGSEGV && WIFEXITED(status)) {
      return WEXITSTATUS(status) != 0;
    }
#endif
    return WIFSIGNALED(status) && WTERMSIG(status) == signum;
  };
}

class FatalSignalHandlerDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int* volatile gNullPointer = nullptr;

// The read must reach the signal, also in sanitizer builds.
__attribute__((noinline, no_sanitize("null"))) void readNull() {
  std::printf("%d", *gNullPointer);
}

void sendSelf(int signum, int code) {
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  info.si_signo = signum;
  info.si_code = code;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), signum, &info);
}

void writeStderr(const char* s) {
  ssize_t r = ::write(2, s, std::strlen(s));
  (void)r;
}

TEST_F(FatalSignalHandlerDeath, NullReadReportsAddressAndCause) {
  if (zelko::kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer defers fatal signals and ends the process its own way";
  }
  EXPECT_EXIT(
      {
        installFatalSignalHandler();
        readNull();
      },
      endedBy(SIGSEGV),
      "\\*\\*\\* Signal 11 \\(SIGSEGV\\) \\(0x0\\) received by PID [0-9]+ \\(pthread TID 0x[0-9a-f]+\\) "
      "\\(linux TID [0-9]+\\) \\(code: address not mapped to object\\), stack trace: \\*\\*\\*\n"
      "(.|\n)*readNull");
}

TEST_F(FatalSignalHandlerDeath, SentSignalsNameTheirSenderAndCode) {
  if (zelko::kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer defers fatal signals and ends the process its own way";
  }
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {SI_TKILL, "\\(maybe from PID [0-9]+, UID [0-9]+\\) \\(code: sent by tkill or tgkill\\)"},
      {SI_QUEUE, "\\(code: sent by sigqueue\\)"},
      {-3, "\\(maybe from PID [0-9]+, UID [0-9]+\\) \\(code: -3\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          installFatalSignalHandler();
          sendSelf(SIGSEGV, c.code);
          ::usleep(2000000);
          ::_exit(0);
        },
        endedBy(SIGSEGV), c.text);
  }
}

TEST_F(FatalSignalHandlerDeath, KillFromAnotherProcessNamesIt) {
  if (zelko::kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer defers fatal signals and ends the process its own way";
  }
  EXPECT_EXIT(
      {
        installFatalSignalHandler();
        pid_t self = ::getpid();
        if (::fork() == 0) {
          ::kill(self, SIGSEGV);
          ::_exit(0);
        }
        for (int i = 0; i < 500; ++i) {
          ::usleep(10000);
        }
      },
      endedBy(SIGSEGV),
      "\\(maybe from PID [0-9]+, UID [0-9]+\\) \\(code: sent by kill, sigsend or raise\\)");
}

void callbackOne() {
  writeStderr("callback one\n");
}
// Ends the process with its own code, which shows that it ran.
void callbackTwo() {
  ::_exit(42);
}

TEST_F(FatalSignalHandlerDeath, CallbacksRunInOrderOnceInstalled) {
  EXPECT_EXIT(
      {
        installFatalSignalHandler();
        addFatalSignalCallback(callbackOne);
        addFatalSignalCallback(callbackTwo);
        installFatalSignalCallbacks();
        ::raise(SIGABRT);
      },
      ::testing::ExitedWithCode(42), "stack trace: \\*\\*\\*(.|\n)*callback one\n");
  // Not yet installed: the callbacks stay silent and the signal ends the process.
  EXPECT_EXIT(
      {
        installFatalSignalHandler();
        addFatalSignalCallback(callbackTwo);
        ::raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "stack trace");
}

TEST_F(FatalSignalHandlerDeath, RegistryMisuseIsFatal) {
  EXPECT_DEATH(
      {
        installFatalSignalCallbacks();
        addFatalSignalCallback(callbackOne);
      },
      "Check failed: !installed_ FatalSignalCallbackRegistry::add may not be used after installing "
      "the signal handlers.");
  EXPECT_DEATH(
      {
        installFatalSignalCallbacks();
        installFatalSignalCallbacks();
      },
      "FatalSignalCallbackRegistry::markInstalled must be called at most once");
}

TEST_F(FatalSignalHandlerDeath, ClearBitsKeepThePreviousAction) {
  std::bitset<64> onlySegv;
  onlySegv.set(SIGSEGV);
  EXPECT_EXIT(
      {
        installFatalSignalHandler(onlySegv);
        installFatalSignalHandler();  // a second call changes nothing
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
}

void oldTermHandler(int) {
  writeStderr("previous handler ran\n");
}

TEST_F(FatalSignalHandlerDeath, PreviousHandlerRunsThenDefaultEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::signal(SIGTERM, oldTermHandler);
        installFatalSignalHandler();
        ::raise(SIGTERM);
        writeStderr("survived\n");
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM),
      "Signal 15 \\(SIGTERM\\)(.|\n)*previous handler ran");
}

TEST_F(FatalSignalHandlerDeath, SmallAlternateStackStillSymbolizes) {
  if (zelko::kIsSanitizeThread) {
    GTEST_SKIP() << "the thread sanitizer defers fatal signals and ends the process its own way";
  }
  EXPECT_EXIT(
      {
        static char altStack[32 * 1024];
        stack_t ss;
        ss.ss_sp = altStack;
        ss.ss_size = sizeof(altStack);
        ss.ss_flags = 0;
        ::sigaltstack(&ss, nullptr);
        installFatalSignalHandler();
        readNull();
      },
      endedBy(SIGSEGV), "stack trace: \\*\\*\\*\n(.|\n)*readNull");
}

TEST(FatalSignalHandler, SignalSetAndClaim) {
  EXPECT_EQ(kAllFatalSignals.to_ullong(), 0x89d8u);
  EXPECT_FALSE(fatalSignalReceived());
  unsigned long self = detail::currentFatalSignalThreadId();
  EXPECT_EQ(detail::tryClaimFatalSignalThread(self), 0u);
  EXPECT_EQ(detail::tryClaimFatalSignalThread(self + 1), self);
  detail::releaseFatalSignalThread();
  EXPECT_EQ(detail::tryClaimFatalSignalThread(self + 1), 0u);
  detail::releaseFatalSignalThread();
}

} // namespace
