#include <zelko/concurrency/CacheLocality.h>

#include <zelko/hash/IntegerHash.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <glog/logging.h>

#include <zelko/detail/ThreadId.h>

namespace zelko {

namespace {

// The leading decimal number of a list such as "0-3,8" or "12\n".
std::size_t parseFirstNumber(std::string_view text) {
  std::string copy(text);
  const char* begin = copy.c_str();
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(begin, &end, 10);
  if (end == begin || errno != 0 || !(*end == '\0' || *end == '\n' || *end == ',' || *end == '-')) {
    throw std::runtime_error(fmt::format("error parsing list '{}'", text));
  }
  return v;
}

// A directory handle closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Up to 64 bytes of a small sysfs file; empty when it is missing or unreadable.
std::string readSmallFile(int dirfd, const std::string& path) {
  int fd;
  do {
    fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::string();
    }
    throw std::runtime_error(
        fmt::format("unexpected error while opening {}: {}", path, std::strerror(errno)));
  }
  Fd guard(fd);
  char buf[64];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return std::string();
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace

CacheLocality::CacheLocality(std::vector<std::vector<std::size_t>> classes) {
  numCpus = classes.size();
  for (std::size_t cpu = 0; cpu < numCpus; ++cpu) {
    for (std::size_t level = 0; level < classes[cpu].size(); ++level) {
      if (classes[cpu][level] == cpu) {
        if (level >= cachesPerLevel.size()) {
          cachesPerLevel.resize(level + 1, 0);
        }
        ++cachesPerLevel[level];
      }
    }
  }
  std::vector<std::size_t> order(numCpus);
  for (std::size_t i = 0; i < numCpus; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto const& ca = classes[a];
    auto const& cb = classes[b];
    if (ca.size() != cb.size()) {
      return ca.size() < cb.size();
    }
    // Outermost level first: CPUs that share the far caches stay together.
    for (std::size_t i = ca.size(); i > 0; --i) {
      if (ca[i - 1] != cb[i - 1]) {
        return ca[i - 1] < cb[i - 1];
      }
    }
    return a < b;
  });
  localityIndexOfCpu.resize(numCpus);
  for (std::size_t i = 0; i < numCpus; ++i) {
    localityIndexOfCpu[order[i]] = i;
  }
  cacheClassesOfCpu = std::move(classes);
}

CacheLocality CacheLocality::uniform(std::size_t n) {
  std::vector<std::vector<std::size_t>> classes(n, std::vector<std::size_t>{0});
  return CacheLocality(std::move(classes));
}

CacheLocality CacheLocality::readFromProcCpuinfo() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) {
    throw std::runtime_error("unable to open /proc/cpuinfo");
  }
  std::vector<std::string> lines;
  char buf[8192];
  while (in.good() && lines.size() < 20000) {
    in.getline(buf, sizeof(buf));
    std::size_t len = std::strlen(buf);
    if (len >= 5 && (buf[0] == 'p' || buf[0] == 'c')) {
      lines.emplace_back(buf, len);
    }
    if (in.fail() && !in.eof()) {
      // An over-long line: drop its rest and go on.
      in.clear();
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  return readFromProcCpuinfoLines(lines);
}

CacheLocality CacheLocality::readFromProcCpuinfoLines(const std::vector<std::string>& lines) {
  if (lines.empty()) {
    throw std::runtime_error("no CPUs parsed from /proc/cpuinfo");
  }
  std::size_t physicalId = 0;
  std::size_t coreId = 0;
  std::size_t physicalIdsSeen = 0;
  std::size_t coreIdsSeen = 0;
  std::size_t maxCpu = 0;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> records;
  // Bottom-up, so that each processor takes the ids printed after it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 >= line.size()) {
      continue;
    }
    std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string_view();
    if (line.substr(0, 11) == "physical id") {
      physicalId = parseFirstNumber(value);
      ++physicalIdsSeen;
    } else if (line.substr(0, 7) == "core id") {
      coreId = parseFirstNumber(value);
      ++coreIdsSeen;
    } else if (line.substr(0, 9) == "processor") {
      auto cpu = parseFirstNumber(value);
      maxCpu = std::max(maxCpu, cpu);
      records.emplace_back(physicalId, coreId, cpu);
    }
  }
  if (records.empty()) {
    throw std::runtime_error("no CPUs parsed from /proc/cpuinfo");
  }
  if (records.size() != maxCpu + 1) {
    throw std::runtime_error("offline CPUs not supported for /proc/cpuinfo cache locality source");
  }
  if (physicalIdsSeen == 0) {
    throw std::runtime_error("no physical ids found");
  }
  if (coreIdsSeen == 0) {
    throw std::runtime_error("no core ids found");
  }
  std::sort(records.begin(), records.end());
  std::vector<std::vector<std::size_t>> classes(records.size());
  std::size_t coreRep = std::get<2>(records[0]);
  std::size_t packageRep = coreRep;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto [phys, core, cpu] = records[i];
    if (i > 0) {
      auto [prevPhys, prevCore, prevCpu] = records[i - 1];
      (void)prevCpu;
      if (phys != prevPhys || core != prevCore) {
        coreRep = cpu;
      }
      if (phys != prevPhys) {
        packageRep = cpu;
      }
    }
    classes[cpu] = {coreRep, coreRep, packageRep};
  }
  return CacheLocality(std::move(classes));
}

CacheLocality CacheLocality::readFromSysfsTree(std::string_view root) {
  std::string base(root);
  base += "sys/devices/system/cpu";
  int cpuDir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cpuDir < 0) {
    throw std::runtime_error(fmt::format("unable to open sysfs: {}", std::strerror(errno)));
  }
  Fd cpuGuard(cpuDir);
  std::vector<std::vector<std::size_t>> classes;
  std::size_t levelsHint = 0;
  for (std::size_t cpu = 0;; ++cpu) {
    std::string cachePath = fmt::format("cpu{}/cache", cpu);
    int cacheDir = ::openat(cpuDir, cachePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cacheDir < 0) {
      if (errno == ENOENT) {
        break;
      }
      throw std::runtime_error(fmt::format(
          "unexpected error while opening {}: {}", base + "/" + cachePath, std::strerror(errno)));
    }
    Fd cacheGuard(cacheDir);
    std::vector<std::size_t> levels;
    levels.reserve(levelsHint);
    for (std::size_t index = 0;; ++index) {
      auto dir = fmt::format("index{}/", index);
      auto type = readSmallFile(cacheDir, dir + "type");
      if (type.empty()) {
        break;
      }
      if (type[0] == 'I') {
        continue;
      }
      auto shared = readSmallFile(cacheDir, dir + "shared_cpu_list");
      if (shared.empty()) {
        break;
      }
      levels.push_back(parseFirstNumber(shared));
    }
    if (levels.empty()) {
      break;
    }
    levelsHint = levels.size();
    classes.push_back(std::move(levels));
  }
  if (classes.empty()) {
    throw std::runtime_error("unable to load cache sharing info");
  }
  return CacheLocality(std::move(classes));
}

CacheLocality CacheLocality::readSystemLocalityInfo() {
  try {
    return readFromProcCpuinfo();
  } catch (...) {
  }
  try {
    return readFromSysfsTree("/");
  } catch (...) {
  }
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return uniform(n < 1 ? 32 : static_cast<std::size_t>(n));
}

template <>
const CacheLocality& CacheLocality::system<std::atomic>() {
  static std::atomic<const CacheLocality*> cache{nullptr};
  auto* p = cache.load(std::memory_order_acquire);
  if (p == nullptr) {
    auto* mine = new CacheLocality(readSystemLocalityInfo());
    if (cache.compare_exchange_strong(p, mine, std::memory_order_acq_rel)) {
      p = mine;
    } else {
      delete mine;
    }
  }
  return *p;
}

Getcpu_func Getcpu::resolveVdsoFunc() {
  void* h = ::dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (h == nullptr) {
    return nullptr;
  }
  auto func = reinterpret_cast<Getcpu_func>(::dlsym(h, "__vdso_getcpu"));
  if (func == nullptr) {
    ::dlclose(h);
  }
  return func;
}

std::atomic<unsigned> SequentialThreadId::prevId{0};
thread_local unsigned SequentialThreadId::currentId = 0;

unsigned HashingThreadId::get() {
  return hash::mix64to32(getCurrentThreadID());
}

namespace detail {

int AccessSpreaderBase::degenerateGetcpu(unsigned* cpu, unsigned* node, void*) {
  if (cpu != nullptr) {
    *cpu = 0;
  }
  if (node != nullptr) {
    *node = 0;
  }
  return 0;
}

bool AccessSpreaderBase::initialize(
    GlobalState& state, Getcpu_func (*pickGetcpuFunc)(), const CacheLocality& (*system)()) {
  auto const& locality = system();
  const std::size_t n = locality.numCpus;
  for (std::size_t width = 0; width <= kMaxCpus; ++width) {
    auto& row = state.table[width];
    const std::size_t numStripes = std::max(std::size_t(1), width);
    const std::size_t limit = std::min(n, kMaxCpus);
    for (std::size_t cpu = 0; cpu < limit; ++cpu) {
      auto index = locality.localityIndexOfCpu[cpu];
      row[cpu].store(static_cast<CompactStripe>((numStripes * index) / n), std::memory_order_relaxed);
    }
    // Repeat the first n columns to fill the row, doubling each time.
    for (std::size_t filled = limit; filled < kMaxCpus; filled *= 2) {
      for (std::size_t i = 0; i < filled && filled + i < kMaxCpus; ++i) {
        row[filled + i].store(row[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
      }
    }
  }
  state.getcpu.exchange(pickGetcpuFunc(), std::memory_order_acq_rel);
  return true;
}

// Fills the table before main so that the first lookups need no set-up.
struct AccessSpreaderStaticInit {
  static AccessSpreaderStaticInit instance;
  AccessSpreaderStaticInit() { (void)AccessSpreader<>::current(256); }
};
AccessSpreaderStaticInit AccessSpreaderStaticInit::instance;

} // namespace detail

LLCAccessSpreader::LLCAccessSpreader(PrivateTag) {
  getcpuFunc_ = Getcpu::resolveVdsoFunc();
  if (getcpuFunc_ == nullptr) {
    getcpuFunc_ = &FallbackGetcpu<SequentialThreadId>::getcpu;
  }
  auto locality = CacheLocality::readFromSysfsTree("/");
  stripeOfCpu_.assign(locality.numCpus, 0);
  cpu_set_t cpuset;
  CHECK(sched_getaffinity(0, sizeof(cpuset), &cpuset) == 0) << std::strerror(errno);
  std::vector<std::pair<std::size_t, std::size_t>> stripeOfCache;
  for (std::size_t cpu = 0; cpu < locality.numCpus && cpu < 1024; ++cpu) {
    if (!CPU_ISSET(cpu, &cpuset)) {
      continue;
    }
    auto llc = locality.cacheClassesOfCpu[cpu].back();
    auto it = std::find_if(stripeOfCache.begin(), stripeOfCache.end(),
                           [&](auto const& p) { return p.first == llc; });
    if (it == stripeOfCache.end()) {
      stripeOfCache.emplace_back(llc, stripeOfCache.size());
      it = stripeOfCache.end() - 1;
    }
    stripeOfCpu_[cpu] = it->second;
  }
  stripeCount_ = stripeOfCache.size();
}

LLCAccessSpreader& LLCAccessSpreader::get() {
  static LLCAccessSpreader instance(PrivateTag{});
  return instance;
}

std::size_t LLCAccessSpreader::current() const {
  struct Cache {
    std::uint64_t usesLeft = 0;
    std::uint64_t stripe = 0;
    bool initialised = false;
  };
  static thread_local Cache cache;
  if (!cache.initialised || cache.usesLeft == 0) {
    cache.usesLeft = 16;
    unsigned cpu = 0;
    getcpuFunc_(&cpu, nullptr, nullptr);
    cache.stripe = cpu < stripeOfCpu_.size() ? stripeOfCpu_[cpu] : 0;
    cache.initialised = true;
    return cache.stripe;
  }
  --cache.usesLeft;
  return cache.stripe;
}

} // namespace zelko
