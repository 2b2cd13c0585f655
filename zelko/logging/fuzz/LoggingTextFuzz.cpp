// Configuration-supplied texts: level names, category names and custom
// format strings, plus message escaping. Checks the invariants that other
// code relies on rather than just looking for crashes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zelko/logging/CustomLogFormatter.h>
#include <zelko/logging/LogLevel.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LogName.h>
#include <zelko/logging/LoggerDB.h>

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    zelko::LogLevel level = zelko::stringToLogLevel(text);
    // Whatever parses prints to a name that parses back to the same level.
    check(zelko::stringToLogLevel(zelko::logLevelToString(level)) == level);
  } catch (const std::range_error&) {
  }

  std::string canonical = zelko::LogName::canonicalize(text);
  check(zelko::LogName::hash(text) == zelko::LogName::hash(canonical));
  check(zelko::LogName::cmp(text, canonical) == 0);
  check(zelko::LogName::canonicalize(canonical) == canonical);
  std::string_view parent = zelko::LogName::getParent(text);
  check(parent.data() == text.data() || parent.empty());
  check(parent.size() <= text.size());

  static zelko::LoggerDB db(zelko::LoggerDB::TESTING);
  static zelko::LogCategory* category = db.getCategory("fuzz");
  zelko::LogMessage message(
      category, zelko::LogLevel::WARN, "dir/file.cpp", 1, "fn", std::string(text));
  for (char c : message.getMessage()) {
    auto u = static_cast<unsigned char>(c);
    check(u >= 0x20 || c == '\t' || c == '\n');
    check(u != 0x7f);
  }
  // A field width from the format is honoured as given; keep the fuzzer
  // away from widths that only test the allocator.
  size_t digitRun = 0;
  size_t longestRun = 0;
  for (char c : text) {
    digitRun = (c >= '0' && c <= '9') ? digitRun + 1 : 0;
    longestRun = std::max(longestRun, digitRun);
  }
  if (longestRun >= 5) {
    return 0;
  }
  try {
    zelko::CustomLogFormatter formatter(text, size % 2 == 0);
    std::string out = formatter.formatMessage(message, category);
    check(!out.empty());
  } catch (const std::runtime_error&) {
    // Bad format strings are rejected at construction; bad field specs
    // surface as fmt errors when formatting.
  }
  return 0;
}
