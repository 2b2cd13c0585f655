// The machine's CPU and cache layout, and a cheap per-thread choice of a
// stripe derived from it.
//
// Data structures striped by CPU ask AccessSpreader for the stripe of the
// CPU the calling thread runs on; threads sharing caches get the same stripe.
//
//   size_t stripe = zelko::AccessSpreader<>::current(numStripes);
//   counters[stripe].fetch_add(1);
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {

struct CacheLocality {
  // Number of CPUs described (one more than the largest CPU number).
  std::size_t numCpus;
  // For each cache level (0 nearest the core), how many caches exist.
  std::vector<std::size_t> cachesPerLevel;
  // Position of each CPU in an order where CPUs sharing caches are adjacent.
  std::vector<std::size_t> localityIndexOfCpu;
  // For each CPU and level, the CPU representing the cache it uses there.
  std::vector<std::vector<std::size_t>> cacheClassesOfCpu;

  // The process-wide description, built on first use; never fails.
  template <template <typename> class Atom = std::atomic>
  static const CacheLocality& system();

  // /proc/cpuinfo, else sysfs, else uniform(sysconf CPUs).
  static CacheLocality readSystemLocalityInfo();
  // Throw std::runtime_error when the source cannot be used.
  static CacheLocality readFromProcCpuinfo();
  static CacheLocality readFromProcCpuinfoLines(const std::vector<std::string>& lines);
  static CacheLocality readFromSysfsTree(std::string_view root);
  static CacheLocality readFromSysfs() { return readFromSysfsTree("/"); }
  // One level with one cache shared by all CPUs.
  static CacheLocality uniform(std::size_t numCpus);

  explicit CacheLocality(std::vector<std::vector<std::size_t>> cacheClassesOfCpu);
  CacheLocality() = default;
};

template <>
const CacheLocality& CacheLocality::system<std::atomic>();

using Getcpu_func = int (*)(unsigned* cpu, unsigned* node, void* unused);

struct Getcpu {
  // The vDSO's getcpu, or null when the process has no such symbol.
  static Getcpu_func resolveVdsoFunc();
};

struct SequentialThreadId {
  // The calling thread's id, numbered 1, 2, ... in order of first use.
  static unsigned get() {
    auto rv = currentId;
    if (rv == 0) {
      rv = currentId = ++prevId;
    }
    return rv;
  }

 private:
  static std::atomic<unsigned> prevId;
  static thread_local unsigned currentId;
};

struct HashingThreadId {
  static unsigned get();
};

template <typename ThreadId>
struct FallbackGetcpu {
  // Stands in for getcpu by numbering threads.
  static int getcpu(unsigned* cpu, unsigned* node, void* /* unused */) {
    auto id = ThreadId::get();
    if (cpu != nullptr) {
      *cpu = id;
    }
    if (node != nullptr) {
      *node = id;
    }
    return 0;
  }
};

namespace detail {

class AccessSpreaderBase {
 protected:
  static constexpr std::size_t kMaxCpus = 256;
  using CompactStripe = std::uint8_t;

  struct GlobalState {
    // Row w: the stripe of CPU c (column, modulo 256) among w stripes.
    std::array<std::array<std::atomic<CompactStripe>, kMaxCpus>, kMaxCpus + 1> table;
    std::atomic<Getcpu_func> getcpu{nullptr};
  };

  static bool initialize(
      GlobalState& out, Getcpu_func (*pickGetcpuFunc)(), const CacheLocality& (*system)());

 public:
  static int degenerateGetcpu(unsigned* cpu, unsigned* node, void*);
};

} // namespace detail

template <template <typename> class Atom = std::atomic>
struct AccessSpreader : private detail::AccessSpreaderBase {
  static constexpr std::size_t kMaxCpus = detail::AccessSpreaderBase::kMaxCpus;

  // The stripe of the calling thread's CPU among min(numStripes, 256).
  static std::size_t current(std::size_t numStripes) {
    auto& s = state();
    auto f = s.getcpu.load(std::memory_order_acquire);
    if (__builtin_expect(f == nullptr, 0)) {
      initialize(s);
      f = s.getcpu.load(std::memory_order_acquire);
    }
    unsigned cpu = 0;
    f(&cpu, nullptr, nullptr);
    return s.table[std::min(kMaxCpus, numStripes)][cpu % kMaxCpus].load(
        std::memory_order_relaxed);
  }

  // Same, reading the CPU number once per 32 lookups.
  static std::size_t currentWithCachedCpu(std::size_t numStripes) {
    auto& s = state();
    auto f = s.getcpu.load(std::memory_order_acquire);
    if (__builtin_expect(f == nullptr, 0)) {
      initialize(s);
      f = s.getcpu.load(std::memory_order_acquire);
    }
    auto& cache = cpuCache;
    if (cache.usesLeft-- == 0) {
      unsigned cpu = 0;
      f(&cpu, nullptr, nullptr);
      cache.cpu = cpu % kMaxCpus;
      cache.usesLeft = 31;
    }
    return s.table[std::min(kMaxCpus, numStripes)][cache.cpu].load(std::memory_order_relaxed);
  }

  static Getcpu_func pickGetcpuFunc() {
    auto f = Getcpu::resolveVdsoFunc();
    return f != nullptr ? f : &FallbackGetcpu<SequentialThreadId>::getcpu;
  }

  static bool initialize(GlobalState& s) {
    return detail::AccessSpreaderBase::initialize(s, &pickGetcpuFunc, &CacheLocality::system<Atom>);
  }

  // The getcpu function the lookups use (null before initialisation).
  static Getcpu_func getcpuFunc() { return state().getcpu.load(std::memory_order_acquire); }

 private:
  struct CpuCache {
    unsigned cpu = 0;
    unsigned usesLeft = 0;
  };
  static inline thread_local CpuCache cpuCache;

  static GlobalState& state() {
    static GlobalState state;
    return state;
  }
};

// Maps the current CPU to the index of its last-level cache among the CPUs
// the process may run on.
class LLCAccessSpreader {
  struct PrivateTag {};

 public:
  explicit LLCAccessSpreader(PrivateTag);
  // Built on first call; throws if sysfs cannot be read.
  static LLCAccessSpreader& get();
  std::size_t current() const;
  std::size_t numStripes() const { return stripeCount_; }

 private:
  Getcpu_func getcpuFunc_;
  std::size_t stripeCount_ = 0;
  std::vector<std::size_t> stripeOfCpu_;
};

} // namespace zelko
