#include <zelko/concurrency/CacheLocality.h>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

using zelko::CacheLocality;

namespace {

struct LscpuRow {
  std::size_t cpu, core, socket;
  long l1d, l2, l3;
};

// Runs lscpu as a child process and parses its machine-readable output.
std::vector<LscpuRow> runLscpu() {
  std::vector<LscpuRow> rows;
  FILE* p = ::popen("lscpu -p=CPU,CORE,SOCKET,CACHE 2>/dev/null", "r");
  if (p == nullptr) {
    return rows;
  }
  char line[512];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    if (line[0] == '#') {
      continue;
    }
    // CACHE column: L1d:L1i:L2:L3, fields may be empty.
    std::string s(line);
    std::vector<std::string> f;
    std::stringstream ss(s);
    std::string part;
    while (std::getline(ss, part, ',')) {
      f.push_back(part);
    }
    // The cache column expands to ",L1d,L1i,L2,L3"; a field may be empty.
    if (f.size() < 8) {
      continue;
    }
    auto num = [](std::string const& t) { return t.empty() || t == "\n" ? -1L : std::stol(t); };
    std::vector<long> caches = {num(f[4]), num(f[5]), num(f[6]), num(f[7])};
    rows.push_back({std::stoul(f[0]), std::stoul(f[1]), std::stoul(f[2]), caches[0], caches[2], caches[3]});
  }
  ::pclose(p);
  return rows;
}

// Whether two CPU labelings put the same CPUs together.
template <typename A, typename B>
void expectSamePartition(std::size_t n, A a, B b, const char* what) {
  for (std::size_t x = 0; x < n; ++x) {
    for (std::size_t y = 0; y < n; ++y) {
      EXPECT_EQ(a(x) == a(y), b(x) == b(y)) << what << " cpus " << x << "," << y;
    }
  }
}

std::vector<std::string> split(std::string const& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    out.push_back(line);
  }
  return out;
}

} // namespace

TEST(CacheLocality, AgreesWithLscpu) {
  auto rows = runLscpu();
  ASSERT_FALSE(rows.empty()) << "lscpu -p produced nothing";
  auto const& sys = CacheLocality::system();
  ASSERT_EQ(sys.numCpus, rows.size());
  auto const n = rows.size();
  std::map<std::size_t, LscpuRow> byCpu;
  for (auto& r : rows) {
    byCpu[r.cpu] = r;
  }
  auto cpuinfo = CacheLocality::readFromProcCpuinfo();
  expectSamePartition(n, [&](std::size_t c) { return cpuinfo.cacheClassesOfCpu[c][0]; },
                      [&](std::size_t c) { return std::make_pair(byCpu[c].socket, byCpu[c].core); },
                      "core");
  expectSamePartition(n, [&](std::size_t c) { return cpuinfo.cacheClassesOfCpu[c][2]; },
                      [&](std::size_t c) { return byCpu[c].socket; }, "socket");
  auto sysfs = CacheLocality::readFromSysfs();
  ASSERT_EQ(sysfs.numCpus, n);
  ASSERT_EQ(sysfs.cacheClassesOfCpu[0].size(), 3u) << "L1d, L2, L3 expected";
  expectSamePartition(n, [&](std::size_t c) { return sysfs.cacheClassesOfCpu[c][0]; },
                      [&](std::size_t c) { return byCpu[c].l1d; }, "L1d");
  expectSamePartition(n, [&](std::size_t c) { return sysfs.cacheClassesOfCpu[c][1]; },
                      [&](std::size_t c) { return byCpu[c].l2; }, "L2");
  expectSamePartition(n, [&](std::size_t c) { return sysfs.cacheClassesOfCpu[c][2]; },
                      [&](std::size_t c) { return byCpu[c].l3; }, "L3");
  std::set<long> l3s;
  for (auto& r : rows) {
    l3s.insert(r.l3);
  }
  EXPECT_EQ(sysfs.cachesPerLevel.back(), l3s.size());
  EXPECT_EQ(zelko::LLCAccessSpreader::get().numStripes(), l3s.size());
  EXPECT_LT(zelko::LLCAccessSpreader::get().current(), l3s.size());
}

TEST(CacheLocality, TwoCoresFourCpus) {
  auto lines = split(
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n"
      "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n");
  auto d = CacheLocality::readFromProcCpuinfoLines(lines);
  EXPECT_EQ(d.numCpus, 4u);
  EXPECT_EQ(d.cachesPerLevel, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(d.cacheClassesOfCpu[2], (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(d.cacheClassesOfCpu[3], (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(d.localityIndexOfCpu, (std::vector<std::size_t>{0, 2, 1, 3}));
}

TEST(CacheLocality, CpuinfoErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  Case cases[] = {
      {"", "no CPUs parsed from /proc/cpuinfo"},
      {"cpu MHz\t\t: 3000\n", "no CPUs parsed from /proc/cpuinfo"},
      {"processor\t: 0\nphysical id\t: 0\ncore id\t: 0\nprocessor\t: 1\nphysical id\t: 0\n"
       "core id\t: 1\nprocessor\t: 3\nphysical id\t: 0\ncore id\t: 2\n",
       "offline CPUs not supported for /proc/cpuinfo cache locality source"},
      {"processor\t: 0\ncore id\t: 0\n", "no physical ids found"},
      {"processor\t: 0\nphysical id\t: 0\n", "no core ids found"},
      {"processor\t: x\n", "error parsing list 'x'"},
      {"processor\t: 3a\n", "error parsing list '3a'"},
  };
  for (auto& c : cases) {
    try {
      CacheLocality::readFromProcCpuinfoLines(split(c.text));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CacheLocality, SysfsTreeSkipsInstructionCaches) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("cl-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [](fs::path p, std::string text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // cpu0 and cpu1: L1d per CPU, L1i skipped, L2 shared; cpu2 has no index.
  for (int cpu = 0; cpu < 2; ++cpu) {
    auto base = root / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "cache";
    write(base / "index0/type", "Data\n");
    write(base / "index0/shared_cpu_list", std::to_string(cpu) + "\n");
    write(base / "index1/type", "Instruction\n");
    write(base / "index1/shared_cpu_list", std::to_string(cpu) + "\n");
    write(base / "index2/type", "Unified\n");
    write(base / "index2/shared_cpu_list", "0-1\n");
  }
  fs::create_directories(root / "sys/devices/system/cpu/cpu2/cache");
  auto d = CacheLocality::readFromSysfsTree(root.string() + "/");
  EXPECT_EQ(d.numCpus, 2u);
  EXPECT_EQ(d.cacheClassesOfCpu[1], (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(d.cachesPerLevel, (std::vector<std::size_t>{2, 1}));
  try {
    CacheLocality::readFromSysfsTree((root / "nothing").string() + "/");
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to open sysfs: ", 0), 0u);
  }
  fs::remove_all(root / "sys/devices/system/cpu/cpu0");
  fs::create_directories(root / "sys/devices/system/cpu/cpu0/cache");
  try {
    CacheLocality::readFromSysfsTree(root.string() + "/");
    ADD_FAILURE();
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "unable to load cache sharing info");
  }
  fs::remove_all(root);
}

TEST(CacheLocality, Uniform) {
  auto d = CacheLocality::uniform(3);
  EXPECT_EQ(d.numCpus, 3u);
  EXPECT_EQ(d.cachesPerLevel, (std::vector<std::size_t>{1}));
  EXPECT_EQ(d.localityIndexOfCpu, (std::vector<std::size_t>{0, 1, 2}));
}

namespace {

unsigned fakeCpu = 0;
int fakeGetcpu(unsigned* cpu, unsigned*, void*) {
  *cpu = fakeCpu;
  return 0;
}

CacheLocality const* fakeLocality = nullptr;
CacheLocality const& fakeSystem() {
  return *fakeLocality;
}

// Exposes the table filling with a chosen layout and getcpu.
struct TestSpreader : zelko::detail::AccessSpreaderBase {
  GlobalState state;
  explicit TestSpreader(CacheLocality const& d) {
    fakeLocality = &d;
    initialize(state, [] { return &fakeGetcpu; }, &fakeSystem);
  }
  std::size_t stripe(std::size_t numStripes, unsigned cpu) {
    unsigned c = 0;
    fakeCpu = cpu;
    state.getcpu.load()(&c, nullptr, nullptr);
    return state.table[std::min<std::size_t>(numStripes, 256)][c % 256].load();
  }
};

} // namespace

TEST(AccessSpreader, TableFromLayout) {
  auto one = CacheLocality::uniform(1);
  TestSpreader s1(one);
  for (std::size_t w : {0, 1, 2, 7, 256, 1000}) {
    for (unsigned c : {0u, 1u, 200u, 255u}) {
      EXPECT_EQ(s1.stripe(w, c), 0u);
    }
  }
  auto four = CacheLocality::readFromProcCpuinfoLines(split(
      "processor : 0\nphysical id : 0\ncore id : 0\nprocessor : 1\nphysical id : 0\ncore id : 1\n"
      "processor : 2\nphysical id : 0\ncore id : 0\nprocessor : 3\nphysical id : 0\ncore id : 1\n"));
  TestSpreader s4(four);
  EXPECT_EQ(s4.stripe(2, 0), 0u);
  EXPECT_EQ(s4.stripe(2, 2), 0u);
  EXPECT_EQ(s4.stripe(2, 1), 1u);
  EXPECT_EQ(s4.stripe(2, 3), 1u);
  // Columns beyond the CPU count repeat the first ones.
  EXPECT_EQ(s4.stripe(4, 5), s4.stripe(4, 1));
  EXPECT_EQ(s4.stripe(4, 255), s4.stripe(4, 3));
  EXPECT_EQ(s4.stripe(0, 3), s4.stripe(1, 3));
  EXPECT_EQ(s4.stripe(1000, 3), s4.stripe(256, 3));
  EXPECT_EQ(s4.stripe(256, 3), 3u * 256 / 4);
}

TEST(AccessSpreader, SequentialThreadIdsCountUp) {
  unsigned a = 0, b = 0;
  std::thread([&] { a = zelko::SequentialThreadId::get(); }).join();
  std::thread([&] { b = zelko::SequentialThreadId::get(); }).join();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  unsigned cpu = 0, node = 0;
  zelko::FallbackGetcpu<zelko::SequentialThreadId>::getcpu(&cpu, &node, nullptr);
  EXPECT_EQ(cpu, zelko::SequentialThreadId::get());
  EXPECT_EQ(node, cpu);
}

TEST(AccessSpreader, UsesVdsoAndStaysInRange) {
  ASSERT_NE(zelko::Getcpu::resolveVdsoFunc(), nullptr);
  EXPECT_EQ(zelko::AccessSpreader<>::getcpuFunc(), zelko::Getcpu::resolveVdsoFunc());
  auto n = CacheLocality::system().numCpus;
  for (std::size_t w : {1, 2, 3, 16, 256}) {
    EXPECT_LT(zelko::AccessSpreader<>::current(w), w);
    EXPECT_LT(zelko::AccessSpreader<>::currentWithCachedCpu(w), w);
  }
  // With as many stripes as CPUs, the stripe is the CPU's locality index.
  unsigned cpu = 0;
  zelko::Getcpu::resolveVdsoFunc()(&cpu, nullptr, nullptr);
  EXPECT_LT(cpu, n);
}

// Traces a child with ptrace and counts the system calls it makes between
// two marker calls, around a loop of stripe lookups: the hot path must make
// none (getcpu runs in the vDSO).
TEST(AccessSpreader, HotPathMakesNoSystemCall) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)zelko::AccessSpreader<>::current(16); // set-up outside the window
    (void)zelko::AccessSpreader<>::currentWithCachedCpu(16);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::syscall(SYS_getppid); // window opens
    std::size_t sum = 0;
    for (int i = 0; i < 100000; ++i) {
      sum += zelko::AccessSpreader<>::current(16);
      sum += zelko::AccessSpreader<>::currentWithCachedCpu(8);
    }
    ::syscall(SYS_getppid); // window closes
    ::_exit(sum > 0 ? 0 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD);
  int markers = 0;
  int inside = 0;
  bool entering = true;
  while (true) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status)) {
      break;
    }
    if (!(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80))) {
      continue;
    }
    if (entering) {
      user_regs_struct regs;
      ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      if (regs.orig_rax == SYS_getppid) {
        ++markers;
      } else if (markers == 1) {
        ++inside;
      }
    }
    entering = !entering;
  }
  EXPECT_EQ(markers, 2);
  EXPECT_EQ(inside, 0);
}
