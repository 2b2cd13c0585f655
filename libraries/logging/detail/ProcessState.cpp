#include <libraries/logging/detail/ProcessState.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

// Only what every user of the state needs lives here, so that a program that
// uses the C interface alone does not pull in the console back end.
namespace dovu::logging {

bool terminalSupportsColor() {
  static constexpr std::string_view kTerminals[] = {
      "xterm", "xterm-color", "xterm-256color", "screen-256color", "screen",
      "screen.xterm-256color", "linux", "cygwin", "putty-256color"};
  const char* term = std::getenv("TERM");
  if (term == nullptr || term[0] == '\0') {
    return false;
  }
  for (std::string_view known : kTerminals) {
    if (known == term) {
      return true;
    }
  }
  return false;
}

namespace detail {

std::string& threadNameSlot() {
  thread_local std::string name = fmt::format(
      "{:08x}", static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return name;
}

ProcessState& processState() noexcept {
  ProcessState* state = processStateAnchorV1.load(std::memory_order_acquire);
  if (state != nullptr) [[likely]] {
    return *state;
  }
  // Never destroyed: lines logged while other statics are torn down still
  // need their channels, sinks and settings.
  auto* fresh = new ProcessState();
  fresh->currentThreadNameSlot = &threadNameSlot;
  fresh->backend.useColoredLogOutput.store(terminalSupportsColor(), std::memory_order_relaxed);
  if (processStateAnchorV1.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  delete fresh;
  return *state;
}

} // namespace detail
} // namespace dovu::logging
