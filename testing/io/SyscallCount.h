// Counting system calls of a test under `strace -c`: the test binary runs
// one of its own tests again as a traced child, and the summary table tells
// how often each call was made.
//   auto s = zelko::testing::straceSelf("Suite.EchoChild", "MY_CHILD_ENV");
//   if (!s) GTEST_SKIP() << "strace missing or not allowed to trace here";
//   EXPECT_EQ(s->calls("recvfrom"), 0);
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testing/sdk/Command.h>

namespace zelko::testing {

struct StraceSummary {
  std::string text;
  // How often `name` was called; 0 when it does not appear.
  long calls(const std::string& name) const {
    size_t pos = text.find(" " + name + "\n");
    if (pos == std::string::npos) {
      return 0;
    }
    size_t lineStart = text.rfind('\n', pos);
    std::string line = text.substr(lineStart + 1, pos - lineStart);
    // columns: % time, seconds, usecs/call, calls, [errors], syscall
    std::vector<std::string> cols;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') {
        ++i;
      }
      size_t j = line.find(' ', i);
      if (j == std::string::npos) {
        j = line.size();
      }
      if (j > i) {
        cols.push_back(line.substr(i, j - i));
      }
      i = j;
    }
    return cols.size() >= 4 ? std::stol(cols[3]) : -1;
  }
};

// Runs this binary's test `filter` under `strace -f -c` with `childEnv`=1 in
// its environment; empty when strace cannot trace here. The child's own
// failure is reported as a test failure.
inline std::optional<StraceSummary> straceSelf(const std::string& filter, const std::string& childEnv) {
  if (vesk::testing::runCommand("strace -f -o /dev/null true 2>&1").status != 0) {
    return std::nullopt;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return std::nullopt;
  }
  self[n] = '\0';
  std::string out = "/tmp/strace_summary_" + std::to_string(::getpid());
  // The leak checker cannot run under a tracer.
  std::string cmd = childEnv + "=1 ASAN_OPTIONS=detect_leaks=0 strace -f -c -o " + out + " " + self +
      " --gtest_filter=" + filter + " >/dev/null 2>&1";
  auto r = vesk::testing::runCommand(cmd);
  EXPECT_EQ(r.status, 0) << "the traced test failed: " << r.output;
  std::ifstream in(out);
  StraceSummary s{std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
  std::remove(out.c_str());
  return s;
}

} // namespace zelko::testing
