// A shared library linked into the test program at build time (not opened
// later), with its own copy of the logging library.
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("SharedTest:LinkedLibrary");

__attribute__((visibility("default"))) void* linkedLibraryChannel() { return &DovuLogFileChannel::channel; }
__attribute__((visibility("default"))) void* linkedLibraryFirstSink() { return dovu::logging::getFirstSinkNode(); }
