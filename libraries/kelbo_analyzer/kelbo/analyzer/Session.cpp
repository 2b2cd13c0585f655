#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>

#include <memory>
#include <optional>
#include <utility>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Clock.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/SystemStatsAggregator.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>
#include <libraries/logging/Log.h>
#include <zelko/ThreadName.h>

DOVU_LOG_CHANNEL("KelboAnalyzer:Session");

namespace kelbo::analyzer {
namespace detail {

std::atomic<bool> tracingActive{false};

namespace {

struct SessionRegistry {
  std::mutex mutex; // guards config, statsAggregator and threadData
  SessionConfig config;
  std::unique_ptr<SystemStatsAggregator> statsAggregator;
  // Entries stay until the process ends, so a thread's log outlives it.
  std::vector<std::unique_ptr<ThreadLocalSessionData>> threadData;

  std::atomic<std::uint32_t> trackCounter{0};
  std::mutex trackNamesMutex; // guards trackNames
  std::unordered_map<std::int32_t, std::string> trackNames;
};

// Never destroyed: threads that outlive main may still record.
SessionRegistry& registry() {
  static SessionRegistry* r = new SessionRegistry();
  return *r;
}

// Owned by the registry; no destructor runs at thread exit.
thread_local ThreadLocalSessionData* tlsData = nullptr;

// The session's profile events and statistics, asked for before it starts.
// Called from one thread at a time, like enableTracing itself.
std::vector<ProfileEvent>& pendingProfileEvents() {
  static auto* v = new std::vector<ProfileEvent>();
  return *v;
}
std::vector<EnabledSystemStatistic>& pendingSystemStatistics() {
  static auto* v = new std::vector<EnabledSystemStatistic>();
  return *v;
}

ThreadLocalSessionData& checkedEntry(const std::unique_ptr<ThreadLocalSessionData>& entry) {
  ThreadLocalSessionData* tls = entry.get();
  DOVU_CHECK((tls) != nullptr);
  return *tls;
}

} // namespace

void addPendingProfileEvent(ProfileEvent event) {
  pendingProfileEvents().push_back(event);
}

ThreadLocalSessionDataLocked::ThreadLocalSessionDataLocked() : profileEventProcessor(*this) {}

void ThreadLocalSessionDataLocked::startSession(const SessionConfig& cfg) {
  config = cfg;
  log = TracingLog();
  if (cfg.tracingEnabled) {
    log.threadName = getThreadName();
    profileEventProcessor.startSession(cfg, log.threadName);
  }
}

TracingLog ThreadLocalSessionDataLocked::stopSession() {
  profileEventProcessor.stopSession();
  config = SessionConfig();
  return std::exchange(log, TracingLog());
}

void ThreadLocalSessionDataLocked::emitAsyncBegin(const char* name, std::uint64_t timestampNs, int id) {
  if (config.tracingEnabled) {
    log.asyncEvents.push_back({name, timestampNs, id, AsyncAction::kBegin});
  }
  if (config.systraceEnabled) {
    systrace::systraceWriteAndroidAsyncBegin(name, id);
  }
}

void ThreadLocalSessionDataLocked::emitAsyncEnd(const char* name, std::uint64_t timestampNs, int id) {
  if (config.tracingEnabled) {
    log.asyncEvents.push_back({name, timestampNs, id, AsyncAction::kEnd});
  }
  if (config.systraceEnabled) {
    systrace::systraceWriteAndroidAsyncEnd(name, id);
  }
}

void ThreadLocalSessionDataLocked::emitProfileEventSnapshot(std::uint64_t timestampNs) {
  profileEventProcessor.emitSnapshot(timestampNs);
}

ThreadLocalSessionData& getThreadLocalSessionData() {
  if (tlsData != nullptr) [[likely]] {
    return *tlsData;
  }
  SessionRegistry& r = registry();
  std::lock_guard<std::mutex> registryLock(r.mutex);
  r.threadData.push_back(std::make_unique<ThreadLocalSessionData>());
  ThreadLocalSessionData* data = r.threadData.back().get();
  data->currentTrackId.store(-1);
  tlsData = data;
  std::lock_guard<std::mutex> threadLock(data->mutex);
  data->locked.startSession(r.config);
  return *data;
}

std::int32_t nextTrackId() noexcept {
  std::uint32_t n = registry().trackCounter.fetch_add(1);
  return static_cast<std::int32_t>((n & 0x0FFFFFFFu) | 0x10000000u);
}

void setTrackName(std::int32_t trackId, const std::string& name) {
  SessionRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.trackNamesMutex);
  r.trackNames[trackId] = name;
}

void startSession(const SessionConfig& cfg) {
  SessionRegistry& r = registry();
  // A sampler of a session that was never stopped: its thread records through
  // the registry, so it is stopped outside the lock, before the new session
  // begins, and cannot write into it.
  std::unique_ptr<SystemStatsAggregator> abandoned;
  {
    std::lock_guard<std::mutex> registryLock(r.mutex);
    abandoned = std::move(r.statsAggregator);
  }
  abandoned.reset();

  std::lock_guard<std::mutex> registryLock(r.mutex);
  r.config = cfg;
  for (const auto& entry : r.threadData) {
    ThreadLocalSessionData& tls = checkedEntry(entry);
    tls.currentTrackId.store(-1);
    std::lock_guard<std::mutex> threadLock(tls.mutex);
    tls.locked.startSession(cfg);
  }
  if (cfg.systraceEnabled) {
    systrace::systraceCreate();
  }
  if (cfg.systemStatsEnabled) {
    r.statsAggregator =
        std::make_unique<SystemStatsAggregator>(std::span<const EnabledSystemStatistic>(cfg.systemStatistics));
    r.statsAggregator->start();
  }
  tracingActive.exchange(true);
}

TracingResult stopSession() {
  tracingActive.exchange(false);
  SessionRegistry& r = registry();
  std::unique_ptr<SystemStatsAggregator> aggregator;
  {
    std::lock_guard<std::mutex> registryLock(r.mutex);
    aggregator = std::move(r.statsAggregator);
  }
  if (aggregator != nullptr) {
    aggregator->stop();
    aggregator.reset();
  }

  TracingResult result;
  std::lock_guard<std::mutex> registryLock(r.mutex);
  result.config = std::exchange(r.config, SessionConfig());
  {
    std::lock_guard<std::mutex> namesLock(r.trackNamesMutex);
    result.trackNames.swap(r.trackNames);
  }
  result.logs.reserve(r.threadData.size());
  for (const auto& entry : r.threadData) {
    ThreadLocalSessionData& tls = checkedEntry(entry);
    TracingLog log;
    {
      std::lock_guard<std::mutex> threadLock(tls.mutex);
      log = tls.locked.stopSession();
    }
    if (!log.empty()) {
      result.logs.push_back(std::move(log));
    }
  }
  if (result.config.systraceEnabled) {
    systrace::systraceDestroy();
  }
  DOVU_LOGD("session stopped with {} thread logs", result.logs.size());
  return result;
}

void setThreadNameInTracingLog(const char* name) {
  ThreadLocalSessionData& tls = getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  tls.locked.log.threadName = name != nullptr ? name : "";
}

int getThreadLocalTracingLogEventCount() {
  ThreadLocalSessionData& tls = getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  return static_cast<int>(tls.locked.log.intervals.size());
}

} // namespace detail

TracingLog::TracingLog(TracingLog&& other) noexcept
    : threadName(std::exchange(other.threadName, std::string())),
      intervals(std::exchange(other.intervals, {})),
      counters(std::exchange(other.counters, {})),
      asyncEvents(std::exchange(other.asyncEvents, {})) {}

TracingLog& TracingLog::operator=(TracingLog&& other) noexcept {
  if (this != &other) {
    threadName = std::exchange(other.threadName, std::string());
    intervals = std::exchange(other.intervals, {});
    counters = std::exchange(other.counters, {});
    asyncEvents = std::exchange(other.asyncEvents, {});
  }
  return *this;
}

void enableTracing(bool tracing, bool systrace, bool systemStats) {
  SessionConfig cfg;
  cfg.tracingEnabled = tracing;
  cfg.systraceEnabled = systrace;
  cfg.systemStatsEnabled = systemStats;
  cfg.profileEvents = std::exchange(detail::pendingProfileEvents(), {});
  cfg.systemStatistics = std::exchange(detail::pendingSystemStatistics(), {});
  detail::startSession(cfg);
}

bool traceSystemStatistic(EnabledSystemStatistic statistic) {
  detail::pendingSystemStatistics().push_back(statistic);
  return true;
}

SessionConfig getSessionConfig() {
  detail::SessionRegistry& r = detail::registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.config;
}

std::string getThreadName() {
  return zelko::getCurrentThreadName().value_or(std::string());
}

void setThreadName(const char* name) {
  zelko::setThreadName(zelko::StringPiece(name != nullptr ? name : ""));
}

std::uint64_t getMonotonicClockNanoseconds() {
  return getCurrentTimeNanoseconds();
}

} // namespace kelbo::analyzer
