// A program with the whole logging library, started by the tests to observe
// start-up and console output in a fresh process.
//   LoggingChild levels | console [options...] | fatal [nostack] | delegate
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>

DOVU_LOG_CHANNEL("Child:Main");

namespace {

using namespace dovu::logging;

struct Silencer : LoggingDelegate {
  bool onLogMessage(int, std::string_view, std::string_view message, bool) override {
    std::fprintf(stderr, "delegate saw: %.*s\n", static_cast<int>(message.size()), message.data());
    return message != "keep off the console";
  }
};

void onFatal(std::string_view message) {
  std::fprintf(stderr, "custom handler: %.*s\n", static_cast<int>(message.size()), message.data());
}

} // namespace

int main(int argc, char** argv) {
  std::string_view scenario = argc > 1 ? argv[1] : "";
  if (scenario == "levels") {
    std::printf("global=%u unstripped=%08x channel=%u colours=%d\n", static_cast<unsigned>(globalLogLevel()),
                static_cast<unsigned>(globalLogLevelUnstripped()),
                static_cast<unsigned>(getChannel("Child:Main").effectiveLevel()), useColoredLogOutput() ? 1 : 0);
    return 0;
  }
  if (scenario == "console") {
    for (int i = 2; i < argc; ++i) {
      std::string_view option = argv[i];
      if (option == "colours") setUseColoredLogOutput(true);
      if (option == "timestamps") setUseTimeStampLogOutput(true);
      if (option == "threadnames") setUseThreadNameLogOutput(true);
      if (option == "stdout") setAlwaysLogToStdOut(true);
      if (option.starts_with("name=")) setCurrentThreadName(argv[i] + 5);
    }
    setGlobalLogLevel(Level::Trace);
    DOVU_LOGE("an error {}", 1);
    DOVU_LOGW("a warning");
    DOVU_LOGI("some info");
    DOVU_LOGD("a debug line");
    DOVU_LOGT("a trace line");
    std::thread([] { DOVU_LOGI("from another thread"); }).join();
    return 0;
  }
  if (scenario == "fatal") {
    setPrintStackTraceOnFatalError(!(argc > 2 && std::strcmp(argv[2], "nostack") == 0));
    setCustomFatalHandler(&onFatal);
    DOVU_FATAL("boom {}", 7);
  }
  if (scenario == "delegate") {
    Silencer silencer;
    setLoggingDelegate(&silencer);
    DOVU_LOGI("keep off the console");
    DOVU_LOGI("print this too");
    setPrintStackTraceOnFatalError(true);
    logFatalError("fatal to the delegate");
    setLoggingDelegate(nullptr);
    return 0;
  }
  return 2;
}
