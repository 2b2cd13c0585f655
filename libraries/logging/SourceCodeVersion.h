// Revision and branch the program was built from.
//
// An unstamped build reports a placeholder revision; a build-stamping step
// fills the *_definition values to report the real ones.
#pragma once

#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) const char* sourcecodeversion_getRevision(void);
__attribute__((visibility("default"))) const char* sourcecodeversion_getBranchName(void);
__attribute__((visibility("default"))) bool sourcecodeversion_isVersionStamped(void);

// Filled by the stamping step; null and 0 in an unstamped build.
extern const char* sourcecodeversion_getRevision_definition;
extern const char* sourcecodeversion_getBranchName_definition;
extern std::uint8_t sourcecodeversion_isVersionStamped_definition;
}

namespace sourcecodeversion {

// The stamped revision, or kUnstampedRevision.
const char* getRevision();
// The stamped branch, or kUnstampedRevision.
const char* getBranchName();
bool isVersionStamped();

inline constexpr const char* kUnstampedRevision = "<not stamped>";

} // namespace sourcecodeversion

namespace dovu::logging::detail {

// "[rev: 0123456789] " for a stamped build, "[<not stamped>  ] " otherwise:
// always 18 characters, not terminated.
struct ShortRevisionSnippet {
  static constexpr int kSize = 18;
  static const char* getSnippet();
};

} // namespace dovu::logging::detail
