#include <libraries/kelbo_analyzer/kelbo/analyzer/ProfileEvents.h>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Systrace.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("KelboAnalyzer:ProfileEvents");

namespace kelbo::analyzer {
namespace {

// The attribute layout the counters are opened with.
constexpr std::uint32_t kAttrSize = 120;
// Thread id, time, read values, call chain and processor of each sample.
constexpr std::uint32_t kSampleType =
    PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_READ | PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_CPU;
// One control page and this many data pages.
constexpr std::size_t kDataPages = 16;

const std::map<ProfileEvent, PerfEventDesc>& catalogue() {
  static const auto* table = new std::map<ProfileEvent, PerfEventDesc>{
      {ProfileEvent::HW_CPU_CYCLES, {0, 0, "HW_CPU_CYCLES"}},
      {ProfileEvent::HW_INSTRUCTIONS, {0, 1, "HW_INSTRUCTIONS"}},
      {ProfileEvent::HW_CACHE_REFERENCES, {0, 2, "HW_CACHE_REFERENCES"}},
      {ProfileEvent::HW_CACHE_MISSES, {0, 3, "HW_CACHE_MISSES"}},
      {ProfileEvent::HW_BRANCH_INSTRUCTIONS, {0, 4, "HW_BRANCH_INSTRUCTIONS"}},
      {ProfileEvent::HW_BRANCH_MISSES, {0, 5, "HW_BRANCH_MISSES"}},
      {ProfileEvent::HW_BUS_CYCLES, {0, 6, "HW_BUS_CYCLES"}},
      {ProfileEvent::HW_STALLED_CYCLES_FRONTEND, {0, 7, "HW_STALLED_CYCLES_FRONTEND"}},
      {ProfileEvent::HW_STALLED_CYCLES_BACKEND, {0, 8, "HW_STALLED_CYCLES_BACKEND"}},
      {ProfileEvent::HW_REF_CPU_CYCLES, {0, 9, "HW_REF_CPU_CYCLES"}},
      {ProfileEvent::HW_CACHE_L1D_LOAD, {3, 0x0, "HW_CACHE_L1D_LOAD"}},
      {ProfileEvent::HW_CACHE_L1D_LOAD_MISSES, {3, 0x10000, "HW_CACHE_L1D_LOAD_MISSES"}},
      {ProfileEvent::HW_CACHE_L1D_STORE, {3, 0x100, "HW_CACHE_L1D_STORE"}},
      {ProfileEvent::HW_CACHE_L1D_STORE_MISSES, {3, 0x10100, "HW_CACHE_L1D_STORE_MISSES"}},
      {ProfileEvent::HW_CACHE_L1I_LOAD, {3, 0x1, "HW_CACHE_L1I_LOAD"}},
      {ProfileEvent::HW_CACHE_L1I_LOAD_MISSES, {3, 0x10001, "HW_CACHE_L1I_LOAD_MISSES"}},
      {ProfileEvent::HW_CACHE_L1I_STORE, {3, 0x101, "HW_CACHE_L1I_STORE"}},
      {ProfileEvent::HW_CACHE_L1I_STORE_MISSES, {3, 0x10101, "HW_CACHE_L1I_STORE_MISSES"}},
      {ProfileEvent::HW_CACHE_LL_LOAD, {3, 0x2, "HW_CACHE_LL_LOAD"}},
      {ProfileEvent::HW_CACHE_LL_LOAD_MISSES, {3, 0x10002, "HW_CACHE_LL_LOAD_MISSES"}},
      {ProfileEvent::HW_CACHE_LL_STORE, {3, 0x102, "HW_CACHE_LL_STORE"}},
      {ProfileEvent::HW_CACHE_LL_STORE_MISSES, {3, 0x10102, "HW_CACHE_LL_STORE_MISSES"}},
      {ProfileEvent::SW_PAGE_FAULTS, {1, 2, "SW_PAGE_FAULTS"}},
      {ProfileEvent::SW_CONTEXT_SWITCHES, {1, 3, "SW_CONTEXT_SWITCHES"}},
      {ProfileEvent::SW_PAGE_FAULTS_MIN, {1, 5, "SW_PAGE_FAULTS_MIN"}},
      {ProfileEvent::SW_PAGE_FAULTS_MAJ, {1, 6, "SW_PAGE_FAULTS_MAJ"}},
      {ProfileEvent::SKYLAKE_SCALAR_DOUBLE, {4, 0x5301c7, "SKYLAKE_SCALAR_DOUBLE"}},
      {ProfileEvent::SKYLAKE_SCALAR_SINGLE, {4, 0x5302c7, "SKYLAKE_SCALAR_SINGLE"}},
      {ProfileEvent::SKYLAKE_128B_PACKED_DOUBLE, {4, 0x5304c7, "SKYLAKE_128B_PACKED_DOUBLE"}},
      {ProfileEvent::SKYLAKE_128B_PACKED_SINGLE, {4, 0x5308c7, "SKYLAKE_128B_PACKED_SINGLE"}},
      {ProfileEvent::SKYLAKE_256B_PACKED_DOUBLE, {4, 0x5310c7, "SKYLAKE_256B_PACKED_DOUBLE"}},
      {ProfileEvent::SKYLAKE_256B_PACKED_SINGLE, {4, 0x5320c7, "SKYLAKE_256B_PACKED_SINGLE"}},
      {ProfileEvent::SKYLAKE_512B_PACKED_DOUBLE, {4, 0x5340c7, "SKYLAKE_512B_PACKED_DOUBLE"}},
      {ProfileEvent::SKYLAKE_512B_PACKED_SINGLE, {4, 0x5380c7, "SKYLAKE_512B_PACKED_SINGLE"}},
  };
  return *table;
}

int perfEventOpen(perf_event_attr* attr, int pid, int cpu, int groupFd) {
  return static_cast<int>(::syscall(SYS_perf_event_open, attr, pid, cpu, groupFd, 0UL));
}

struct ProfileEventRegistry {
  std::mutex mutex; // guards groups and events
  // Events enabled together; each group's first event leads it.
  std::vector<std::vector<ProfileEvent>> groups;
  std::map<ProfileEvent, PerfEvent> events;
};

// Never destroyed: a thread still sampling at exit must find it. The kernel
// closes the counters with the process.
ProfileEventRegistry& profileRegistry() {
  static auto* r = new ProfileEventRegistry();
  return *r;
}

// Opens, registers and enables one event under the leader `groupFd`; the
// caller holds the registry mutex. Returns the new counter or null.
PerfEvent* enableOneLocked(ProfileEventRegistry& r, ProfileEvent event, int groupFd) {
  const PerfEventDesc* desc = findDescriptor(event);
  if (desc == nullptr) {
    return nullptr;
  }
  PerfEvent counter(*desc, 0, groupFd, 0, -1);
  if (!counter.ready()) {
    DOVU_LOGD("the kernel refused counter {}", desc->name);
    return nullptr;
  }
  auto [it, inserted] = r.events.emplace(event, std::move(counter));
  if (!inserted) {
    return nullptr;
  }
  if (!it->second.enable()) {
    r.events.erase(it);
    return nullptr;
  }
  return &it->second;
}

} // namespace

const PerfEventDesc* findDescriptor(ProfileEvent event) noexcept {
  const auto& table = catalogue();
  auto it = table.find(event);
  return it == table.end() ? nullptr : &it->second;
}

const char* getProfileEventName(ProfileEvent event) noexcept {
  const PerfEventDesc* desc = findDescriptor(event);
  return desc != nullptr ? desc->name : "<UNKNOWN>";
}

PerfEvent::PerfEvent(const PerfEventDesc& desc, std::uint64_t samplingRate, int groupFd, int pid, int cpu)
    : desc_(desc), attr_(std::make_unique<perf_event_attr>()), samplingRate_(samplingRate), sampleType_(kSampleType) {
  std::memset(attr_.get(), 0, sizeof(perf_event_attr));
  attr_->type = desc.type;
  attr_->size = kAttrSize;
  attr_->config = desc.config;
  attr_->sample_freq = samplingRate;
  attr_->sample_type = samplingRate != 0 ? kSampleType : 0;
  attr_->read_format = 0;
  attr_->disabled = 1;
  attr_->inherit = 1;
  attr_->exclude_kernel = 1;
  attr_->exclude_hv = 1;
  attr_->freq = 1;

  fd_ = perfEventOpen(attr_.get(), pid, cpu, groupFd);
  if (fd_ == -1) {
    return;
  }
  if (samplingRate != 0) {
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) {
      return;
    }
    std::size_t size = static_cast<std::size_t>(pageSize) * (kDataPages + 1);
    // Writable so that clear() can move the reader's tail.
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED) {
      return;
    }
    mapping_ = {size, address};
  }
  ready_ = reset();
}

PerfEvent::~PerfEvent() {
  release();
}

PerfEvent::PerfEvent(PerfEvent&& other) noexcept : desc_(other.desc_) {
  takeFrom(other);
}

PerfEvent& PerfEvent::operator=(PerfEvent&& other) noexcept {
  if (this != &other) {
    release();
    desc_ = other.desc_;
    takeFrom(other);
  }
  return *this;
}

void PerfEvent::move(PerfEvent&& other) noexcept {
  if (this != &other) {
    release();
    takeFrom(other);
  }
}

void PerfEvent::takeFrom(PerfEvent& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  attr_ = std::move(other.attr_);
  samplingRate_ = std::exchange(other.samplingRate_, 0);
  sampleType_ = std::exchange(other.sampleType_, 0);
  mapping_ = std::exchange(other.mapping_, Mapping{});
  ready_ = std::exchange(other.ready_, false);
}

void PerfEvent::release() noexcept {
  closeEvent();
  if (mapping_.address != nullptr) {
    ::munmap(mapping_.address, mapping_.size);
    mapping_ = {};
  }
  attr_.reset();
}

bool PerfEvent::openEvent(int groupFd, int pid, int cpu) noexcept {
  if (attr_ == nullptr) {
    return false;
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = perfEventOpen(attr_.get(), pid, cpu, groupFd);
  return fd_ >= 0;
}

bool PerfEvent::reset() noexcept {
  return fd_ >= 0 && ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0) == 0;
}

bool PerfEvent::enable() noexcept {
  return fd_ >= 0 && ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0) == 0;
}

bool PerfEvent::disable() noexcept {
  return fd_ >= 0 && ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0) == 0;
}

std::uint64_t PerfEvent::count() noexcept {
  std::uint64_t value = 0;
  if (fd_ < 0 || ::read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
    return 0;
  }
  return value;
}

void PerfEvent::clear() noexcept {
  if (mapping_.address == nullptr) {
    return;
  }
  auto* page = static_cast<perf_event_mmap_page*>(mapping_.address);
  std::uint64_t head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
  __atomic_store_n(&page->data_tail, head, __ATOMIC_RELEASE);
}

void PerfEvent::closeEvent() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

std::uint64_t PerfEvent::readFormat() const noexcept {
  return attr_ != nullptr ? attr_->read_format : 0;
}

bool enableProfileEvent(ProfileEvent event) {
  ProfileEventRegistry& r = profileRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.events.count(event) != 0) {
    return true;
  }
  if (enableOneLocked(r, event, -1) == nullptr) {
    return false;
  }
  r.groups.push_back({event});
  return true;
}

bool enableProfileEventGroup(std::span<const ProfileEvent> events) {
  ProfileEventRegistry& r = profileRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<ProfileEvent> opened;
  int leader = -1;
  bool ok = true;
  for (ProfileEvent event : events) {
    if (r.events.count(event) != 0) {
      continue;
    }
    PerfEvent* counter = enableOneLocked(r, event, leader);
    if (counter == nullptr) {
      ok = false;
      continue;
    }
    opened.push_back(event);
    if (leader == -1) {
      leader = counter->fd();
    }
  }
  if (!ok) {
    for (ProfileEvent event : opened) {
      r.events.erase(event);
    }
    return false;
  }
  r.groups.push_back(std::move(opened));
  return true;
}

std::uint64_t getProfileEventValue(ProfileEvent event) {
  ProfileEventRegistry& r = profileRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.events.find(event);
  return it == r.events.end() ? 0 : it->second.count();
}

void disableProfileEvents() {
  ProfileEventRegistry& r = profileRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const auto& group : r.groups) {
    if (group.empty()) {
      continue;
    }
    auto it = r.events.find(group.front());
    if (it != r.events.end()) {
      it->second.disable();
    }
  }
  r.groups.clear();
  r.events.clear();
}

bool traceProfileEvent(ProfileEvent event) {
  if (!enableProfileEvent(event)) {
    return false;
  }
  detail::addPendingProfileEvent(event);
  return true;
}

bool traceProfileEventGroup(std::span<const ProfileEvent> events) {
  if (!enableProfileEventGroup(events)) {
    return false;
  }
  for (ProfileEvent event : events) {
    detail::addPendingProfileEvent(event);
  }
  return true;
}

namespace detail {

ProfileEventProcessor::ProfileEventProcessor(ThreadLocalSessionDataLocked& owner)
    : owner_(owner),
      rateCounter_([this](std::uint64_t t, std::size_t i, double rate) { record(t, i, rate); }) {}

void ProfileEventProcessor::startSession(const SessionConfig& config, const std::string& threadName) {
  events_ = config.profileEvents;
  rateCounter_.lastValues.reserve(events_.size());
  counterNames_.resize(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i) {
    counterNames_[i] = threadName + "_" + getProfileEventName(events_[i]);
  }
}

void ProfileEventProcessor::emitSnapshot(std::uint64_t timestampNs) {
  if (events_.empty()) {
    return;
  }
  std::vector<long> values;
  values.reserve(events_.size());
  for (ProfileEvent event : events_) {
    values.push_back(static_cast<long>(getProfileEventValue(event)));
  }
  rateCounter_.pushValues(timestampNs, std::move(values));
}

void ProfileEventProcessor::stopSession() {
  for (std::size_t i = 0; i < rateCounter_.lastValues.size(); ++i) {
    rateCounter_.callback(rateCounter_.lastTimestampNs, i, 0.0);
  }
  rateCounter_.lastValues.clear();
  if (!events_.empty()) {
    disableProfileEvents();
    events_.clear();
  }
}

void ProfileEventProcessor::record(std::uint64_t timestampNs, std::size_t index, double rate) {
  const std::string& name = counterNames_.at(index);
  if (owner_.config.tracingEnabled) {
    CountingAction action{name.c_str(), timestampNs, CountingAction::kDouble, {}};
    action.value.asDouble = rate;
    owner_.log.counters.push_back(action);
  }
  if (owner_.config.systraceEnabled) {
    systrace::systraceWriteAndroidCounter(name.c_str(), rate);
  }
}

} // namespace detail
} // namespace kelbo::analyzer
