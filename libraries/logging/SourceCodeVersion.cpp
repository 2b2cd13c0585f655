#include <libraries/logging/SourceCodeVersion.h>

#include <cstring>
#include <mutex>

// Weak so that a stamping step can link strong definitions in.
extern "C" {
__attribute__((weak, visibility("default"))) const char* sourcecodeversion_getRevision_definition = nullptr;
__attribute__((weak, visibility("default"))) const char* sourcecodeversion_getBranchName_definition = nullptr;
__attribute__((weak, visibility("default"))) std::uint8_t sourcecodeversion_isVersionStamped_definition = 0;

const char* sourcecodeversion_getRevision(void) {
  return sourcecodeversion_getRevision_definition != nullptr ? sourcecodeversion_getRevision_definition
                                                             : sourcecodeversion::kUnstampedRevision;
}
const char* sourcecodeversion_getBranchName(void) {
  return sourcecodeversion_getBranchName_definition != nullptr ? sourcecodeversion_getBranchName_definition
                                                               : sourcecodeversion::kUnstampedRevision;
}
bool sourcecodeversion_isVersionStamped(void) { return sourcecodeversion_isVersionStamped_definition != 0; }
}

namespace sourcecodeversion {
const char* getRevision() { return sourcecodeversion_getRevision(); }
const char* getBranchName() { return sourcecodeversion_getBranchName(); }
bool isVersionStamped() { return sourcecodeversion_isVersionStamped(); }
} // namespace sourcecodeversion

namespace dovu::logging::detail {

const char* ShortRevisionSnippet::getSnippet() {
  static char snippet[kSize];
  static std::once_flag once;
  std::call_once(once, [] {
    const char* revision = sourcecodeversion::getRevision();
    snippet[0] = '[';
    int pos = 1;
    if (std::strncmp(revision, sourcecodeversion::kUnstampedRevision, 5) != 0) {
      std::memcpy(snippet + 1, "rev: ", 5);
      pos = 6;
    }
    for (const char* c = revision; pos <= 15 && *c != '\0'; ++c) {
      snippet[pos++] = *c;
    }
    while (pos <= 15) {
      snippet[pos++] = ' ';
    }
    snippet[16] = ']';
    snippet[17] = ' ';
  });
  return snippet;
}

} // namespace dovu::logging::detail
