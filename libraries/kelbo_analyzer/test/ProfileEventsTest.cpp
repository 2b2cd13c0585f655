// Performance counters: the catalogue, opening and grouping kernel counters,
// and the per-thread rates recorded at tracer boundaries. This machine offers
// software counters only; hardware ones are refused by the kernel.
#include <sys/mman.h>

#include <linux/perf_event.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <libraries/kelbo_analyzer/kelbo/analyzer/ProfileEvents.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Session.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/Tracer.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/ProfileEventProcessor.h>
#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/SessionData.h>
#include <libraries/kelbo_analyzer/test/TracingFixtures.h>

namespace kelbo::analyzer {
namespace {

class ProfileEventsTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    testing::SessionTest::SetUp();
    disableProfileEvents();
  }
  void TearDown() override {
    testing::SessionTest::TearDown();
    disableProfileEvents();
  }
  // A software counter the kernel here opens for an unprivileged thread.
  static bool softwareCountersWork() {
    PerfEvent probe(*findDescriptor(ProfileEvent::SW_CONTEXT_SWITCHES), 0, -1, 0, -1);
    return probe.ready();
  }
  static bool hardwareCountersWork() {
    PerfEvent probe(*findDescriptor(ProfileEvent::HW_CPU_CYCLES), 0, -1, 0, -1);
    return probe.ready();
  }
};

// Touches fresh pages so that page-fault counters move.
void touchPages(int pages) {
  for (int i = 0; i < pages; ++i) {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<volatile char*>(p)[0] = 1;
    ::munmap(p, 4096);
  }
}

TEST(ProfileEventCatalogue, DescribesEveryEventInKernelTerms) {
  struct Case {
    ProfileEvent event;
    std::uint32_t type;
    std::uint64_t config;
    const char* name;
  };
  const Case cases[] = {
      {ProfileEvent::HW_CPU_CYCLES, PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, "HW_CPU_CYCLES"},
      {ProfileEvent::HW_REF_CPU_CYCLES, PERF_TYPE_HARDWARE, PERF_COUNT_HW_REF_CPU_CYCLES, "HW_REF_CPU_CYCLES"},
      {ProfileEvent::HW_CACHE_L1D_LOAD, PERF_TYPE_HW_CACHE, 0x0, "HW_CACHE_L1D_LOAD"},
      {ProfileEvent::HW_CACHE_L1D_STORE_MISSES, PERF_TYPE_HW_CACHE,
       PERF_COUNT_HW_CACHE_L1D | (PERF_COUNT_HW_CACHE_OP_WRITE << 8) | (PERF_COUNT_HW_CACHE_RESULT_MISS << 16),
       "HW_CACHE_L1D_STORE_MISSES"},
      {ProfileEvent::HW_CACHE_LL_STORE_MISSES, PERF_TYPE_HW_CACHE, 0x10102, "HW_CACHE_LL_STORE_MISSES"},
      {ProfileEvent::SW_PAGE_FAULTS, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS, "SW_PAGE_FAULTS"},
      {ProfileEvent::SW_CONTEXT_SWITCHES, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES,
       "SW_CONTEXT_SWITCHES"},
      {ProfileEvent::SW_PAGE_FAULTS_MIN, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MIN, "SW_PAGE_FAULTS_MIN"},
      {ProfileEvent::SW_PAGE_FAULTS_MAJ, PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MAJ, "SW_PAGE_FAULTS_MAJ"},
      {ProfileEvent::SKYLAKE_SCALAR_DOUBLE, PERF_TYPE_RAW, 0x5301c7, "SKYLAKE_SCALAR_DOUBLE"},
      {ProfileEvent::SKYLAKE_512B_PACKED_SINGLE, PERF_TYPE_RAW, 0x5380c7, "SKYLAKE_512B_PACKED_SINGLE"},
  };
  for (const Case& c : cases) {
    const PerfEventDesc* desc = findDescriptor(c.event);
    ASSERT_NE(desc, nullptr) << c.name;
    EXPECT_EQ(desc->type, c.type) << c.name;
    EXPECT_EQ(desc->config, c.config) << c.name;
    EXPECT_STREQ(desc->name, c.name);
    EXPECT_STREQ(getProfileEventName(c.event), c.name);
  }
  for (std::uint32_t v = 0; v <= 33; ++v) {
    EXPECT_NE(findDescriptor(static_cast<ProfileEvent>(v)), nullptr) << v;
  }
  EXPECT_EQ(findDescriptor(static_cast<ProfileEvent>(34)), nullptr);
  EXPECT_STREQ(getProfileEventName(static_cast<ProfileEvent>(34)), "<UNKNOWN>");
  EXPECT_STREQ(getProfileEventName(static_cast<ProfileEvent>(0xFFFFFFFF)), "<UNKNOWN>");
}

TEST_F(ProfileEventsTest, CounterIsOpenedWithTheKernelAttributes) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  PerfEvent counter(*findDescriptor(ProfileEvent::SW_PAGE_FAULTS), 0, -1, 0, -1);
  ASSERT_TRUE(counter.ready());
  EXPECT_GE(counter.fd(), 0);
  EXPECT_EQ(counter.sampleType(), 0xb6u);
  EXPECT_EQ(counter.readFormat(), 0u);
  EXPECT_EQ(counter.map().address, nullptr);
  ASSERT_TRUE(counter.enable());
  touchPages(64);
  std::uint64_t counted = counter.count();
  EXPECT_GE(counted, 64u);
  ASSERT_TRUE(counter.disable());
  touchPages(16);
  EXPECT_EQ(counter.count(), counted);
  ASSERT_TRUE(counter.reset());
  EXPECT_EQ(counter.count(), 0u);
  counter.closeEvent();
  EXPECT_EQ(counter.fd(), -1);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(counter.enable());
  ASSERT_TRUE(counter.openEvent(-1, 0, -1));
  EXPECT_GE(counter.fd(), 0);
}

TEST_F(ProfileEventsTest, MovesTransferTheCounterAndEmptyTheSource) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  PerfEvent a(*findDescriptor(ProfileEvent::SW_PAGE_FAULTS), 0, -1, 0, -1);
  int fd = a.fd();
  PerfEvent b(std::move(a));
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(a.sampleType(), 0u);
  EXPECT_FALSE(a.openEvent(-1, 0, -1)); // no attributes left to open with
  EXPECT_STREQ(b.desc().name, "SW_PAGE_FAULTS");

  PerfEvent c(*findDescriptor(ProfileEvent::SW_CONTEXT_SWITCHES), 0, -1, 0, -1);
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_STREQ(c.desc().name, "SW_PAGE_FAULTS");

  PerfEvent d(*findDescriptor(ProfileEvent::SW_CONTEXT_SWITCHES), 0, -1, 0, -1);
  d.move(std::move(c));
  EXPECT_EQ(d.fd(), fd);
  EXPECT_STREQ(d.desc().name, "SW_CONTEXT_SWITCHES"); // move() keeps the target's description
  EXPECT_EQ(c.fd(), -1);
}

TEST_F(ProfileEventsTest, SamplingCounterMapsItsRingOrReportsNotReady) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  PerfEvent sampler(*findDescriptor(ProfileEvent::SW_PAGE_FAULTS), 1000, -1, 0, -1);
  if (!sampler.ready()) {
    // Kernels that refuse a ring for an inherited per-thread counter: no
    // mapping is recorded and clearing has nothing to touch.
    EXPECT_EQ(sampler.map().address, nullptr);
    sampler.clear();
    return;
  }
  ASSERT_NE(sampler.map().address, nullptr);
  EXPECT_EQ(sampler.map().size, 17u * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  ASSERT_TRUE(sampler.enable());
  touchPages(256);
  sampler.disable();
  auto* page = static_cast<perf_event_mmap_page*>(sampler.map().address);
  sampler.clear();
  EXPECT_EQ(page->data_tail, page->data_head);
  PerfEvent moved(std::move(sampler));
  EXPECT_EQ(sampler.map().address, nullptr);
  EXPECT_EQ(moved.map().address, static_cast<void*>(page));
}

TEST_F(ProfileEventsTest, EnablingTwiceKeepsOneCounter) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  EXPECT_EQ(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS), 0u);
  ASSERT_TRUE(enableProfileEvent(ProfileEvent::SW_PAGE_FAULTS));
  touchPages(32);
  std::uint64_t first = getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS);
  EXPECT_GE(first, 32u);
  ASSERT_TRUE(enableProfileEvent(ProfileEvent::SW_PAGE_FAULTS));
  // The same counter: still counting from the first enable, not reset.
  EXPECT_GE(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS), first);
  disableProfileEvents();
  EXPECT_EQ(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS), 0u);
}

TEST_F(ProfileEventsTest, RefusedEventsLeaveNothingOpen) {
  EXPECT_FALSE(enableProfileEvent(static_cast<ProfileEvent>(99)));
  EXPECT_FALSE(traceProfileEvent(static_cast<ProfileEvent>(99)));
  if (!hardwareCountersWork()) {
    EXPECT_FALSE(enableProfileEvent(ProfileEvent::HW_CPU_CYCLES));
    EXPECT_EQ(getProfileEventValue(ProfileEvent::HW_CPU_CYCLES), 0u);
  }
  // Nothing refused went onto the session's list.
  enableTracing(true, false, false);
  EXPECT_TRUE(getSessionConfig().profileEvents.empty());
}

TEST_F(ProfileEventsTest, FailedGroupClosesWhatItOpenedAndKeepsEarlierCounters) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  ASSERT_TRUE(enableProfileEvent(ProfileEvent::SW_PAGE_FAULTS));
  const ProfileEvent group[] = {ProfileEvent::SW_PAGE_FAULTS, ProfileEvent::SW_CONTEXT_SWITCHES,
                                static_cast<ProfileEvent>(99), ProfileEvent::SW_PAGE_FAULTS_MIN};
  EXPECT_FALSE(enableProfileEventGroup(group));
  touchPages(8);
  EXPECT_GT(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS), 0u);
  EXPECT_EQ(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS_MIN), 0u);
  // Opened again afresh afterwards: it had been closed.
  const ProfileEvent good[] = {ProfileEvent::SW_PAGE_FAULTS_MIN, ProfileEvent::SW_CONTEXT_SWITCHES};
  ASSERT_TRUE(enableProfileEventGroup(good));
  touchPages(8);
  EXPECT_GE(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS_MIN), 8u);
  // A group of one event already enabled succeeds.
  const ProfileEvent again[] = {ProfileEvent::SW_PAGE_FAULTS};
  EXPECT_TRUE(enableProfileEventGroup(again));
  EXPECT_TRUE(enableProfileEventGroup({}));
}

TEST(RateCounter, RatesAreStampedWithTheSpanStart) {
  struct Rate {
    std::uint64_t t;
    std::size_t i;
    double rate;
  };
  std::vector<Rate> rates;
  detail::RateCounter<long> counter([&](std::uint64_t t, std::size_t i, double r) { rates.push_back({t, i, r}); });
  counter.pushValues(1'000'000, {10, 100});
  EXPECT_TRUE(rates.empty());
  counter.pushValues(3'000'000, {30, 90});
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].t, 1'000'000u);
  EXPECT_DOUBLE_EQ(rates[0].rate, 10.0); // 20 counts over 2 ms
  EXPECT_EQ(rates[1].i, 1u);
  EXPECT_DOUBLE_EQ(rates[1].rate, -5.0);
  // A reading at the same time measures no span: nothing, and its counts go
  // into the next span.
  counter.pushValues(3'000'000, {50, 90});
  EXPECT_EQ(rates.size(), 2u);
  counter.pushValues(4'000'000, {60, 90});
  ASSERT_EQ(rates.size(), 4u);
  EXPECT_EQ(rates[2].t, 3'000'000u);
  EXPECT_DOUBLE_EQ(rates[2].rate, 30.0);
  // A reading with a different number of values starts over.
  counter.pushValues(5'000'000, {1});
  EXPECT_EQ(rates.size(), 4u);
  counter.pushValues(6'000'000, {});
  counter.pushValues(7'000'000, {});
  EXPECT_EQ(rates.size(), 4u);
}

TEST_F(ProfileEventsTest, SessionRecordsRatesPerThreadNamedAfterIt) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  std::thread worker([] {
    setThreadName("worker");
    ASSERT_TRUE(traceProfileEvent(ProfileEvent::SW_PAGE_FAULTS));
    enableTracing(true, false, false);
    {
      Tracer first("First");
      touchPages(32);
    }
    {
      Tracer second("Second");
      touchPages(32);
    }
  });
  worker.join();
  detail::TracingResult result = detail::stopSession();
  ASSERT_EQ(result.config.profileEvents, std::vector<ProfileEvent>{ProfileEvent::SW_PAGE_FAULTS});
  const TracingLog* log = testing::findLog(result, "worker");
  ASSERT_NE(log, nullptr);
  // Four boundaries: the first only reads, the next three record a rate each;
  // the stop adds a final 0.
  ASSERT_EQ(log->counters.size(), 4u);
  for (const CountingAction& c : log->counters) {
    EXPECT_STREQ(c.name, "worker_SW_PAGE_FAULTS");
    EXPECT_EQ(c.valueType, CountingAction::kDouble);
  }
  const TracingAction& first = log->intervals[0];
  EXPECT_EQ(log->counters[0].timestampNs, first.startNs);
  EXPECT_GT(log->counters[0].value.asDouble, 0.0);
  EXPECT_EQ(log->counters[3].value.asDouble, 0.0);
  EXPECT_EQ(log->counters[3].timestampNs, log->intervals[1].stopNs);
  // The stop closed the process's counters.
  EXPECT_EQ(getProfileEventValue(ProfileEvent::SW_PAGE_FAULTS), 0u);
  enableTracing(true, false, false);
  EXPECT_TRUE(getSessionConfig().profileEvents.empty());
}

TEST_F(ProfileEventsTest, RestartKeepsThePreviousReading) {
  if (!softwareCountersWork()) {
    GTEST_SKIP() << "no software performance counters";
  }
  ASSERT_TRUE(traceProfileEvent(ProfileEvent::SW_PAGE_FAULTS));
  SessionConfig cfg = testing::tracingOnly();
  cfg.profileEvents = {ProfileEvent::SW_PAGE_FAULTS};
  detail::startSession(cfg);
  { Tracer t("Before"); }
  detail::startSession(cfg);
  { Tracer t("After"); }
  // The first snapshot after the restart already measures from the last one before it.
  detail::ThreadLocalSessionData& tls = detail::getThreadLocalSessionData();
  std::lock_guard<std::mutex> lock(tls.mutex);
  EXPECT_EQ(tls.locked.log.counters.size(), 2u);
}

} // namespace
} // namespace kelbo::analyzer
