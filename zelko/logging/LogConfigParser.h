// The logging configuration as text, in a compact basic form and a JSON form,
// and back as a dynamic value.
//
//   auto config = zelko::parseLogConfig("WARN:default, app.net:=DBG2:netlog; "
//                                       "netlog=stream:stream=stdout,async=true");
//   zelko::LoggerDB::get().updateConfig(config);
//   std::string json = zelko::toPrettyJson(zelko::logConfigToDynamic(config));
//
// Every failure of these checks is a zelko::LogConfigParseError naming the
// category, handler or option; JSON syntax errors come from the JSON reader.
#pragma once

#include <stdexcept>
#include <string>

#include <zelko/Range.h>
#include <zelko/logging/LogConfig.h>

namespace zelko {

struct dynamic;

class LogConfigParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Either form: JSON when the trimmed text starts with '{'.
LogConfig parseLogConfig(StringPiece text);
// The JSON form: comments allowed, one trailing comma accepted.
LogConfig parseLogConfigJson(StringPiece text);
// The structured form behind the JSON form.
LogConfig parseLogConfigDynamic(dynamic const& value);

dynamic logConfigToDynamic(LogConfig const& config);
dynamic logConfigToDynamic(LogHandlerConfig const& config);
dynamic logConfigToDynamic(LogCategoryConfig const& config);

} // namespace zelko
