// The SDK's data directory and its never-throwing path helpers.
#include <projects/ozella/client_sdk/vesk/sdk/internal/IOUtils.h>

#include <testing/logging/CaptureSink.h>
#include <testing/sdk/TempHome.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using vesk::sdk::internal::IOUtils;
namespace fs = std::filesystem;
using dovu::logging::testing::CaptureSink;

TEST(IOUtils, NormalizeTrailingPathAddsOneSeparator) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"a/b", "a/b/"}, {"a/b/", "a/b/"}, {"", "/"}, {"/", "/"}, {"a//", "a//"}}) {
    std::string path = c.in;
    IOUtils::normalizeTrailingPath(path);
    EXPECT_EQ(path, c.out) << c.in;
  }
  EXPECT_EQ(IOUtils::platformSlash(), "/");
}

TEST(IOUtils, FileExistsForFilesAndDirectoriesOnly) {
  fs::path home = vesk::testing::tempHomeDirectory();
  std::ofstream(home / "file") << "x";
  fs::create_directories(home / "dir");
  fs::create_symlink(home / "missing", home / "dangling");
  struct Case {
    fs::path path;
    bool exists;
  };
  for (const Case& c : std::vector<Case>{{home / "file", true},
                                         {home / "dir", true},
                                         {home / "missing", false},
                                         {home / "dangling", false},
                                         {home / "file" / "below", false}}) {
    EXPECT_EQ(IOUtils::fileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(IOUtils::fileExists(c.path.string()), c.exists) << c.path;
  }
}

TEST(IOUtils, CreateDirReportsFailureBelowAFile) {
  fs::path home = vesk::testing::tempHomeDirectory();
  CaptureSink::instance().begin();
  EXPECT_TRUE(IOUtils::createDir(home / "x" / "y" / "z"));
  EXPECT_TRUE(IOUtils::createDir(home / "x" / "y")); // already there: no error
  EXPECT_TRUE(CaptureSink::instance().lines().empty());

  std::ofstream(home / "plain") << "x";
  EXPECT_FALSE(IOUtils::createDir(home / "plain" / "sub"));
  auto lines = CaptureSink::instance().lines();
  CaptureSink::instance().end();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, "VeskSdk:IOUtils");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].message.rfind("Failed to create directory " + (home / "plain" / "sub").string() + ": ", 0), 0u)
      << lines[0].message;
}

TEST(IOUtils, LocalDataPathIsHomeDotVeskCreatedOnce) {
  fs::path expected = vesk::testing::tempHomeDirectory() + "/.vesk/";
  fs::path first = IOUtils::localDataPath();
  EXPECT_EQ(first, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // Cached: neither a new HOME nor a removed directory changes the answer.
  fs::remove_all(expected);
  ::setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(IOUtils::localDataPath(), expected);
  EXPECT_FALSE(fs::exists(expected));
  ::setenv("HOME", vesk::testing::tempHomeDirectory().c_str(), 1);
}

} // namespace
