// Messages per second through a standard handler with the glog-style
// formatter into an immediate and an asynchronous writer on /dev/null, beside
// spdlog's synchronous and asynchronous file sinks with an equivalent pattern.
#include <fcntl.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <zelko/logging/AsyncFileWriter.h>
#include <zelko/logging/GlogStyleFormatter.h>
#include <zelko/logging/ImmediateFileWriter.h>
#include <zelko/logging/LogMessage.h>
#include <zelko/logging/LoggerDB.h>
#include <zelko/logging/StandardLogHandler.h>

namespace {

constexpr const char* kText = "request 4242 finished: status=ok bytes=1536 elapsed_us=870";

struct OursFixture {
  zelko::LoggerDB db{zelko::LoggerDB::TESTING};
  zelko::LogCategory* category{nullptr};
  std::shared_ptr<zelko::LogWriter> writer;

  explicit OursFixture(bool async) {
    zelko::File devnull("/dev/null", O_WRONLY);
    if (async) {
      auto w = std::make_shared<zelko::AsyncFileWriter>(std::move(devnull));
      // Large enough that nothing is dropped: every message is really written.
      w->setMaxBufferSize(size_t(1) << 30);
      writer = w;
    } else {
      writer = std::make_shared<zelko::ImmediateFileWriter>(std::move(devnull));
    }
    auto handler = std::make_shared<zelko::StandardLogHandler>(
        zelko::LogHandlerConfig(zelko::StringPiece("bench")),
        std::make_shared<zelko::GlogStyleFormatter>(),
        writer);
    db.getCategory("")->replaceHandlers({handler});
    category = db.getCategory("bench.logging");
  }
};

void runOurs(benchmark::State& state, bool async) {
  static OursFixture* fixture = nullptr;
  if (state.thread_index() == 0) {
    fixture = new OursFixture(async);
  }
  // Google Benchmark starts all threads together after setup by thread 0.
  for (auto _ : state) {
    zelko::LogMessage msg(
        fixture->category, zelko::LogLevel::INFO, __FILE__, __LINE__, __func__, std::string(kText));
    fixture->category->admitMessage(msg);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left the timed loop (it ends with a barrier).
    fixture->writer->flush();
    delete fixture;
    fixture = nullptr;
  }
}

void BM_Ours_Immediate(benchmark::State& state) {
  runOurs(state, false);
}
void BM_Ours_Async(benchmark::State& state) {
  runOurs(state, true);
}

std::shared_ptr<spdlog::logger> makeAnchor(bool async) {
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  std::shared_ptr<spdlog::logger> logger;
  if (async) {
    static auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    logger = std::make_shared<spdlog::async_logger>(
        "anchor_async", sink, pool, spdlog::async_overflow_policy::block);
  } else {
    logger = std::make_shared<spdlog::logger>("anchor_sync", sink);
  }
  logger->set_pattern("%L%m%d %H:%M:%S.%f %6t %s:%#] %v");
  return logger;
}

void runAnchor(benchmark::State& state, bool async) {
  static std::shared_ptr<spdlog::logger> logger;
  if (state.thread_index() == 0) {
    logger = makeAnchor(async);
  }
  for (auto _ : state) {
    logger->log(
        spdlog::source_loc{__FILE__, __LINE__, __func__}, spdlog::level::info, std::string(kText));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    logger->flush();
    logger.reset();
  }
}

void BM_Anchor_SpdlogSync(benchmark::State& state) {
  runAnchor(state, false);
}
void BM_Anchor_SpdlogAsync(benchmark::State& state) {
  runAnchor(state, true);
}

} // namespace

BENCHMARK(BM_Ours_Immediate)->Name("BM_Ours/Immediate/msg60B")->Threads(1)->Threads(4);
BENCHMARK(BM_Anchor_SpdlogSync)->Name("BM_Anchor/SpdlogSync/msg60B")->Threads(1)->Threads(4);
BENCHMARK(BM_Ours_Async)->Name("BM_Ours/Async/msg60B")->Threads(1)->Threads(4);
BENCHMARK(BM_Anchor_SpdlogAsync)->Name("BM_Anchor/SpdlogAsync/msg60B")->Threads(1)->Threads(4);
