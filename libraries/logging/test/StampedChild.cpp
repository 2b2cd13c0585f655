// A program whose build was stamped with a revision: the strong definition
// here replaces the library's weak, empty one. The revision text comes from
// the command line so that one program covers long and short revisions.
//   StampedChild <revision>
#include <cstdio>
#include <cstring>

#include <libraries/logging/SourceCodeVersion.h>

namespace {
char gRevision[64];
}

extern "C" {
const char* sourcecodeversion_getRevision_definition = gRevision;
std::uint8_t sourcecodeversion_isVersionStamped_definition = 1;
}

int main(int argc, char** argv) {
  if (argc > 1) {
    std::strncpy(gRevision, argv[1], sizeof gRevision - 1);
  }
  std::printf("%.*s|%d|%s\n", dovu::logging::detail::ShortRevisionSnippet::kSize,
              dovu::logging::detail::ShortRevisionSnippet::getSnippet(), sourcecodeversion::isVersionStamped() ? 1 : 0,
              sourcecodeversion::getBranchName());
  return 0;
}
