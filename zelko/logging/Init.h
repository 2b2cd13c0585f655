// The logging a process has before, and without, any configuration of its own.
// Both functions are weak: a program may link its own definitions.
#pragma once

#include <string>
#include <vector>

#include <zelko/Range.h>

namespace zelko {

class LoggerDB;

// Registers the "stream" factory and attaches a glog-style handler on
// standard error ("default") to the root category at INFO.
// std::range_error when a "stream" factory is already registered.
void initializeLoggerDB(LoggerDB& db);

// A base configuration text applied before the given ones, or null (the default).
const char* getBaseLoggingConfig();

// Parses the configuration texts (basic or JSON form, see LogConfigParser.h),
// merges them in order over the base configuration and applies the result to
// LoggerDB::get(). Empty texts are skipped; with no base and only empty texts
// nothing happens (the database is not even created). Nothing is applied
// when any text fails: the LogConfigParseError or merge error propagates.
void initLogging(std::vector<std::string> const& configTexts);
void initLogging(StringPiece configText);
// The same; a failure prints "error parsing logging configuration: <what>"
// to standard error and exits with status 1.
void initLoggingOrDie(std::vector<std::string> const& configTexts);
void initLoggingOrDie(StringPiece configText);

} // namespace zelko
