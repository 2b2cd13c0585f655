// The blocking process work: arguments reach the program unchanged, both
// output streams are captured whole, exit codes and signals become the
// status, and a killed child takes what it started with it.
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/ChildProcess.h>

#include <gtest/gtest.h>

#include <csignal>
#include <system_error>
#include <thread>

namespace {

using vesk::sdk::internal::detail::ChildControl;
using vesk::sdk::internal::detail::runChild;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChildProcess, StatusAndBothStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "echo hello"}, 0, "hello\n", ""},
      {{"sh", "-c", "echo oops >&2; exit 3"}, 3, "", "oops\n"},
      {{"sh", "-c", "exit 1"}, 1, "", ""},
      {{"sh", "-c", "kill -TERM $$"}, SIGTERM, "", ""},
      // No shell in between: spaces, ';' and '$' arrive as they are.
      {{"printf", "%s|", "a b", "x;y", "$HOME", "", "'q'"}, 0, "a b|x;y|$HOME||'q'|", ""},
      {{"/bin/echo", "-n", "path given"}, 0, "path given", ""},
      // Standard input is closed from the start.
      {{"cat"}, 0, "", ""},
      {{"sh", "-c", "read line; echo \"status $?\""}, 0, "status 1\n", ""},
  };
  for (const Case& c : cases) {
    ChildControl control;
    auto outcome = runChild(c.args, control);
    EXPECT_EQ(outcome.status, c.status) << c.args.back();
    EXPECT_EQ(outcome.out, c.out) << c.args.back();
    EXPECT_EQ(outcome.err, c.err) << c.args.back();
  }
}

// Much output on both streams at once cannot stall the child on a full pipe.
TEST(ChildProcess, DrainsLargeOutputOnBothStreams) {
  ChildControl control;
  auto outcome = runChild({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; "
                                       "head -c 1000000 /dev/zero"},
                          control);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.size(), 4000000u);
  EXPECT_EQ(outcome.err.size(), 2000000u);
}

TEST(ChildProcess, StartFailuresThrow) {
  ChildControl control;
  try {
    runChild({"no-such-program-for-vesk-tests"}, control);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to start `no-such-program-for-vesk-tests`: No such file or directory");
  }
  EXPECT_THROW(runChild({}, control), std::invalid_argument);
}

TEST(ChildProcess, KillEndsTheChildAndWhatItStarted) {
  struct Case {
    std::vector<std::string> args;
  };
  for (const Case& c : std::vector<Case>{{{"sleep", "5"}},
                                         // A grandchild holding the output pipes open.
                                         {{"sh", "-c", "sleep 5 & sleep 6; echo done"}}}) {
    ChildControl control;
    auto started = Clock::now();
    std::thread killer([&] {
      std::this_thread::sleep_for(100ms);
      control.kill();
    });
    auto outcome = runChild(c.args, control);
    killer.join();
    EXPECT_LT(Clock::now() - started, 2s) << c.args.back();
    EXPECT_EQ(outcome.status, SIGKILL) << c.args.back();
    EXPECT_EQ(outcome.out, "") << c.args.back();
  }
  // Killed before it even started: it never runs to its end.
  ChildControl early;
  early.kill();
  auto started = Clock::now();
  auto outcome = runChild({"sleep", "5"}, early);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(outcome.status, SIGKILL);
}

} // namespace
