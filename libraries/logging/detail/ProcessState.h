// Everything of the logging library that must exist once per process.
//
// The library is linked statically into the program and into shared objects
// (the SDK core, Python modules), so one process can hold several copies of
// its code. They must still share one channel list, one sink registry and one
// set of console settings. All of that state therefore lives in one heap
// object reached through `processStateAnchorV1`, an inline variable: the
// compiler emits it as a unique global symbol, and the dynamic linker binds
// every copy in every shared object to the first definition it loaded. The
// library's link options also export the symbol from executables so that
// shared objects bind to the program's copy.
//
// The merging relies on GCC's unique symbols (g++ builds every deliverable);
// clang does not emit them, so clang-built shared objects opened with
// RTLD_LOCAL would each get their own state.
//
// The layout of ProcessState is shared by every copy in the process; a change
// to it must come with a new anchor name (V2, ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Channel.h>
#include <libraries/logging/LogBrokerConfig.h>

namespace dovu::logging::detail {

struct ProcessState {
  // Channels: the newest registration first; registration runs during static
  // initialisation, later only readers walk the list.
  std::atomic<Channel*> firstChannel{nullptr};
  std::once_flag globalLevelOnce;
  std::atomic<std::uint32_t> globalLevel{kFollowGlobalMarker | 3u};
  Channel defaultChannel{std::string_view{}, kFollowGlobalMarker | 3u};

  LogBrokerConfig broker;

  // Console back end: installed by whichever copy initialises first.
  std::once_flag backendOnce;
  AdvancedBackendConfiguration backend;
  // Thread names live in the thread-local storage of the copy that created
  // this state, so that every copy sees the same name for a thread.
  std::string& (*currentThreadNameSlot)() = nullptr;

  std::atomic<bool> mustFixShouldCrash{true};
};

__attribute__((visibility("default"))) inline std::atomic<ProcessState*> processStateAnchorV1{nullptr};

ProcessState& processState() noexcept;

} // namespace dovu::logging::detail
