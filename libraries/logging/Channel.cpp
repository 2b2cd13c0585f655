#include <libraries/logging/Channel.h>

#include <cstdio>
#include <cstdlib>

#include <libraries/logging/detail/ProcessState.h>

namespace dovu::logging {
namespace detail {
// Defined beside the console sink; referencing it here links the back end into
// every program that declares a channel.
__attribute__((visibility("hidden"))) extern const bool kConsoleBackendRegistered;
} // namespace detail

namespace {

[[gnu::used]] const bool* const kPullConsoleBackend = &detail::kConsoleBackendRegistered;

detail::ProcessState& initializedState() noexcept {
  detail::ProcessState& state = detail::processState();
  std::call_once(state.globalLevelOnce, [&state] {
    std::uint32_t level = 3;
    if (const char* text = std::getenv("ZEDIZ_DEFAULT_LEVEL")) {
      Level parsed = nameToLevel(text);
      if (parsed != Level::Default) {
        std::printf("Using ZEDIZ_DEFAULT_LEVEL=%s\n", text);
        level = static_cast<std::uint32_t>(parsed);
      }
    }
    state.globalLevel.store(kFollowGlobalMarker | level, std::memory_order_relaxed);
  });
  return state;
}

std::uint32_t clampLevel(Level l) noexcept {
  std::uint32_t value = static_cast<std::uint32_t>(l) & kLevelMask;
  return value > 5 ? 5 : value;
}

} // namespace

Level nameToLevel(std::string_view text) noexcept {
  static constexpr std::string_view kNames[] = {"Disabled", "Error", "Warning", "Info", "Debug", "Trace"};
  if (text.empty()) {
    return Level::Default;
  }
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    std::string_view name = kNames[i];
    if (text.size() > name.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(text[k]) == lower(name[k]);
    }
    if (same) {
      return static_cast<Level>(i);
    }
  }
  return Level::Default;
}

void Channel::setLevel(Level l) noexcept {
  if (l == Level::Default) {
    level.store(static_cast<std::uint32_t>(globalLogLevelUnstripped()), std::memory_order_relaxed);
  } else {
    level.store(clampLevel(l), std::memory_order_relaxed);
  }
}

void Channel::refetchGlobalLogLevel() noexcept {
  if (level.load(std::memory_order_relaxed) >= 16) {
    level.store(static_cast<std::uint32_t>(globalLogLevelUnstripped()), std::memory_order_relaxed);
  }
}

void forEachChannel(void (*fn)(Channel&, void*), void* userData) {
  for (Channel* c = detail::frontChannel(); c != nullptr; c = detail::nextChannel(*c)) {
    fn(*c, userData);
  }
}

Channel& getChannel(std::string_view name) noexcept {
  for (Channel* c = detail::frontChannel(); c != nullptr; c = detail::nextChannel(*c)) {
    if (c->name == name) {
      return *c;
    }
  }
  return detail::processState().defaultChannel;
}

bool registerChannelCreationHook(bool (*)(Channel&)) noexcept { return false; }
bool testOnlyRegisterChannelLookupHook(bool (*)(Channel&)) noexcept { return false; }

void setGlobalLogLevel(Level l) noexcept {
  detail::ProcessState& state = initializedState();
  state.globalLevel.store(kFollowGlobalMarker | clampLevel(l), std::memory_order_relaxed);
  forEachChannel([](Channel& c, void*) { c.refetchGlobalLogLevel(); }, nullptr);
}

Level globalLogLevel() noexcept {
  return static_cast<Level>(initializedState().globalLevel.load(std::memory_order_relaxed) & kLevelMask);
}

Level globalLogLevelUnstripped() noexcept {
  return static_cast<Level>(initializedState().globalLevel.load(std::memory_order_relaxed));
}

namespace detail {

bool registerChannel(Channel& channel) noexcept {
  ProcessState& state = initializedState();
  if (channel.level.load(std::memory_order_relaxed) >= 16) {
    channel.level.store(state.globalLevel.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // Static initialisers of shared objects opened by different threads may
  // race here, so the push is a compare-and-swap even though registration is
  // normally single-threaded.
  Channel* head = state.firstChannel.load(std::memory_order_relaxed);
  do {
    channel.next = head;
  } while (!state.firstChannel.compare_exchange_weak(head, &channel, std::memory_order_release,
                                                     std::memory_order_relaxed));
  return true;
}

Channel* frontChannel() noexcept { return processState().firstChannel.load(std::memory_order_acquire); }

Channel* nextChannel(const Channel& channel) noexcept { return channel.next; }

} // namespace detail
} // namespace dovu::logging
