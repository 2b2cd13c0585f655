// Performance counters of the kernel's performance-event interface, sampled at
// every tracer boundary while a session runs and recorded as rates (counts per
// millisecond) under the name "<thread>_<EVENT>".
//   if (kelbo::analyzer::traceProfileEvent(kelbo::analyzer::ProfileEvent::SW_PAGE_FAULTS)) {
//     kelbo::analyzer::enableTracing(true, false, false);   // the session samples it
//   }
// Counters are opened before the session starts and all closed by its stop.
// Every kernel refusal is a false result or a zero count, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct perf_event_attr;

namespace kelbo::analyzer {

enum class ProfileEvent : std::uint32_t {
  HW_CPU_CYCLES = 0,
  HW_INSTRUCTIONS = 1,
  HW_CACHE_REFERENCES = 2,
  HW_CACHE_MISSES = 3,
  HW_BRANCH_INSTRUCTIONS = 4,
  HW_BRANCH_MISSES = 5,
  HW_BUS_CYCLES = 6,
  HW_STALLED_CYCLES_FRONTEND = 7,
  HW_STALLED_CYCLES_BACKEND = 8,
  HW_REF_CPU_CYCLES = 9,
  HW_CACHE_L1D_LOAD = 10,
  HW_CACHE_L1D_LOAD_MISSES = 11,
  HW_CACHE_L1D_STORE = 12,
  HW_CACHE_L1D_STORE_MISSES = 13,
  HW_CACHE_L1I_LOAD = 14,
  HW_CACHE_L1I_LOAD_MISSES = 15,
  HW_CACHE_L1I_STORE = 16,
  HW_CACHE_L1I_STORE_MISSES = 17,
  HW_CACHE_LL_LOAD = 18,
  HW_CACHE_LL_LOAD_MISSES = 19,
  HW_CACHE_LL_STORE = 20,
  HW_CACHE_LL_STORE_MISSES = 21,
  SW_PAGE_FAULTS = 22,
  SW_CONTEXT_SWITCHES = 23,
  SW_PAGE_FAULTS_MIN = 24,
  SW_PAGE_FAULTS_MAJ = 25,
  SKYLAKE_SCALAR_DOUBLE = 26,
  SKYLAKE_SCALAR_SINGLE = 27,
  SKYLAKE_128B_PACKED_DOUBLE = 28,
  SKYLAKE_128B_PACKED_SINGLE = 29,
  SKYLAKE_256B_PACKED_DOUBLE = 30,
  SKYLAKE_256B_PACKED_SINGLE = 31,
  SKYLAKE_512B_PACKED_DOUBLE = 32,
  SKYLAKE_512B_PACKED_SINGLE = 33,
};

// What one event counts, in the kernel's terms.
struct PerfEventDesc {
  std::uint32_t type;
  std::uint64_t config;
  const char* name;
};

// The catalogue's descriptor of `event`, or null for a value outside it.
const PerfEventDesc* findDescriptor(ProfileEvent event) noexcept;
// The event's name, or "<UNKNOWN>".
const char* getProfileEventName(ProfileEvent event) noexcept;

// One kernel counter, owned. Move-only; destruction closes it.
class PerfEvent {
 public:
  struct Mapping {
    std::size_t size = 0;
    void* address = nullptr;
  };

  // Opens the counter for `pid` (0: the calling thread and the threads it
  // starts later) on `cpu` (-1: any) under the group leader `groupFd` (-1:
  // none). A non-zero `samplingRate` (samples per second) also maps the
  // sample ring buffer. ready() tells whether all of it worked.
  PerfEvent(const PerfEventDesc& desc, std::uint64_t samplingRate, int groupFd, int pid, int cpu);
  ~PerfEvent();
  PerfEvent(PerfEvent&& other) noexcept;
  PerfEvent& operator=(PerfEvent&& other) noexcept;
  PerfEvent(const PerfEvent&) = delete;
  PerfEvent& operator=(const PerfEvent&) = delete;
  // As move assignment, but this counter keeps its own descriptor.
  void move(PerfEvent&& other) noexcept;

  // Opened, mapped when sampling, and reset.
  bool ready() const noexcept { return ready_; }
  // Opens again with the stored attributes, after closeEvent(); true when valid.
  bool openEvent(int groupFd, int pid, int cpu) noexcept;
  bool reset() noexcept;
  bool enable() noexcept;
  bool disable() noexcept;
  // The current count; 0 when it cannot be read.
  std::uint64_t count() noexcept;
  // Discards samples not yet read from the ring buffer.
  void clear() noexcept;
  void closeEvent() noexcept;

  const PerfEventDesc& desc() const noexcept { return desc_; }
  const Mapping& map() const noexcept { return mapping_; }
  std::uint32_t sampleType() const noexcept { return sampleType_; }
  std::uint64_t readFormat() const noexcept;
  int fd() const noexcept { return fd_; }

 private:
  void release() noexcept;
  void takeFrom(PerfEvent& other) noexcept;

  PerfEventDesc desc_;
  int fd_ = -1;
  std::unique_ptr<perf_event_attr> attr_;
  std::uint64_t samplingRate_ = 0;
  std::uint32_t sampleType_ = 0;
  Mapping mapping_;
  bool ready_ = false;
};

// Opens and enables one counter for the calling thread (and threads it starts
// later). True when it counts now, also when it already did.
bool enableProfileEvent(ProfileEvent event);
// Opens the events as one group led by the first that opens. On any failure
// every counter this call opened is closed again and false is returned.
bool enableProfileEventGroup(std::span<const ProfileEvent> events);
// The event's count, or 0 when it is not enabled.
std::uint64_t getProfileEventValue(ProfileEvent event);
// Stops and closes every enabled counter.
void disableProfileEvents();

// Enable, and on success add to the events the next enableTracing samples.
bool traceProfileEvent(ProfileEvent event);
bool traceProfileEventGroup(std::span<const ProfileEvent> events);

} // namespace kelbo::analyzer
