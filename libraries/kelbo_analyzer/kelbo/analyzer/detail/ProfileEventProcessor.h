// Per-thread machinery that turns performance-counter readings taken at tracer
// boundaries into rate samples of the thread's trace log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <libraries/kelbo_analyzer/kelbo/analyzer/ProfileEvents.h>

namespace kelbo::analyzer {

struct SessionConfig;

namespace detail {

struct ThreadLocalSessionDataLocked;

// Rates between successive readings of a set of counts. A reading is stamped
// with its time; the rate of a span is reported with the span's start.
template <class T>
class RateCounter {
 public:
  using Callback = std::function<void(std::uint64_t timestampNs, std::size_t index, double rate)>;

  explicit RateCounter(Callback callback, double scale = 1'000'000.0)
      : callback(std::move(callback)), scale(scale) {}

  // Reports one rate per value, (value - previous) * scale / span, when the
  // previous reading has as many values; then keeps this reading. A reading at
  // the previous one's time measures nothing: it reports nothing and is
  // folded into the next span instead.
  void pushValues(std::uint64_t timestampNs, std::vector<T> values) {
    if (lastValues.size() == values.size() && !values.empty()) {
      if (timestampNs == lastTimestampNs) {
        return;
      }
      double factor = scale / (static_cast<double>(timestampNs) - static_cast<double>(lastTimestampNs));
      for (std::size_t i = 0; i < values.size(); ++i) {
        double delta = static_cast<double>(values[i]) - static_cast<double>(lastValues[i]);
        callback(lastTimestampNs, i, delta * factor);
      }
    }
    lastTimestampNs = timestampNs;
    lastValues = std::move(values);
  }

  Callback callback;
  double scale;
  std::uint64_t lastTimestampNs = std::numeric_limits<std::uint64_t>::max();
  std::vector<T> lastValues;
};

// Samples the session's profile events for one thread. Used only under that
// thread's mutex.
class ProfileEventProcessor {
 public:
  explicit ProfileEventProcessor(ThreadLocalSessionDataLocked& owner);
  ProfileEventProcessor(const ProfileEventProcessor&) = delete;
  ProfileEventProcessor& operator=(const ProfileEventProcessor&) = delete;

  // Takes the session's events and names their counters "<thread>_<EVENT>".
  void startSession(const SessionConfig& config, const std::string& threadName);
  // Reads every event's count; from the second reading on, records rates.
  void emitSnapshot(std::uint64_t timestampNs);
  // Records a final rate of 0 per counter and closes the process's counters.
  void stopSession();

  const std::vector<ProfileEvent>& events() const noexcept { return events_; }
  const std::vector<std::string>& counterNames() const noexcept { return counterNames_; }
  const RateCounter<long>& rateCounter() const noexcept { return rateCounter_; }

 private:
  void record(std::uint64_t timestampNs, std::size_t index, double rate);

  ThreadLocalSessionDataLocked& owner_;
  std::vector<ProfileEvent> events_;
  RateCounter<long> rateCounter_;
  // Counter samples point into these names, so they are kept until this
  // thread's next session start.
  std::vector<std::string> counterNames_;
};

} // namespace detail
} // namespace kelbo::analyzer
