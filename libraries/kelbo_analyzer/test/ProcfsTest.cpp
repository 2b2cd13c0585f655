// Statistics readers: their parsers on kernel text, agreement with python and
// ps reading the same files, and the device readers over a fixture tree.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/stats/detail/Procfs.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>
#include <testing/sdk/Command.h>

namespace kelbo::analyzer {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string python(const std::string& script, const std::string& arg = "") {
  auto result = vesk::testing::runCommand(std::string("'") + VESK_TEST_PYTHON + "' -c '" + script + "' " + arg);
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

TEST(ProcfsParsers, ProcessTimesAreCountedAfterTheLastParenthesis) {
  struct Case {
    std::string stat;
    std::optional<detail::ProcessTimes> expected;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
  const Case cases[] = {
      {"42 (worker)" + tail, detail::ProcessTimes{11, 12, 13, 14}},
      {"42 (a b c)" + tail, detail::ProcessTimes{11, 12, 13, 14}},
      {"42 (x) 1 2 3 (y))" + tail, detail::ProcessTimes{11, 12, 13, 14}},
      {"42 ()))" + tail, detail::ProcessTimes{11, 12, 13, 14}},
      {"42 (" + std::string("\n)") + tail, detail::ProcessTimes{11, 12, 13, 14}},
      {"42 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13", std::nullopt}, // cut short
      {"42 worker S 1 2 3 4 5 6 7 8 9 10 11 12 13 14", std::nullopt},
      {"42 (w) S 1 2 3 4 5 6 7 8 9 10 x 12 13 14", std::nullopt},
      {"42 (w) S 1 2 3 4 5 6 7 8 9 10 -1 12 13 14", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto times = detail::parseProcessTimes(c.stat);
    ASSERT_EQ(times.has_value(), c.expected.has_value()) << c.stat;
    if (times) {
      EXPECT_EQ(times->utime, c.expected->utime) << c.stat;
      EXPECT_EQ(times->stime, c.expected->stime);
      EXPECT_EQ(times->cutime, c.expected->cutime);
      EXPECT_EQ(times->cstime, c.expected->cstime);
    }
  }
}

TEST(ProcfsParsers, StatmBecomesBytesExceptSharedAndDirty) {
  auto stats = detail::parseStatm("1000 200 50 10 0 300 0\n", 4096);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->size, 4'096'000);
  EXPECT_EQ(stats->resident, 819'200);
  EXPECT_EQ(stats->shared, 50);
  EXPECT_EQ(stats->text, 40'960);
  EXPECT_EQ(stats->lib, 0);
  EXPECT_EQ(stats->data, 1'228'800);
  EXPECT_EQ(stats->dirty, 0);
  EXPECT_FALSE(detail::parseStatm("1000 200 50 10 0 300", 4096));
  EXPECT_FALSE(detail::parseStatm("1000 200 50 10 0 300 x", 4096));
  EXPECT_FALSE(detail::parseStatm("", 4096));
  // Beyond 64 bits of bytes: held at the largest value, never wrapped.
  auto huge = detail::parseStatm("9223372036854775807 1 1 1 1 1 1", 4096);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size, INT64_MAX);
}

TEST(ProcfsParsers, CpuLinesOfProcStat) {
  const std::string text =
      "cpu  10 1 5 80 4 0 0 0 7 7\n"
      "cpu0 5 0 2 40 3 0 0 0 0 0\n"
      "cpu1 5 1 3 40 1 0 0 0 0 0\n"
      "cpu2 1 2 3\n"
      "intr 1 2 3 4 5 6 7 8 9 10 11 12\n"
      "ctxt 99\n";
  EXPECT_EQ(detail::countCpuLines(text), 3);
  auto sample = detail::parseCpuSample(text, 3);
  ASSERT_EQ(sample.size(), 3u); // cpu2 lacks counters; intr is no CPU line
  EXPECT_EQ(sample[0].name, "cpu");
  EXPECT_EQ(sample[0].total, 100u); // guest counters not added
  EXPECT_EQ(sample[0].idle, 84u);
  EXPECT_EQ(sample[2].name, "cpu1");
  EXPECT_EQ(sample[2].total, 50u);
  EXPECT_EQ(detail::parseCpuSample(text, 0).size(), 1u);
  EXPECT_EQ(detail::countCpuLines(""), 1);
  EXPECT_EQ(detail::countCpuLines("cpu 1 2\ncpu7 1\ncpufoo 3\n"), 8);
  // An offline CPU leaves a gap: the "intr" line is still no CPU.
  auto gap = detail::parseCpuSample("cpu 1 1 1 1 1 1 1 1 0 0\ncpu1 1 1 1 1 1 1 1 1 0 0\nintr 1 2 3 4 5 6 7 8 9 10\n", 2);
  ASSERT_EQ(gap.size(), 2u);
  EXPECT_EQ(gap[1].name, "cpu1");
}

TEST(ProcfsParsers, CpuUsageBetweenTwoSamples) {
  using E = detail::RawCpuEntry;
  std::vector<E> before = {{"cpu", 1000, 800}, {"cpu0", 500, 500}, {"cpu1", 500, 300}};
  std::vector<E> after = {{"cpu", 1400, 900}, {"cpu0", 600, 500}, {"cpu1", 800, 400}, {"cpu2", 10, 0}};
  auto usage = detail::cpuUsageBetween(before, after);
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_DOUBLE_EQ(usage[0].busy, 75.0);
  EXPECT_DOUBLE_EQ(usage[0].idle, 25.0);
  EXPECT_DOUBLE_EQ(usage[1].busy, 100.0);
  EXPECT_NEAR(usage[2].busy, 100.0 * 2 / 3, 1e-9);
  EXPECT_EQ(usage[3].name, "cpu2"); // no partner: idle
  EXPECT_DOUBLE_EQ(usage[3].busy, 0.0);
  EXPECT_DOUBLE_EQ(usage[3].idle, 100.0);
  // No time in between: busy 0, idle 100.
  for (const CpuUsage& u : detail::cpuUsageBetween(after, after)) {
    EXPECT_DOUBLE_EQ(u.busy, 0.0);
    EXPECT_DOUBLE_EQ(u.idle, 100.0);
  }
  // Counters that step back never give a load outside 0..100.
  auto back = detail::cpuUsageBetween({{"cpu", 1000, 500}, {"cpu0", 100, 90}}, {{"cpu", 900, 400}, {"cpu0", 200, 50}});
  EXPECT_DOUBLE_EQ(back[0].busy, 0.0);
  EXPECT_DOUBLE_EQ(back[1].busy, 100.0);
}

TEST(ProcfsParsers, NumbersInDeviceFiles) {
  EXPECT_EQ(detail::parseTwoUnsigned("12 34\n"), (std::pair<std::uint64_t, std::uint64_t>(12, 34)));
  EXPECT_FALSE(detail::parseTwoUnsigned("12\n"));
  EXPECT_FALSE(detail::parseTwoUnsigned("-1 5\n"));
  EXPECT_EQ(detail::parseUnsigned("18446744073709551615"), 18446744073709551615ULL);
  EXPECT_FALSE(detail::parseUnsigned("18446744073709551616"));
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"42\n", 42},   {"-5", -5},          {"0x1f", 31},       {"017", 15},        {"  7  ", 7},
      {"", {}},       {"abc", {}},         {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"2147483648", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::parseCInt(c.text), c.value) << c.text;
  }
}

TEST(Procfs, TaskFoldersAndStatFiles) {
  struct Case {
    TaskSpec task;
    const char* folder;
  };
  const Case cases[] = {
      {TaskSpecCurrentProcess{}, "/proc/self"},
      {TaskSpecCurrentThread{}, "/proc/thread-self"},
      {TaskSpecProcess{12}, "/proc/12"},
      {TaskSpecThread{12, 34}, "/proc/12/task/34"},
      {TaskSpecThreadOfCurrentProcess{34}, "/proc/self/task/34"},
      {TaskSpecThread{UINT64_MAX, UINT64_MAX}, "/proc/18446744073709551615/task/18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getProcPidFolder(c.task), c.folder);
  }
  EXPECT_EQ(ProcPidStatReader<StatFile>::getFilename(TaskSpecCurrentThread{}), "/proc/thread-self/stat");
}

TEST(Procfs, StoppedChildWithAWickedNameReadsAsPythonReadsIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) b (c) 1 2", 0, 0, 0);
    // Some CPU time so that utime is not 0.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    volatile unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until) {
      spin = spin + 1;
    }
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  std::string path = ProcPidStatReader<StatFile>::getFilename(TaskSpecProcess{static_cast<std::uint64_t>(child)});
  StatFile file(path);
  ASSERT_TRUE(file.isOpen());
  auto text = file.read();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("(a) b (c) 1 2)"), std::string::npos);
  auto times = detail::parseProcessTimes(*text);
  ASSERT_TRUE(times);
  std::string expected = python(
      "import sys\n"
      "f = open(sys.argv[1]).read().rsplit(\")\", 1)[1].split()\n"
      "print(f[11], f[12], f[13], f[14])\n",
      path);
  std::ostringstream ours;
  ours << times->utime << ' ' << times->stime << ' ' << times->cutime << ' ' << times->cstime << '\n';
  EXPECT_EQ(ours.str(), expected);
  EXPECT_GT(times->utime + times->stime, 0u);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST(Procfs, CpuLinesAgreeWithPython) {
  // One snapshot of /proc/stat, read by both.
  testing::TempDir dir;
  std::string path = dir.file("stat");
  std::string text = readFile("/proc/stat");
  std::ofstream(path) << text;
  auto sample = detail::parseCpuSample(text, detail::countCpuLines(text));
  std::ostringstream ours;
  for (const auto& e : sample) {
    ours << e.name << ' ' << e.total << ' ' << e.idle << '\n';
  }
  std::string theirs = python(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    f = line.split()\n"
      "    if not f[0].startswith(\"cpu\"):\n"
      "        break\n"
      "    v = [int(x) for x in f[1:11]]\n"
      "    print(f[0], sum(v[:8]), v[3] + v[4])\n",
      path);
  EXPECT_EQ(ours.str(), theirs);
  // The live reader names the same lines.
  std::vector<CpuUsage> usage = getCpuStats();
  ASSERT_EQ(usage.size(), sample.size());
  for (std::size_t i = 0; i < usage.size(); ++i) {
    EXPECT_EQ(usage[i].name, sample[i].name);
    EXPECT_GE(usage[i].busy, 0.0);
    EXPECT_LE(usage[i].busy, 100.0);
    EXPECT_DOUBLE_EQ(usage[i].busy + usage[i].idle, 100.0);
  }
}

TEST(Procfs, MemoryAgreesWithPsAndPython) {
  // Grow the resident set first so that small changes between the reads weigh little.
  std::vector<char> ballast(64 << 20, 1);
  MemoryStats ours = getMemoryStats();
  std::string pid = std::to_string(::getpid());
  auto ps = vesk::testing::runCommand("ps -o rss=,vsz= -p " + pid);
  ASSERT_EQ(ps.status, 0) << ps.output;
  long rssKiB = 0;
  long vszKiB = 0;
  ASSERT_EQ(std::sscanf(ps.output.c_str(), "%ld %ld", &rssKiB, &vszKiB), 2) << ps.output;
  EXPECT_NEAR(static_cast<double>(ours.resident) / 1024, static_cast<double>(rssKiB), 0.02 * rssKiB);
  EXPECT_NEAR(static_cast<double>(ours.size) / 1024, static_cast<double>(vszKiB), 0.02 * vszKiB);
  std::string theirs = python(
      "import os, sys\n"
      "f = open(\"/proc/%s/statm\" % sys.argv[1]).read().split()\n"
      "print(int(f[1]) * os.sysconf(\"SC_PAGE_SIZE\"), int(f[0]) * os.sysconf(\"SC_PAGE_SIZE\"))\n",
      pid);
  long long pyResident = 0;
  long long pySize = 0;
  ASSERT_EQ(std::sscanf(theirs.c_str(), "%lld %lld", &pyResident, &pySize), 2);
  EXPECT_NEAR(static_cast<double>(ours.resident), static_cast<double>(pyResident), 0.02 * pyResident);
  EXPECT_NEAR(static_cast<double>(ours.size), static_cast<double>(pySize), 0.02 * pySize);
  EXPECT_GT(ours.resident, 64 << 20);
  EXPECT_EQ(ballast[12345], 1);
}

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST(Procfs, BusyThreadShowsAsTheProcessCpuShare) {
  (void)getCurrentProcessCpuUsage();
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    volatile unsigned long spin = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      spin = spin + 1;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  (void)getCurrentProcessCpuUsage();
  double cpu0 = processCpuSeconds();
  double wall0 = wallSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ProcessCpuUsage usage = getCurrentProcessCpuUsage();
  double share = (processCpuSeconds() - cpu0) / (wallSeconds() - wall0) * 100.0;
  stop = true;
  spinner.join();
  // One spinning thread is about one CPU, however busy the machine is: the
  // kernel's own clock of this process says how much it really got.
  EXPECT_GT(share, 20.0) << "the spinner barely ran";
  EXPECT_NEAR(usage.first + usage.second, share, 20.0);
}

TEST(Procfs, OnlineCpuMaskMatchesTheKernelList) {
  std::vector<bool> mask = getEnabledCpuMask();
  std::string list = readFile("/sys/devices/system/cpu/online");
  std::string theirs = python(
      "import sys\n"
      "s = set()\n"
      "for part in open(\"/sys/devices/system/cpu/online\").read().strip().split(\",\"):\n"
      "    a, _, b = part.partition(\"-\")\n"
      "    s.update(range(int(a), int(b or a) + 1))\n"
      "print(\" \".join(str(i) for i in sorted(s)))\n");
  std::string ours;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) {
      ours += (ours.empty() ? "" : " ") + std::to_string(i);
    }
  }
  EXPECT_EQ(ours + "\n", theirs) << list;
}

// A tree laid out like the device files of a phone-class machine.
class DeviceTree : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& content) {
    fs::path p = fs::path(root_) / relative.substr(1);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  testing::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(DeviceTree, MissingFilesReportNothingAvailable) {
  DeviceStatsReader reader(root_);
  EXPECT_EQ(reader.getGpuUsage(), 0.0);
  EXPECT_EQ(reader.getGpuUsage(), 0.0);
  EXPECT_EQ(reader.getProcessGpuStat().first, 0u);
  EXPECT_EQ(reader.getCurrentProcessGpuUsage(), 0.0);
  EXPECT_EQ(reader.getCurrentProcessGpuUsage(), 0.0);
  EXPECT_TRUE(reader.getTempStats().empty());
  BatteryStats battery = reader.getBatteryStats();
  EXPECT_FALSE(battery.charging);
  EXPECT_EQ(battery.voltage, 0);
  EXPECT_EQ(battery.current, 0);
}

TEST_F(DeviceTree, ThisMachineHasNoneOfTheDeviceFiles) {
  // No GPU driver, thermal zones or battery here: zeros and empty results.
  EXPECT_EQ(getGpuUsage(), 0.0);
  EXPECT_EQ(getProcessGpuStat().first, 0u);
  EXPECT_EQ(getCurrentProcessGpuUsage(), 0.0);
  if (!fs::exists("/sys/class/thermal/thermal_zone5/temp") && !fs::exists("/sys/class/thermal/thermal_zone7/temp") &&
      !fs::exists("/sys/class/thermal/thermal_zone10/temp") && !fs::exists("/sys/class/thermal/thermal_zone12/temp")) {
    EXPECT_TRUE(getTempStats().empty());
  }
  if (!fs::exists("/sys/class/power_supply/battery")) {
    BatteryStats battery = getBatteryStats();
    EXPECT_FALSE(battery.charging);
    EXPECT_EQ(battery.voltage, 0);
  }
}

TEST_F(DeviceTree, TemperaturesOfZonesPresentInOrder) {
  put("/sys/class/thermal/thermal_zone7/temp", "45000\n");
  put("/sys/class/thermal/thermal_zone12/temp", "garbage\n");
  put("/sys/class/thermal/thermal_zone5/temp", "-1500\n");
  DeviceStatsReader reader(root_);
  EXPECT_EQ(reader.getTempStats(), (std::vector<float>{-1500.0f, 45000.0f, 0.0f}));
  put("/sys/class/thermal/thermal_zone7/temp", "46000\n");
  EXPECT_EQ(reader.getTempStats(), (std::vector<float>{-1500.0f, 46000.0f, 0.0f}));
}

TEST_F(DeviceTree, OnlyZoneSevenGivesOneEntry) {
  put("/sys/class/thermal/thermal_zone7/temp", "38000\n");
  DeviceStatsReader reader(root_);
  EXPECT_EQ(reader.getTempStats(), std::vector<float>{38000.0f});
}

TEST_F(DeviceTree, BatteryFigures) {
  struct Case {
    const char* chargeDone;
    bool charging;
  };
  const Case cases[] = {{"0\n", true}, {"1\n", false}, {"", false}, {"\n", false}, {"0x0", true}};
  for (const Case& c : cases) {
    put("/sys/class/power_supply/battery/charge_done", c.chargeDone);
    put("/sys/class/power_supply/battery/voltage_now", "4200000\n");
    put("/sys/class/power_supply/battery/current_now", "-350000\n");
    DeviceStatsReader reader(root_);
    BatteryStats battery = reader.getBatteryStats();
    EXPECT_EQ(battery.charging, c.charging) << "\"" << c.chargeDone << "\"";
    EXPECT_EQ(battery.voltage, 4'200'000);
    EXPECT_EQ(battery.current, -350'000);
  }
}

TEST_F(DeviceTree, GpuBusyPercentBetweenReadings) {
  put("/sys/class/kgsl/kgsl-3d0/gpubusy_accum", "100 1000\n");
  DeviceStatsReader reader(root_);
  EXPECT_EQ(reader.getGpuUsage(), 0.0);
  put("/sys/class/kgsl/kgsl-3d0/gpubusy_accum", "400 2000\n");
  EXPECT_DOUBLE_EQ(reader.getGpuUsage(), 30.0);
  EXPECT_DOUBLE_EQ(reader.getGpuUsage(), 0.0); // no time passed for the GPU
  put("/sys/class/kgsl/kgsl-3d0/gpubusy_accum", "nonsense\n");
  EXPECT_DOUBLE_EQ(reader.getGpuUsage(), 20.0); // read as (0, 0)
}

TEST_F(DeviceTree, ProcessGpuTimeSumsOurOwnThreadsOnly) {
  int ownTid = static_cast<int>(::syscall(SYS_gettid));
  const std::string dir = "/sys/devices/virtual/kgsl/kgsl/thread/";
  put(dir + std::to_string(ownTid) + "/active_time", "700\n");
  put(dir + "1/active_time", "100000\n"); // init's thread, not ours
  put(dir + "0/active_time", "5\n");
  put(dir + "notanumber/active_time", "5\n");
  std::atomic<bool> stop{false};
  std::atomic<int> otherTid{0};
  std::thread other([&] {
    otherTid = static_cast<int>(::syscall(SYS_gettid));
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (otherTid == 0) {
    std::this_thread::yield();
  }
  put(dir + std::to_string(otherTid.load()) + "/active_time", "300\n");

  DeviceStatsReader reader(root_);
  ProcessGpuStat first = reader.getProcessGpuStat();
  EXPECT_EQ(first.first, 1000u);
  EXPECT_EQ(reader.getCurrentProcessGpuUsage(), 0.0);
  put(dir + std::to_string(ownTid) + "/active_time", "900\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double usage = reader.getCurrentProcessGpuUsage();
  EXPECT_GT(usage, 0.0);
  // A file that cannot be read counts 0 and is tried again later.
  put(dir + std::to_string(otherTid.load()) + "/active_time", "bad\n");
  EXPECT_EQ(reader.getProcessGpuStat().first, 900u);
  put(dir + std::to_string(otherTid.load()) + "/active_time", "50\n");
  EXPECT_EQ(reader.getProcessGpuStat().first, 950u);
  stop = true;
  other.join();
}

TEST_F(DeviceTree, ReadersAreSafeFromManyThreads) {
  put("/sys/class/thermal/thermal_zone7/temp", "38000\n");
  put("/sys/class/kgsl/kgsl-3d0/gpubusy_accum", "1 2\n");
  DeviceStatsReader reader(root_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&reader] {
      for (int i = 0; i < 200; ++i) {
        (void)reader.getTempStats();
        (void)reader.getGpuUsage();
        (void)reader.getCurrentProcessGpuUsage();
        (void)reader.getProcessGpuStat();
        (void)reader.getBatteryStats();
        (void)getCpuStats();
        (void)getCurrentProcessCpuUsage();
        (void)getMemoryStats();
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(reader.getTempStats(), std::vector<float>{38000.0f});
}

} // namespace
} // namespace kelbo::analyzer
