#include <projects/pelmora/client_sdk/sdk/internal/FileConflictPrompt.h>

#include <libraries/logging/Log.h>

#include <unistd.h>

#include <cctype>
#include <iostream>

DOVU_LOG_CHANNEL("RecordingClientWrapper");

namespace pelmora::sdk::internal {

FileConflictAction askFileConflictAction(const std::string& existingPath, std::istream& in, std::ostream& out,
                                         bool interactive) {
  if (!interactive) {
    DOVU_LOGW("File already exists: {}; no terminal to ask, stopping (set a file conflict action to choose)",
              existingPath);
    return FileConflictAction::STOP;
  }
  out << "\nFile already exists: " << existingPath << "\n"
      << "What would you like to do?\n"
      << "  [K] Keep Both - Create a new file with a unique name\n"
      << "  [R] Replace - Replace the existing file\n"
      << "  [S] Stop - Cancel the operation\n"
      << "Please enter your choice (K/R/S): " << std::flush;
  char c = 0;
  while (in >> c) {
    switch (std::toupper(static_cast<unsigned char>(c))) {
      case 'K':
        return FileConflictAction::KEEP_BOTH;
      case 'R':
        return FileConflictAction::REPLACE;
      case 'S':
        return FileConflictAction::STOP;
      default:
        out << "Invalid choice. Please enter K, R, or S: " << std::flush;
    }
  }
  // The input ended (or failed) before an answer: asking again would never end.
  out << "\n";
  DOVU_LOGW("No answer for existing file {}; stopping", existingPath);
  return FileConflictAction::STOP;
}

FileConflictAction askFileConflictAction(const std::string& existingPath) {
  return askFileConflictAction(existingPath, std::cin, std::cout, ::isatty(STDIN_FILENO) == 1);
}

} // namespace pelmora::sdk::internal
