// Marks where a tracing build records executor use. Every hook returns at
// once in this build.
#pragma once

#include <chrono>
#include <cstdint>

namespace zelko {
class Executor;
class IOExecutor;

namespace async_tracing {

enum class DiscardHasDeferred : uint8_t { NO_EXECUTOR = 0, DEFERRED_EXECUTOR = 1 };

inline void logSetGlobalCPUExecutor(Executor*) noexcept {}
inline void logSetGlobalCPUExecutorToImmutable() noexcept {}
inline void logGetGlobalCPUExecutor(Executor*) noexcept {}
inline void logGetImmutableCPUExecutor(Executor*) noexcept {}
inline void logSetGlobalIOExecutor(IOExecutor*) noexcept {}
inline void logGetGlobalIOExecutor(IOExecutor*) noexcept {}
inline void logGetImmutableIOExecutor(IOExecutor*) noexcept {}
inline void logSemiFutureVia(Executor*, Executor*) noexcept {}
inline void logFutureVia(Executor*, Executor*) noexcept {}
inline void logBlockingOperation(std::chrono::milliseconds) noexcept {}
inline void logSemiFutureDiscard(DiscardHasDeferred) noexcept {}

} // namespace async_tracing
} // namespace zelko
