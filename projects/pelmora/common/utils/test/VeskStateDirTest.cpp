#include <projects/pelmora/common/utils/VeskStateDir.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <libraries/logging/Channel.h>
#include <testing/logging/CaptureSink.h>

namespace {

namespace fs = std::filesystem;

// Where HOME points for one case; nullopt: unset.
struct Case {
  std::string what;
  std::optional<std::string> home;
  std::string expected;
  std::vector<std::string> warnings;
};

TEST(VeskStateDir, HomeTemporaryDirectoryAndFallback) {
  const fs::path base = fs::temp_directory_path() / ("state_dir_" + std::to_string(::getpid()));
  fs::create_directories(base);
  std::ofstream(base / "file") << "x";
  const std::string tmp = fs::temp_directory_path().string();
  const std::string sub = "state-test-" + std::to_string(::getpid());
  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved != nullptr ? saved : "";
  const Case cases[] = {
      {"home", base.string(), (base / ".vesk" / sub).string(), {}},
      {"unset", std::nullopt, (fs::path(tmp) / ".vesk" / sub).string(), {"HOME not set, falling back to temp directory"}},
      {"empty", std::string(), (fs::path(tmp) / ".vesk" / sub).string(), {}},
      // Nothing can be made below a regular file: the temporary directory stands in.
      {"under a file", (base / "file").string(), (fs::path(tmp) / ".vesk" / sub).string(),
       {"Using fallback Vesk state directory: " + (fs::path(tmp) / ".vesk" / sub).string()}},
  };
  auto& log = dovu::logging::testing::CaptureSink::instance();
  dovu::logging::getChannel("VeskStateDir").setLevel(dovu::logging::Level::Warning);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.home) {
      ::setenv("HOME", c.home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    log.begin();
    EXPECT_EQ(pelmora::getVeskStateDir(sub), c.expected);
    log.end();
    EXPECT_TRUE(fs::is_directory(c.expected));
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
      if (line.channel == "VeskStateDir" && line.level == static_cast<int>(dovu::logging::Level::Warning)) {
        warnings.push_back(line.message);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  fs::remove_all(base);
  fs::remove_all(fs::path(tmp) / ".vesk" / sub);
}

} // namespace
