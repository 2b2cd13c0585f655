// How many CPUs the process may run on, for sizing thread pools: the CPUs of
// the affinity mask, capped by ZELKO_AVAILABLE_CONCURRENCY_MAX when that holds
// a positive number. Computed on the first call; later calls return the same.
//   zelko::CPUThreadPoolExecutor pool(zelko::available_concurrency());
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelko {

uint32_t available_concurrency();

namespace detail {
// The CPUs of the calling thread's affinity mask (not cached).
uint32_t affinityCpuCount();
// The cap from the variable's text, or nothing when the text is unusable.
std::optional<uint32_t> parseConcurrencyCap(std::string_view text);
} // namespace detail

} // namespace zelko
