// Readers of the kernel's statistics files: CPU load, process CPU time and
// memory, GPU busy time, temperatures and battery. Files are kept open and
// read from the start on every call; readers that compare two readings keep
// the previous one, so their first call returns 0.
//   auto cpus = kelbo::analyzer::getCpuStats();      // "cpu", "cpu0", ...
//   auto mem = kelbo::analyzer::getMemoryStats();    // resident bytes in mem.resident
// Missing files (no GPU driver, thermal zone or battery) give zeros or empty
// results, never an error. Every reader may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kelbo::analyzer {

struct CpuUsage {
  std::string name; // "cpu" for all CPUs together, then "cpu0", "cpu1", ...
  double busy = 0;  // percent since the previous reading
  double idle = 0;
};

// The process's statm figures: size, resident, text, lib and data in bytes,
// shared and dirty in pages as the kernel gives them.
struct MemoryStats {
  std::int64_t size = 0;
  std::int64_t resident = 0;
  std::int64_t shared = 0;
  std::int64_t text = 0;
  std::int64_t lib = 0;
  std::int64_t data = 0;
  std::int64_t dirty = 0;
};

struct BatteryStats {
  bool charging = false;
  std::int32_t voltage = 0; // as the kernel gives it
  std::int32_t current = 0;
};

// User and system time, each in percent of one CPU.
using ProcessCpuUsage = std::pair<double, double>;
// Summed GPU active time of the process's threads (driver unit) and the
// steady-clock time of the reading in nanoseconds.
using ProcessGpuStat = std::pair<std::uint64_t, std::int64_t>;

struct TaskSpecCurrentProcess {};
struct TaskSpecCurrentThread {};
struct TaskSpecProcess {
  std::uint64_t pid;
};
struct TaskSpecThread {
  std::uint64_t pid;
  std::uint64_t tid;
};
struct TaskSpecThreadOfCurrentProcess {
  std::uint64_t tid;
};
using TaskSpec = std::variant<TaskSpecCurrentProcess, TaskSpecCurrentThread, TaskSpecProcess, TaskSpecThread,
                              TaskSpecThreadOfCurrentProcess>;

// The task's folder under /proc, e.g. "/proc/12/task/34".
std::string getProcPidFolder(const TaskSpec& task);

// One statistics file, open read-only for its whole life.
class StatFile {
 public:
  explicit StatFile(const std::string& path);
  ~StatFile();
  StatFile(const StatFile&) = delete;
  StatFile& operator=(const StatFile&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  // The file's current content from its start (at most 4 MiB); nothing when
  // it is not open or cannot be read.
  std::optional<std::string> read() const;

 private:
  int fd_;
};

template <class File>
struct ProcPidStatReader {
  // The task's stat file: its folder followed by "/stat".
  static std::string getFilename(const TaskSpec& task) { return getProcPidFolder(task) + "/stat"; }
};

// Entry i is true when CPU i is online; empty when the list cannot be read.
std::vector<bool> getEnabledCpuMask();
// One entry per CPU line of /proc/stat, busy and idle since the previous call.
std::vector<CpuUsage> getCpuStats();
// The process's CPU use since the previous call; 100 is one CPU fully busy.
ProcessCpuUsage getCurrentProcessCpuUsage();
// The process's memory figures; all 0 when they cannot be read.
MemoryStats getMemoryStats();
// GPU busy percent since the previous call.
double getGpuUsage();
ProcessGpuStat getProcessGpuStat();
// The process's GPU active percent since the previous call.
double getCurrentProcessGpuUsage();
// One value per thermal-zone file that is present (as the kernel gives it).
std::vector<float> getTempStats();
BatteryStats getBatteryStats();

// The device readers over a tree of files rooted at `root` ("" for the
// machine's own): GPU, thermal and battery files are looked up below it; the
// process's own threads are always those of /proc/self/task. The free
// functions above use one reader with the empty root.
class DeviceStatsReader {
 public:
  explicit DeviceStatsReader(std::string root);
  ~DeviceStatsReader();
  DeviceStatsReader(const DeviceStatsReader&) = delete;
  DeviceStatsReader& operator=(const DeviceStatsReader&) = delete;

  double getGpuUsage();
  ProcessGpuStat getProcessGpuStat();
  double getCurrentProcessGpuUsage();
  std::vector<float> getTempStats();
  BatteryStats getBatteryStats();

 private:
  struct GpuFiles;
  struct TempFiles;
  struct BatteryFiles;

  ProcessGpuStat processGpuStatLocked();
  GpuFiles& gpuFilesLocked();

  const std::string root_;
  std::mutex gpuMutex_; // guards gpu_, lastGpuBusy_, lastProcessGpu_
  std::unique_ptr<GpuFiles> gpu_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lastGpuBusy_;
  std::optional<ProcessGpuStat> lastProcessGpu_;
  std::mutex tempMutex_; // guards temp_
  std::unique_ptr<TempFiles> temp_;
  std::mutex batteryMutex_; // guards battery_
  std::unique_ptr<BatteryFiles> battery_;
};

namespace detail {

// One CPU line of /proc/stat as ticks.
struct RawCpuEntry {
  std::string name;
  std::uint64_t total = 0; // user + nice + system + idle + iowait + irq + softirq + steal
  std::uint64_t idle = 0;  // idle + iowait
};

// The number of CPUs /proc/stat names: the largest N of a "cpuN" word plus
// one, at least 1.
int countCpuLines(std::string_view procStat);
// The leading CPU lines of /proc/stat, at most `count` + 1 of them; a line
// without all ten counters is skipped.
std::vector<RawCpuEntry> parseCpuSample(std::string_view procStat, int count);
// Busy and idle percent of each entry of `now` against the entry at the same
// position of `before`.
std::vector<CpuUsage> cpuUsageBetween(const std::vector<RawCpuEntry>& before, const std::vector<RawCpuEntry>& now);

// utime, stime, cutime and cstime of a stat file, counted after the last ")"
// so that a command name holding spaces or ")" does not shift them.
struct ProcessTimes {
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t cutime = 0;
  std::uint64_t cstime = 0;
};
std::optional<ProcessTimes> parseProcessTimes(std::string_view stat);

// The seven numbers of a statm file, the byte figures multiplied by `pageSize`.
std::optional<MemoryStats> parseStatm(std::string_view statm, std::int64_t pageSize);

// Two unsigned numbers ("busy total").
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseTwoUnsigned(std::string_view text);
// One unsigned number.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);
// One int with C base detection ("0x1f", "017", "-5"); nothing when the text
// holds no number or it does not fit.
std::optional<std::int32_t> parseCInt(std::string_view text);

} // namespace detail
} // namespace kelbo::analyzer
