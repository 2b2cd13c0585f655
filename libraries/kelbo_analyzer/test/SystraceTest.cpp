// Marker lines, checked through the debug file that stands in for the
// kernel's marker file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>

namespace kelbo::analyzer::systrace {
namespace {

class SystraceFile : public ::testing::Test {
 protected:
  void SetUp() override { systraceCreateDebug(path_.c_str()); }
  void TearDown() override { systraceDestroy(); }
  std::string contents() {
    char buffer[256];
    int n = systraceReadContentsDebug(buffer, sizeof buffer);
    return n < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(n));
  }
  std::string pid() { return std::to_string(::getpid()); }

  testing::TempDir dir_;
  std::string path_ = dir_.file("markers");
};

TEST_F(SystraceFile, DebugFileIsCreatedForItsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SystraceFile, EachMarkerKindHasItsLineForm) {
  struct Case {
    void (*write)();
    std::string expected; // with "<pid>" standing for the process id
  };
  const Case cases[] = {
      {[] { systraceWriteAndroidBegin("Detect"); }, "B|<pid>|Detect"},
      {[] { systraceWriteAndroidEnd(); }, "E"},
      {[] { systraceWriteAndroidCounter("load", 0.5); }, "C|<pid>|load|0.5"},
      {[] { systraceWriteAndroidCounter("load", 1234567.0); }, "C|<pid>|load|1.23457e+06"},
      {[] { systraceWriteAndroidCounter("load", -3.0); }, "C|<pid>|load|-3"},
      {[] { systraceWriteAndroidAsyncBegin("upload", 7); }, "S|<pid>|upload|7"},
      {[] { systraceWriteAndroidAsyncEnd("upload", -7); }, "F|<pid>|upload|-7"},
  };
  for (const Case& c : cases) {
    c.write();
    std::string expected = c.expected;
    if (auto at = expected.find("<pid>"); at != std::string::npos) {
      expected.replace(at, 5, pid());
    }
    EXPECT_EQ(contents(), expected);
  }
}

TEST_F(SystraceFile, BeginMarkerOfPidAndNameIsThePlainLine) {
  systraceWriteAndroidBegin("Detect");
  std::string line = contents();
  EXPECT_EQ(line.size(), 2 + pid().size() + 1 + 6);
  EXPECT_EQ(line, "B|" + pid() + "|Detect");
}

TEST_F(SystraceFile, LongLinesAreCutAtSeventyNineCharacters) {
  std::string name(200, 'n');
  systraceWriteAndroidBegin(name.c_str());
  std::string line = contents();
  ASSERT_EQ(line.size(), 79u);
  EXPECT_EQ(line, ("B|" + pid() + "|" + name).substr(0, 79));
}

TEST_F(SystraceFile, LinesAreLaidOverEachOtherAtTheFileStart) {
  systraceWriteAndroidBegin("LongerName");
  systraceWriteAndroidEnd();
  EXPECT_EQ(contents(), "E|" + pid() + "|LongerName");
  // Reading emptied the file.
  EXPECT_EQ(contents(), "");
}

TEST_F(SystraceFile, WritesAfterDestroyAreDropped) {
  systraceDestroy();
  systraceWriteAndroidBegin("Detect"); // no file: nothing happens
  char buffer[8];
  EXPECT_EQ(systraceReadContentsDebug(buffer, sizeof buffer), -1);
  systraceCreateDebug(path_.c_str());
  EXPECT_EQ(contents(), "");
}

TEST(Systrace, MissingKernelFileIsSilent) {
  // This machine has no kernel tracing file system: nothing fails loudly.
  systraceCreate();
  systraceWriteAndroidBegin("Detect");
  systraceWriteAndroidCounter("c", 1.0);
  systraceWriteAndroidEnd();
  systraceDestroy();
}

} // namespace
} // namespace kelbo::analyzer::systrace
