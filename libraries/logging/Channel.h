// Named log channels.
//
// Every source file that logs names its channel once, at file scope, and then
// logs on it with the macros of <libraries/logging/Log.h>:
//
//   DOVU_LOG_CHANNEL("Component:Class");
//   ...
//   DOVU_LOGI("connected to {}", address);
//
// Each distinct name has exactly one Channel object in the process, registered
// once during static initialisation however many files (or shared objects)
// use the name. Configuration code finds channels by name and sets levels.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <libraries/logging/Level.h>

namespace dovu::logging {

struct __attribute__((visibility("default"))) Channel {
  std::string_view name;
  // Either an explicit level (0..5) or kFollowGlobalMarker plus the global
  // level. Read on every log call without a lock, hence atomic and relaxed.
  std::atomic<std::uint32_t> level;
  Channel* next;

  constexpr Channel(std::string_view n, std::uint32_t l) noexcept
      : name(n), level(l), next(nullptr) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Level::Default makes the channel follow the global level again; any other
  // value sets min(value & 0xF, 5) as an explicit level.
  void setLevel(Level l) noexcept;
  // A channel that follows the global level takes its current value.
  void refetchGlobalLogLevel() noexcept;

  // The level in force, 0..5.
  Level effectiveLevel() const noexcept {
    return static_cast<Level>(level.load(std::memory_order_relaxed) & kLevelMask);
  }
  bool isOn(Level l) const noexcept {
    return (level.load(std::memory_order_relaxed) & kLevelMask) >= static_cast<std::uint32_t>(l);
  }
};

// Calls fn(channel, userData) for every registered channel, newest first.
void forEachChannel(void (*fn)(Channel&, void*), void* userData);
// The registered channel with exactly this name, or the unregistered default
// channel (empty name) when there is none. Linear search: for configuration.
Channel& getChannel(std::string_view name) noexcept;
// Kept for callers that expect them: they store nothing and return false.
bool registerChannelCreationHook(bool (*hook)(Channel&)) noexcept;
bool testOnlyRegisterChannelLookupHook(bool (*hook)(Channel&)) noexcept;

// Sets the process-wide level (min(l & 0xF, 5); Default gives Trace) and moves
// every channel that follows it.
void setGlobalLogLevel(Level l) noexcept;
Level globalLogLevel() noexcept;
// The global level as stored: kFollowGlobalMarker plus the level.
Level globalLogLevelUnstripped() noexcept;

namespace detail {

bool registerChannel(Channel& channel) noexcept;
Channel* frontChannel() noexcept;
Channel* nextChannel(const Channel& channel) noexcept;

// A channel name usable as a template argument.
template <std::size_t N>
struct ConstexprCLiteral {
  char data[N];
  constexpr ConstexprCLiteral(const char (&text)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
      data[i] = text[i];
    }
  }
  constexpr std::string_view view() const noexcept { return {data, N - 1}; }
};

// The storage of one channel, on the name's characters. A name spelled as
// characters (rather than as one class-type constant) keeps the instances'
// symbols visible to the dynamic linker even in objects built with
// -fvisibility=hidden, which the merging described below needs.
template <char... Chars>
struct __attribute__((visibility("default"))) ChannelNameStorage {
  static constexpr char data[] = {Chars..., '\0'};
  static constinit inline Channel channel{std::string_view(data, sizeof...(Chars)), kFollowGlobalMarker | 3u};
  static inline const bool staticInitializationTrigger = registerChannel(channel);
};

template <ConstexprCLiteral Name, class Indices>
struct ChannelStorageFor;
template <ConstexprCLiteral Name, std::size_t... I>
struct ChannelStorageFor<Name, std::index_sequence<I...>> {
  using type = ChannelNameStorage<Name.data[I]...>;
};

// One Channel per name in the whole process: a template's static members are
// merged by the dynamic linker across shared objects (see
// detail/ProcessState.h), and their shared guard makes the registration run
// once however many files use the name.
template <ConstexprCLiteral Name>
using ChannelStorage = typename ChannelStorageFor<Name, std::make_index_sequence<sizeof(Name.data) - 1>>::type;

} // namespace detail
} // namespace dovu::logging

// Declares the channel of the current source file (at file scope, once).
#define DOVU_LOG_CHANNEL(name)                                                      \
  namespace {                                                                       \
  using DovuLogFileChannel = ::dovu::logging::detail::ChannelStorage<name>;         \
  [[maybe_unused]] const bool dovuLogFileChannelRegistered =                        \
      DovuLogFileChannel::staticInitializationTrigger;                              \
  }                                                                                 \
  static_assert(true, "")
