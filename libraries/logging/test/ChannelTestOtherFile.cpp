// A second source file that uses the same channel name as ChannelTest.cpp.
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("ChannelTest:Shared");

namespace dovu::logging::testing {
Channel* sharedChannelFromOtherFile() { return &DovuLogFileChannel::channel; }
} // namespace dovu::logging::testing
