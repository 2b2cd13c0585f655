// The existing-file question: answers in either case, repeated on anything
// else, and STOP whenever nobody can answer (no terminal, input ended).
#include <projects/pelmora/client_sdk/sdk/internal/FileConflictPrompt.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>

namespace pelmora::sdk::internal {
namespace {

TEST(FileConflictPrompt, AnswersAndEndsOfInput) {
  struct Case {
    std::string input;
    bool interactive;
    FileConflictAction expected;
    int invalidPrompts;
  };
  for (const auto& c : std::vector<Case>{{"k", true, FileConflictAction::KEEP_BOTH, 0},
                                         {"  \n R", true, FileConflictAction::REPLACE, 0},
                                         {"s", true, FileConflictAction::STOP, 0},
                                         {"x?\nr", true, FileConflictAction::REPLACE, 2},
                                         {"", true, FileConflictAction::STOP, 0},
                                         {"zz", true, FileConflictAction::STOP, 2},
                                         {"k", false, FileConflictAction::STOP, 0}}) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(askFileConflictAction("/tmp/a.zrf", in, out, c.interactive), c.expected) << c.input;
    std::string text = out.str();
    if (!c.interactive) {
      EXPECT_TRUE(text.empty());
      EXPECT_EQ(in.tellg(), 0) << "read without a terminal";
      continue;
    }
    EXPECT_EQ(text.rfind("\nFile already exists: /tmp/a.zrf\nWhat would you like to do?\n", 0), 0u) << text;
    EXPECT_NE(text.find("Please enter your choice (K/R/S): "), std::string::npos);
    int invalid = 0;
    for (auto at = text.find("Invalid choice. Please enter K, R, or S: "); at != std::string::npos;
         at = text.find("Invalid choice. Please enter K, R, or S: ", at + 1)) {
      ++invalid;
    }
    EXPECT_EQ(invalid, c.invalidPrompts) << c.input;
  }
}

// Standard input is a pipe whose writer stays open: reading it would wait
// forever, so the default form must answer without reading.
TEST(FileConflictPrompt, WithoutATerminalTheDefaultFormDoesNotWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  auto start = std::chrono::steady_clock::now();
  auto action = askFileConflictAction("/tmp/b.zrf");
  auto took = std::chrono::steady_clock::now() - start;
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(action, FileConflictAction::STOP);
  EXPECT_LT(took, std::chrono::seconds(5));
}

} // namespace
} // namespace pelmora::sdk::internal
