// Per-thread session records and the process-wide flag the tracers test.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/ProfileEventProcessor.h>

namespace kelbo::analyzer::detail {

// True while a session runs; tracers return after testing it when false.
extern std::atomic<bool> tracingActive;

// The part of a thread's record touched only under that thread's mutex.
struct ThreadLocalSessionDataLocked {
  ThreadLocalSessionDataLocked();
  ThreadLocalSessionDataLocked(const ThreadLocalSessionDataLocked&) = delete;
  ThreadLocalSessionDataLocked& operator=(const ThreadLocalSessionDataLocked&) = delete;

  // Takes the session's configuration and starts an empty log.
  void startSession(const SessionConfig& cfg);
  // Ends profile sampling, resets the configuration, hands over the log.
  TracingLog stopSession();

  void emitAsyncBegin(const char* name, std::uint64_t timestampNs, int id);
  void emitAsyncEnd(const char* name, std::uint64_t timestampNs, int id);
  void emitProfileEventSnapshot(std::uint64_t timestampNs);

  SessionConfig config;
  TracingLog log;
  ProfileEventProcessor profileEventProcessor;
};

struct ThreadLocalSessionData {
  std::mutex mutex; // guards `locked`
  ThreadLocalSessionDataLocked locked;
  // -1: no current track. Set by the owning thread without the mutex and
  // reset by session start from another thread.
  std::atomic<std::int32_t> currentTrackId{-1};
};

// The calling thread's record, registered on first use; never null.
ThreadLocalSessionData& getThreadLocalSessionData();

// Adds an enabled profile event to those the next enableTracing samples.
void addPendingProfileEvent(ProfileEvent event);

// Draws the next track id (used by Track).
std::int32_t nextTrackId() noexcept;
// Sets the display name of a track id.
void setTrackName(std::int32_t trackId, const std::string& name);

} // namespace kelbo::analyzer::detail
