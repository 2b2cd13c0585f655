// The platform performance-counter interface the tracer can feed besides its
// own logs. This platform offers none: enabling fails, contexts are null and
// writes do nothing, so callers need no platform checks of their own.
#pragma once

namespace kelbo::analyzer::wincounters {

// False: there are no platform performance counters here.
bool enablePerformanceCounters() noexcept;
// Null: no context exists for any name.
void* getTracerContext(const char* name) noexcept;
void* getCounterContext(const char* name) noexcept;
// Nothing is written.
void writePerformanceCounterTracer(void* context, double value) noexcept;
void writePerformanceCounterCounter(void* context, double value) noexcept;

} // namespace kelbo::analyzer::wincounters
