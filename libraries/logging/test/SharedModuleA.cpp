// A shared object with its own copy of the logging library: it declares
// channels and logs on them.
#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("SharedTest:ModuleA");

extern "C" __attribute__((visibility("default"))) void* moduleAChannel() { return &DovuLogFileChannel::channel; }
extern "C" __attribute__((visibility("default"))) void* moduleACommonChannel() {
  return &dovu::logging::detail::ChannelStorage<"SharedTest:Common">::channel;
}
extern "C" __attribute__((visibility("default"))) void moduleALog(const char* text) { DOVU_LOGI("A says {}", text); }
extern "C" __attribute__((visibility("default"))) void* moduleAState() {
  return &dovu::logging::getAdvancedBackendConfiguration();
}
extern "C" __attribute__((visibility("default"))) void moduleANameThread(const char* name) {
  dovu::logging::setCurrentThreadName(name);
}

namespace {
[[maybe_unused]] const bool kCommon =
    dovu::logging::detail::ChannelStorage<"SharedTest:Common">::staticInitializationTrigger;
}
