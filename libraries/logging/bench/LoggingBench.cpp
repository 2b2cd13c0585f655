// A disabled and an enabled log statement with one integer argument, ours
// beside spdlog and glog doing the same into a sink that drops the line.
#include <benchmark/benchmark.h>

#include <glog/logging.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("Bench:Main");

namespace {

zediz_LogResult nullSink(int, const char*, size_t, const char*, size_t, bool, uint64_t) { return 1; }

// Keeps the console back end from printing: it hands each line to this
// delegate and stops there, as a program that silences the console does.
struct DropDelegate : dovu::logging::LoggingDelegate {
  bool onLogMessage(int, std::string_view, std::string_view, bool) override { return false; }
};

struct NullGlogSink : google::LogSink {
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&, const char*,
            size_t) override {}
};

void setUpOurs() {
  static bool done = [] {
    static DropDelegate drop;
    dovu::logging::setLoggingDelegate(&drop);
    dovu::logging::addSink(&nullSink, 0, "Null", 4);
    DovuLogFileChannel::channel.setLevel(dovu::logging::Level::Info);
    return true;
  }();
  (void)done;
}

spdlog::logger& spdLogger() {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::info);
    return l;
  }();
  return *logger;
}

void setUpGlog() {
  static bool done = [] {
    google::InitGoogleLogging("LoggingBench");
    FLAGS_logtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    FLAGS_v = 0;
    for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s) {
      google::SetLogDestination(s, ""); // no log files
    }
    static NullGlogSink sink;
    google::AddLogSink(&sink);
    return true;
  }();
  (void)done;
}

void BM_Ours_Disabled_Int(benchmark::State& state) {
  setUpOurs();
  int i = 0;
  for (auto _ : state) {
    DOVU_LOGD("frame {} dropped", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Ours_Disabled_Int);

void BM_Anchor_spdlog_Disabled_Int(benchmark::State& state) {
  auto& logger = spdLogger();
  int i = 0;
  for (auto _ : state) {
    logger.debug("frame {} dropped", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_spdlog_Disabled_Int);

void BM_Anchor_glog_Disabled_Int(benchmark::State& state) {
  setUpGlog();
  int i = 0;
  for (auto _ : state) {
    VLOG(1) << "frame " << ++i << " dropped";
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Anchor_glog_Disabled_Int);

void BM_Ours_Enabled_Int_Msg20(benchmark::State& state) {
  setUpOurs();
  int i = 0;
  for (auto _ : state) {
    DOVU_LOGI("frame {} dropped", ++i);
  }
}
BENCHMARK(BM_Ours_Enabled_Int_Msg20);

void BM_Anchor_spdlog_Enabled_Int_Msg20(benchmark::State& state) {
  auto& logger = spdLogger();
  int i = 0;
  for (auto _ : state) {
    logger.info("frame {} dropped", ++i);
  }
}
BENCHMARK(BM_Anchor_spdlog_Enabled_Int_Msg20);

void BM_Anchor_glog_Enabled_Int_Msg20(benchmark::State& state) {
  setUpGlog();
  int i = 0;
  for (auto _ : state) {
    LOG(INFO) << "frame " << ++i << " dropped";
  }
}
BENCHMARK(BM_Anchor_glog_Enabled_Int_Msg20);

} // namespace
