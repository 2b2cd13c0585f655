// Recording: scoped intervals, tracks, counters and asynchronous sections.
//   kelbo::analyzer::Track camera;
//   camera.setName("camera");
//   kelbo::analyzer::setCurrentTrack(camera);
//   { kelbo::analyzer::Tracer t("Detect"); detect(); }     // one interval on the track
//   kelbo::analyzer::counter("queued", 3);
//   kelbo::analyzer::asyncSectionBegin("upload", 7);        // may end on another thread
// Names are stored as pointers: literals or StaticString::makeStatic texts.
// Nothing is stored while no session runs (see Session.h).
#pragma once

#include <cstdint>
#include <string>

#include <libraries/kelbo_analyzer/kelbo/analyzer/StaticString.h>

namespace kelbo::analyzer {

namespace detail {
struct ThreadLocalSessionDataLocked;
}

// One interval of work on the calling thread, from construction to destruction.
class Tracer {
 public:
  explicit Tracer(StaticString name);
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Takes the start time and records the start (profile snapshot, marker line).
  void startLocalInterval();
  // Takes the end time and records the interval. Destruction records it again
  // with its own end time: a tracer is meant to be ended by its scope.
  void stopLocalInterval();
  // The recording steps for a caller that holds the thread's mutex and has
  // set the times itself.
  void startLocalIntervalLocked(detail::ThreadLocalSessionDataLocked& locked);
  void stopLocalIntervalLocked(detail::ThreadLocalSessionDataLocked& locked);
  // Takes the calling thread's current track.
  void updateTrackId();

  // Records an interval measured elsewhere (e.g. on a signal processor) under
  // `trackId`, stored unchanged, whatever the session records otherwise.
  static void addDspTraceLocal(StaticString name, unsigned int trackId, unsigned long startNs,
                               unsigned long stopNs);

  const char* name() const noexcept { return name_; }
  std::uint64_t startNs() const noexcept { return startNs_; }
  std::uint64_t stopNs() const noexcept { return stopNs_; }
  std::int32_t trackId() const noexcept { return trackId_; }

 private:
  const char* name_;
  std::uint64_t startNs_ = 0;
  std::uint64_t stopNs_ = 0;
  std::int32_t trackId_ = 0;
  bool running_ = false;
};

// A display row of its own for intervals, named apart from the thread.
class Track {
 public:
  // A new id: 0x10000000 for the process's first track, then counting up.
  Track();
  // Sets (or replaces) the track's display name for the running or next session.
  void setName(const std::string& name);
  std::int32_t id() const noexcept { return id_; }

 private:
  std::int32_t id_;
};

// Tracers constructed afterwards on this thread record under `track`.
void setCurrentTrack(const Track& track);
// Tracers constructed afterwards record under the thread itself again.
void resetCurrentTrack();

namespace detail {
template <class T>
void counterImpl(const char* name, T value);
extern template void counterImpl<double>(const char*, double);
extern template void counterImpl<long>(const char*, long);
extern template void counterImpl<unsigned long>(const char*, unsigned long);

// Null: this platform has no performance-counter contexts.
void* getTracerContext(const char* name);
void* getCounterContext(const char* name);
} // namespace detail

// One counter sample at the current time.
inline void counter(StaticString name, double value) {
  detail::counterImpl<double>(name.c_str(), value);
}
inline void counter(StaticString name, int value) {
  detail::counterImpl<long>(name.c_str(), static_cast<long>(value));
}
inline void counter(StaticString name, long value) {
  detail::counterImpl<long>(name.c_str(), value);
}
inline void counter(StaticString name, unsigned long value) {
  detail::counterImpl<unsigned long>(name.c_str(), value);
}

// Begin and end of an asynchronous section; `id` pairs them across threads.
// `name` must stay valid until the trace is written.
void asyncSectionBegin(const char* name, int id);
void asyncSectionEnd(const char* name, int id);

// The platform performance counters' answer: false here.
bool enablePerformanceCounters();

} // namespace kelbo::analyzer
