// Must not compile: the format string names two arguments but gets one. The
// build system compiles this file in a test that expects failure.
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("BadFormat:Main");

void logWithBadFormat(int value) { DOVU_LOGI("{} and {}", value); }
