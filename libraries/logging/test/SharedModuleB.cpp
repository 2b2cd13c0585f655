// A second shared object with its own copy of the logging library: it adds a
// sink and changes levels.
#include <mutex>
#include <string>
#include <vector>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>

namespace {
std::mutex gMutex;
std::vector<std::string> gLines; // guarded by gMutex

zediz_LogResult recordingSink(int, const char* channel, size_t channelLength, const char* message,
                              size_t messageLength, bool, uint64_t) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.push_back(std::string(channel, channelLength) + ": " + std::string(message, messageLength));
  return 1;
}

[[maybe_unused]] const bool kCommon =
    dovu::logging::detail::ChannelStorage<"SharedTest:Common">::staticInitializationTrigger;
} // namespace

extern "C" __attribute__((visibility("default"))) unsigned long long moduleBAddSink() {
  return dovu::logging::addSink(&recordingSink, 0, "ModuleBSink", 11);
}
extern "C" __attribute__((visibility("default"))) int moduleBLineCount(const char* needle) {
  std::lock_guard<std::mutex> lock(gMutex);
  int n = 0;
  for (const std::string& l : gLines) {
    n += l.find(needle) != std::string::npos;
  }
  return n;
}
extern "C" __attribute__((visibility("default"))) void* moduleBFindChannel(const char* name) {
  return &dovu::logging::getChannel(name);
}
extern "C" __attribute__((visibility("default"))) void moduleBSetLevel(const char* name, unsigned level) {
  dovu::logging::getChannel(name).setLevel(static_cast<dovu::logging::Level>(level));
}
extern "C" __attribute__((visibility("default"))) void* moduleBCommonChannel() {
  return &dovu::logging::detail::ChannelStorage<"SharedTest:Common">::channel;
}
extern "C" __attribute__((visibility("default"))) void* moduleBState() {
  return &dovu::logging::getAdvancedBackendConfiguration();
}
extern "C" __attribute__((visibility("default"))) unsigned long long moduleBThreadNameLength() {
  char buffer[48];
  return dovu::logging::printLogThreadName(buffer, sizeof buffer);
}
