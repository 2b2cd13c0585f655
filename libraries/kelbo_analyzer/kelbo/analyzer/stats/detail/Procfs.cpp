#include <libraries/kelbo_analyzer/kelbo/analyzer/stats/detail/Procfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include <libraries/kelbo_analyzer/kelbo/analyzer/Clock.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/CpuList.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("KelboAnalyzer:Procfs");

namespace kelbo::analyzer {
namespace detail {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Words of `text` separated by white space, one at a time.
class Words {
 public:
  explicit Words(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) {
      ++pos_;
    }
    if (pos_ == text_.size()) {
      return std::nullopt;
    }
    std::size_t start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_])) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A word made only of decimal digits that fits 64 bits.
std::optional<std::uint64_t> wordToUnsigned(std::string_view word) {
  if (word.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : word) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> wordToSigned(std::string_view word) {
  bool negative = !word.empty() && word.front() == '-';
  auto magnitude = wordToUnsigned(negative ? word.substr(1) : word);
  if (!magnitude || *magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

} // namespace

int countCpuLines(std::string_view procStat) {
  int largest = -1;
  Words words(procStat);
  while (auto word = words.next()) {
    if (word->size() <= 3 || !startsWith(*word, "cpu")) {
      continue;
    }
    // Only the digits right behind "cpu" count; a CPU number that does not
    // fit an int is no CPU this machine has.
    std::string_view digits = word->substr(3);
    std::size_t end = 0;
    while (end < digits.size() && isDigit(digits[end])) {
      ++end;
    }
    auto n = wordToUnsigned(digits.substr(0, end));
    if (n && *n < static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      largest = std::max(largest, static_cast<int>(*n));
    }
  }
  return std::max(largest + 1, 1);
}

std::vector<RawCpuEntry> parseCpuSample(std::string_view procStat, int count) {
  std::vector<RawCpuEntry> sample;
  long attempts = static_cast<long>(count) + 1;
  std::size_t pos = 0;
  while (attempts > 0 && pos < procStat.size()) {
    std::size_t eol = procStat.find('\n', pos);
    std::string_view line = procStat.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? procStat.size() : eol + 1;
    --attempts;

    Words words(line);
    auto name = words.next();
    if (!name || !startsWith(*name, "cpu")) {
      // The CPU lines lead the file; what follows ("intr", "ctxt", ...) is no CPU.
      break;
    }
    std::array<std::uint64_t, 10> ticks{};
    bool complete = true;
    for (auto& t : ticks) {
      auto word = words.next();
      auto value = word ? wordToUnsigned(*word) : std::nullopt;
      if (!value) {
        complete = false;
        break;
      }
      t = *value;
    }
    if (!complete) {
      continue;
    }
    // user nice system idle iowait irq softirq steal; the guest counters are
    // already part of user and nice.
    RawCpuEntry entry;
    entry.name = std::string(*name);
    for (int i = 0; i < 8; ++i) {
      entry.total += ticks[static_cast<std::size_t>(i)];
    }
    entry.idle = ticks[3] + ticks[4];
    sample.push_back(std::move(entry));
  }
  return sample;
}

std::vector<CpuUsage> cpuUsageBetween(const std::vector<RawCpuEntry>& before, const std::vector<RawCpuEntry>& now) {
  std::vector<CpuUsage> usage;
  usage.reserve(now.size());
  for (std::size_t i = 0; i < now.size(); ++i) {
    CpuUsage u{now[i].name, 0.0, 100.0};
    if (i < before.size()) {
      // Signed: a CPU that went offline and back may restart its counters,
      // and iowait may step back; neither may give a load outside 0..100.
      double dTotal = static_cast<double>(now[i].total) - static_cast<double>(before[i].total);
      double dIdle = static_cast<double>(now[i].idle) - static_cast<double>(before[i].idle);
      if (dTotal > 0) {
        u.busy = std::clamp((1.0 - dIdle / dTotal) * 100.0, 0.0, 100.0);
        u.idle = 100.0 - u.busy;
      }
    }
    usage.push_back(std::move(u));
  }
  return usage;
}

std::optional<ProcessTimes> parseProcessTimes(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  // After the command name: state (field 3) ... utime is field 14.
  Words words(stat.substr(close + 1));
  std::array<std::uint64_t, 4> values{};
  for (int field = 3; field <= 17; ++field) {
    auto word = words.next();
    if (!word) {
      return std::nullopt;
    }
    if (field >= 14) {
      auto value = wordToUnsigned(*word);
      if (!value) {
        return std::nullopt;
      }
      values[static_cast<std::size_t>(field - 14)] = *value;
    }
  }
  return ProcessTimes{values[0], values[1], values[2], values[3]};
}

std::optional<MemoryStats> parseStatm(std::string_view statm, std::int64_t pageSize) {
  std::array<std::int64_t, 7> v{};
  Words words(statm);
  for (auto& value : v) {
    auto word = words.next();
    auto parsed = word ? wordToSigned(*word) : std::nullopt;
    if (!parsed) {
      return std::nullopt;
    }
    value = *parsed;
  }
  auto bytes = [pageSize](std::int64_t pages) {
    std::int64_t out = 0;
    return __builtin_mul_overflow(pages, pageSize, &out) ? std::numeric_limits<std::int64_t>::max() : out;
  };
  return MemoryStats{bytes(v[0]), bytes(v[1]), v[2], bytes(v[3]), bytes(v[4]), bytes(v[5]), v[6]};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parseTwoUnsigned(std::string_view text) {
  Words words(text);
  auto a = words.next();
  auto b = words.next();
  auto first = a ? wordToUnsigned(*a) : std::nullopt;
  auto second = b ? wordToUnsigned(*b) : std::nullopt;
  if (!first || !second) {
    return std::nullopt;
  }
  return std::make_pair(*first, *second);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  Words words(text);
  auto word = words.next();
  return word ? wordToUnsigned(*word) : std::nullopt;
}

std::optional<std::int32_t> parseCInt(std::string_view text) {
  Words words(text);
  auto word = words.next();
  if (!word || word->size() > 64) {
    return std::nullopt;
  }
  std::string copy(*word);
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(copy.c_str(), &end, 0);
  if (end == copy.c_str() || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

} // namespace detail

namespace {

constexpr std::size_t kMaxStatFileSize = 4 << 20;

// The process-wide files and previous readings of the /proc readers. Never
// destroyed: a sampler thread may still read while the process exits.
struct SystemFiles {
  SystemFiles()
      : procStat("/proc/stat"),
        statm("/proc/self/statm"),
        selfStat(ProcPidStatReader<StatFile>::getFilename(TaskSpecCurrentProcess{})),
        pageSize(::sysconf(_SC_PAGESIZE)) {
    if (procStat.isOpen()) {
      if (auto text = procStat.read()) {
        cpuCount = detail::countCpuLines(*text);
      }
    }
  }

  StatFile procStat;
  StatFile statm;
  StatFile selfStat;
  const long pageSize;
  int cpuCount = 0;

  std::mutex cpuMutex; // guards the previous samples below
  std::optional<std::vector<detail::RawCpuEntry>> previousCpu;
  std::optional<std::pair<std::vector<detail::RawCpuEntry>, std::pair<double, double>>> previousProcess;
  std::mutex memoryMutex; // serialises statm reads
};

SystemFiles& systemFiles() {
  static auto* files = new SystemFiles();
  return *files;
}

std::vector<detail::RawCpuEntry> rawCpuSampleLocked(SystemFiles& files) {
  auto text = files.procStat.read();
  if (!text) {
    return {};
  }
  return detail::parseCpuSample(*text, files.cpuCount);
}

// User and system ticks of the process, (0, 0) when they cannot be read.
std::pair<double, double> processTicksLocked(SystemFiles& files) {
  auto text = files.selfStat.read();
  auto times = text ? detail::parseProcessTimes(*text) : std::nullopt;
  if (!times) {
    return {0.0, 0.0};
  }
  return {static_cast<double>(times->utime + times->cutime), static_cast<double>(times->stime + times->cstime)};
}

// Thread ids named by the entries of a directory.
std::set<int> listThreadIds(const std::string& path) {
  std::set<int> ids;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return ids;
  }
  while (dirent* entry = ::readdir(dir)) {
    auto id = detail::parseUnsigned(entry->d_name);
    if (id && *id != 0 && *id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      ids.insert(static_cast<int>(*id));
    }
  }
  ::closedir(dir);
  return ids;
}

} // namespace

StatFile::StatFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

StatFile::~StatFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::optional<std::string> StatFile::read() const {
  if (fd_ < 0) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    offset += n;
    if (content.size() >= kMaxStatFileSize) {
      break;
    }
  }
  return content;
}

std::string getProcPidFolder(const TaskSpec& task) {
  char folder[64];
  switch (task.index()) {
    case 0:
      return "/proc/self";
    case 1:
      return "/proc/thread-self";
    case 2:
      std::snprintf(folder, sizeof folder, "/proc/%llu",
                    static_cast<unsigned long long>(std::get<TaskSpecProcess>(task).pid));
      return folder;
    case 3: {
      const auto& t = std::get<TaskSpecThread>(task);
      std::snprintf(folder, sizeof folder, "/proc/%llu/task/%llu", static_cast<unsigned long long>(t.pid),
                    static_cast<unsigned long long>(t.tid));
      return folder;
    }
    case 4:
      std::snprintf(folder, sizeof folder, "/proc/self/task/%llu",
                    static_cast<unsigned long long>(std::get<TaskSpecThreadOfCurrentProcess>(task).tid));
      return folder;
    default:
      DOVU_FATAL("Unknown TaskSpec with index: {}", task.index());
  }
}

std::vector<bool> getEnabledCpuMask() {
  std::ifstream online("/sys/devices/system/cpu/online");
  if (!online.is_open()) {
    return {};
  }
  return detail::parseBitMaskFromRanges(online);
}

std::vector<CpuUsage> getCpuStats() {
  SystemFiles& files = systemFiles();
  std::lock_guard<std::mutex> lock(files.cpuMutex);
  if (!files.previousCpu) {
    files.previousCpu = rawCpuSampleLocked(files);
  }
  std::vector<detail::RawCpuEntry> now = rawCpuSampleLocked(files);
  std::vector<CpuUsage> usage = detail::cpuUsageBetween(*files.previousCpu, now);
  files.previousCpu = std::move(now);
  return usage;
}

ProcessCpuUsage getCurrentProcessCpuUsage() {
  SystemFiles& files = systemFiles();
  std::lock_guard<std::mutex> lock(files.cpuMutex);
  if (!files.previousProcess) {
    files.previousProcess.emplace(rawCpuSampleLocked(files), processTicksLocked(files));
  }
  std::vector<detail::RawCpuEntry> now = rawCpuSampleLocked(files);
  std::pair<double, double> ticks = processTicksLocked(files);
  if (now.empty()) {
    return {0.0, 0.0};
  }
  const auto& [before, beforeTicks] = *files.previousProcess;
  ProcessCpuUsage result{0.0, 0.0};
  if (!before.empty()) {
    double dTotal = static_cast<double>(now.front().total) - static_cast<double>(before.front().total);
    if (dTotal > 0) {
      double cpus = static_cast<double>(now.size() - 1);
      result.first = cpus * 100.0 * (ticks.first - beforeTicks.first) / dTotal;
      result.second = cpus * 100.0 * (ticks.second - beforeTicks.second) / dTotal;
    }
  }
  files.previousProcess.emplace(std::move(now), ticks);
  return result;
}

MemoryStats getMemoryStats() {
  SystemFiles& files = systemFiles();
  std::lock_guard<std::mutex> lock(files.memoryMutex);
  auto text = files.statm.read();
  auto stats = text ? detail::parseStatm(*text, files.pageSize) : std::nullopt;
  return stats.value_or(MemoryStats{});
}

// --- Device files ------------------------------------------------------------

namespace {

constexpr const char* kGpuBusyPath = "/sys/class/kgsl/kgsl-3d0/gpubusy_accum";
constexpr const char* kGpuThreadDir = "/sys/devices/virtual/kgsl/kgsl/thread";
constexpr std::array<const char*, 4> kTempPaths = {
    "/sys/class/thermal/thermal_zone5/temp", "/sys/class/thermal/thermal_zone7/temp",
    "/sys/class/thermal/thermal_zone10/temp", "/sys/class/thermal/thermal_zone12/temp"};
constexpr const char* kBatteryCurrentPath = "/sys/class/power_supply/battery/current_now";
constexpr const char* kBatteryVoltagePath = "/sys/class/power_supply/battery/voltage_now";
constexpr const char* kBatteryChargeDonePath = "/sys/class/power_supply/battery/charge_done";

} // namespace

struct DeviceStatsReader::GpuFiles {
  explicit GpuFiles(const std::string& root) : busy(root + kGpuBusyPath) {}
  StatFile busy;
  // Files of GPU threads that are also ours, opened on demand.
  std::unordered_map<int, std::unique_ptr<StatFile>> threadFiles;
};

struct DeviceStatsReader::TempFiles {
  std::vector<std::unique_ptr<StatFile>> zones; // only those that opened, in path order
};

struct DeviceStatsReader::BatteryFiles {
  explicit BatteryFiles(const std::string& root)
      : current(root + kBatteryCurrentPath),
        voltage(root + kBatteryVoltagePath),
        chargeDone(root + kBatteryChargeDonePath) {}
  StatFile current;
  StatFile voltage;
  StatFile chargeDone;
};

DeviceStatsReader::DeviceStatsReader(std::string root) : root_(std::move(root)) {}

DeviceStatsReader::~DeviceStatsReader() = default;

DeviceStatsReader::GpuFiles& DeviceStatsReader::gpuFilesLocked() {
  if (gpu_ == nullptr) {
    gpu_ = std::make_unique<GpuFiles>(root_);
    if (!gpu_->busy.isOpen()) {
      DOVU_LOGD("GPU statistics not available: no {}{}", root_, kGpuBusyPath);
    }
  }
  return *gpu_;
}

double DeviceStatsReader::getGpuUsage() {
  std::lock_guard<std::mutex> lock(gpuMutex_);
  auto text = gpuFilesLocked().busy.read();
  auto reading = text ? detail::parseTwoUnsigned(*text) : std::nullopt;
  std::pair<std::uint64_t, std::uint64_t> now = reading.value_or(std::make_pair(0ULL, 0ULL));
  if (!lastGpuBusy_) {
    lastGpuBusy_ = now;
    return 0.0;
  }
  double dBusy = static_cast<double>(now.first) - static_cast<double>(lastGpuBusy_->first);
  double dTotal = static_cast<double>(now.second) - static_cast<double>(lastGpuBusy_->second);
  lastGpuBusy_ = now;
  return dTotal != 0 ? dBusy * 100.0 / dTotal : 0.0;
}

ProcessGpuStat DeviceStatsReader::processGpuStatLocked() {
  GpuFiles& gpu = gpuFilesLocked();
  std::set<int> gpuThreads = listThreadIds(root_ + kGpuThreadDir);
  std::uint64_t sum = 0;
  if (!gpuThreads.empty()) {
    std::set<int> ours = listThreadIds("/proc/self/task");
    for (int tid : gpuThreads) {
      if (ours.count(tid) == 0) {
        continue;
      }
      auto it = gpu.threadFiles.find(tid);
      if (it == gpu.threadFiles.end()) {
        std::string path = root_ + kGpuThreadDir + "/" + std::to_string(tid) + "/active_time";
        it = gpu.threadFiles.emplace(tid, std::make_unique<StatFile>(path)).first;
      }
      auto text = it->second->read();
      auto value = text ? detail::parseUnsigned(*text) : std::nullopt;
      if (!value) {
        // Tried afresh on a later call.
        gpu.threadFiles.erase(it);
        continue;
      }
      sum += *value;
    }
  }
  return {sum, static_cast<std::int64_t>(getCurrentTimeNanoseconds())};
}

ProcessGpuStat DeviceStatsReader::getProcessGpuStat() {
  std::lock_guard<std::mutex> lock(gpuMutex_);
  return processGpuStatLocked();
}

double DeviceStatsReader::getCurrentProcessGpuUsage() {
  std::lock_guard<std::mutex> lock(gpuMutex_);
  ProcessGpuStat now = processGpuStatLocked();
  if (!lastProcessGpu_) {
    lastProcessGpu_ = now;
    return 0.0;
  }
  double dActive = static_cast<double>(now.first) - static_cast<double>(lastProcessGpu_->first);
  double dTime = static_cast<double>(now.second - lastProcessGpu_->second);
  lastProcessGpu_ = now;
  return dTime > 0 ? dActive * 100.0 / dTime : 0.0;
}

std::vector<float> DeviceStatsReader::getTempStats() {
  std::lock_guard<std::mutex> lock(tempMutex_);
  if (temp_ == nullptr) {
    temp_ = std::make_unique<TempFiles>();
    for (const char* path : kTempPaths) {
      auto file = std::make_unique<StatFile>(root_ + path);
      if (file->isOpen()) {
        temp_->zones.push_back(std::move(file));
      }
    }
    if (temp_->zones.empty()) {
      DOVU_LOGD("temperature statistics not available below \"{}\"", root_);
    }
  }
  std::vector<float> temps;
  temps.reserve(temp_->zones.size());
  for (const auto& zone : temp_->zones) {
    auto text = zone->read();
    auto value = text ? detail::parseCInt(*text) : std::nullopt;
    temps.push_back(static_cast<float>(value.value_or(0)));
  }
  return temps;
}

BatteryStats DeviceStatsReader::getBatteryStats() {
  std::lock_guard<std::mutex> lock(batteryMutex_);
  if (battery_ == nullptr) {
    battery_ = std::make_unique<BatteryFiles>(root_);
    if (!battery_->chargeDone.isOpen() && !battery_->voltage.isOpen() && !battery_->current.isOpen()) {
      DOVU_LOGD("battery statistics not available below \"{}\"", root_);
    }
  }
  auto readInt = [](const StatFile& file) -> std::int32_t {
    auto text = file.read();
    return text ? detail::parseCInt(*text).value_or(0) : 0;
  };
  BatteryStats stats;
  if (auto text = battery_->chargeDone.read()) {
    // Charging until the charger reports done: a file with text that reads 0.
    bool hasText = detail::parseCInt(*text).has_value() ||
                   text->find_first_not_of(" \t\n\r\v\f") != std::string::npos;
    stats.charging = hasText && detail::parseCInt(*text).value_or(0) == 0;
  }
  stats.voltage = readInt(battery_->voltage);
  stats.current = readInt(battery_->current);
  return stats;
}

namespace {
DeviceStatsReader& machineDevices() {
  static auto* reader = new DeviceStatsReader("");
  return *reader;
}
} // namespace

double getGpuUsage() {
  return machineDevices().getGpuUsage();
}

ProcessGpuStat getProcessGpuStat() {
  return machineDevices().getProcessGpuStat();
}

double getCurrentProcessGpuUsage() {
  return machineDevices().getCurrentProcessGpuUsage();
}

std::vector<float> getTempStats() {
  return machineDevices().getTempStats();
}

BatteryStats getBatteryStats() {
  return machineDevices().getBatteryStats();
}

} // namespace kelbo::analyzer
