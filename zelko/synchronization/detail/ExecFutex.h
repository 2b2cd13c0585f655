// The futex calls of the executor layer's primitives, over the futex layer:
// sleep on a 32-bit word until woken or a steady-clock deadline, wake by mask.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelko::detail::exec_futex {

enum class Result { VALUE_CHANGED, AWOKEN, INTERRUPTED, TIMEDOUT };

// Sleeps while *word == expected. No deadline when `deadline` is null.
Result wait(const std::atomic<uint32_t>* word, uint32_t expected,
            const std::chrono::steady_clock::time_point* deadline, uint32_t waitMask = ~0u) noexcept;

// Wakes up to `count` sleepers whose mask intersects `wakeMask`; returns how many.
int wake(const std::atomic<uint32_t>* word, int count = 0x7fffffff, uint32_t wakeMask = ~0u) noexcept;

} // namespace zelko::detail::exec_futex
