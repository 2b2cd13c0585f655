// Logging configuration text in both forms: every text either fails with the
// parser's own errors (or the JSON reader's) or gives a configuration whose
// dynamic form, written as JSON, reads back to the same configuration.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <zelko/Conv.h>
#include <zelko/json/dynamic.h>
#include <zelko/json/fuzz/RoundTrip.h>
#include <zelko/json/json.h>
#include <zelko/logging/LogConfigParser.h>

using zelko::json::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  zelko::StringPiece text(reinterpret_cast<char const*>(data), size);
  zelko::LogConfig config;
  try {
    config = zelko::parseLogConfig(text);
  } catch (zelko::LogConfigParseError const&) {
    return 0;
  } catch (zelko::json::parse_error const&) {
    return 0;
  } catch (zelko::ConversionError const&) {
    return 0;
  } catch (std::logic_error const&) {
    return 0; // an unterminated string in commented JSON
  }
  // Update-only handlers (no type) have no JSON form to come back from.
  for (auto const& kv : config.getHandlerConfigs()) {
    if (!kv.second.type) {
      return 0;
    }
  }
  std::string const json = zelko::toJson(zelko::logConfigToDynamic(config));
  check(zelko::parseLogConfigJson(json) == config);
  return 0;
}
