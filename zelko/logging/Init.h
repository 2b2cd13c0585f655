// The logging a process has before, and without, any configuration of its own.
// Both functions are weak: a program may link its own definitions.
#pragma once

namespace zelko {

class LoggerDB;

// Registers the "stream" factory and attaches a glog-style handler on
// standard error ("default") to the root category at INFO.
// std::range_error when a "stream" factory is already registered.
void initializeLoggerDB(LoggerDB& db);

// A base configuration text applied before the given ones, or null (the default).
const char* getBaseLoggingConfig();

} // namespace zelko
