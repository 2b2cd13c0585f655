#include <libraries/kelbo_analyzer/kelbo/analyzer/PerformanceCounters.h>

namespace kelbo::analyzer::wincounters {

bool enablePerformanceCounters() noexcept {
  return false;
}

void* getTracerContext(const char*) noexcept {
  return nullptr;
}

void* getCounterContext(const char*) noexcept {
  return nullptr;
}

void writePerformanceCounterTracer(void*, double) noexcept {}

void writePerformanceCounterCounter(void*, double) noexcept {}

} // namespace kelbo::analyzer::wincounters
