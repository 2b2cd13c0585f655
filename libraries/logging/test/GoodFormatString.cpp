// Compiles: the control for BadFormatString.cpp with the same command.
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("BadFormat:Main");

void logWithGoodFormat(int value) { DOVU_LOGI("{} and {}", value, value); }
