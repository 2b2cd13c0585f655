#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>

#include <mutex>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Clock.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/PerformanceCounters.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>

namespace kelbo::analyzer {
namespace {

// Serialises intervals measured elsewhere.
std::mutex& dspMutex() {
  static auto* m = new std::mutex();
  return *m;
}

template <class T>
constexpr std::uint32_t valueTypeOf() {
  if constexpr (std::is_same_v<T, double>) {
    return CountingAction::kDouble;
  } else if constexpr (std::is_same_v<T, long>) {
    return CountingAction::kSigned;
  } else {
    return CountingAction::kUnsigned;
  }
}

} // namespace

Tracer::Tracer(StaticString name) : name_(name.c_str()) {
  updateTrackId();
  startLocalInterval();
  running_ = true;
}

Tracer::~Tracer() {
  if (running_) {
    stopLocalInterval();
    running_ = false;
  }
}

void Tracer::startLocalInterval() {
  if (running_) {
    // A tracer started again first ends the interval it is in.
    stopLocalInterval();
  }
  startNs_ = getCurrentTimeNanoseconds();
  if (!detail::tracingActive.load()) {
    return;
  }
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  startLocalIntervalLocked(tls.locked);
}

void Tracer::stopLocalInterval() {
  stopNs_ = getCurrentTimeNanoseconds();
  if (!detail::tracingActive.load()) {
    return;
  }
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  stopLocalIntervalLocked(tls.locked);
}

void Tracer::startLocalIntervalLocked(detail::ThreadLocalSessionDataLocked& locked) {
  if (locked.config.tracingEnabled) {
    locked.emitProfileEventSnapshot(startNs_);
  }
  if (locked.config.systraceEnabled) {
    systrace::systraceWriteAndroidBegin(name_);
  }
}

void Tracer::stopLocalIntervalLocked(detail::ThreadLocalSessionDataLocked& locked) {
  if (locked.config.tracingEnabled) {
    locked.emitProfileEventSnapshot(stopNs_);
    locked.log.intervals.push_back({name_, startNs_, stopNs_, trackId_});
  }
  if (locked.config.systraceEnabled) {
    systrace::systraceWriteAndroidEnd();
  }
}

void Tracer::updateTrackId() {
  trackId_ = detail::getThreadLocalSessionData().currentTrackId.load(std::memory_order_relaxed);
}

void Tracer::addDspTraceLocal(StaticString name, unsigned int trackId, unsigned long startNs, unsigned long stopNs) {
  std::lock_guard<std::mutex> dspLock(dspMutex());
  if (!detail::tracingActive.load()) {
    return;
  }
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  tls.locked.log.intervals.push_back({name.c_str(), startNs, stopNs, static_cast<std::int32_t>(trackId)});
}

Track::Track() : id_(detail::nextTrackId()) {}

void Track::setName(const std::string& name) {
  detail::setTrackName(id_, name);
}

void setCurrentTrack(const Track& track) {
  detail::getThreadLocalSessionData().currentTrackId.store(track.id(), std::memory_order_relaxed);
}

void resetCurrentTrack() {
  detail::getThreadLocalSessionData().currentTrackId.store(-1, std::memory_order_relaxed);
}

namespace detail {

template <class T>
void counterImpl(const char* name, T value) {
  ThreadLocalSessionData& tls = getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  std::uint64_t now = getCurrentTimeNanoseconds();
  ThreadLocalSessionDataLocked& locked = tls.locked;
  if (locked.config.tracingEnabled) {
    CountingAction action{name, now, valueTypeOf<T>(), {}};
    if constexpr (std::is_same_v<T, double>) {
      action.value.asDouble = value;
    } else if constexpr (std::is_same_v<T, long>) {
      action.value.asSigned = value;
    } else {
      action.value.asUnsigned = value;
    }
    locked.log.counters.push_back(action);
  }
  if (locked.config.systraceEnabled) {
    systrace::systraceWriteAndroidCounter(name, static_cast<double>(value));
  }
}

template void counterImpl<double>(const char*, double);
template void counterImpl<long>(const char*, long);
template void counterImpl<unsigned long>(const char*, unsigned long);

void* getTracerContext(const char* name) {
  return wincounters::getTracerContext(name);
}

void* getCounterContext(const char* name) {
  return wincounters::getCounterContext(name);
}

} // namespace detail

void asyncSectionBegin(const char* name, int id) {
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  tls.locked.emitAsyncBegin(name, getCurrentTimeNanoseconds(), id);
}

void asyncSectionEnd(const char* name, int id) {
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  tls.locked.emitAsyncEnd(name, getCurrentTimeNanoseconds(), id);
}

bool enablePerformanceCounters() {
  return wincounters::enablePerformanceCounters();
}

} // namespace kelbo::analyzer
