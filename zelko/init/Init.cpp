#include <zelko/init/Init.h>

#include <atomic>
#include <bitset>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <zelko/Singleton.h>
#include <zelko/debugging/symbolizer/SignalHandler.h>
#include <zelko/executors/HazptrThreadPoolExecutor.h>
#include <zelko/lang/Exception.h>
#include <zelko/logging/Init.h>

DEFINE_string(logging, "", "Logging configuration");

namespace zelko {

namespace {

std::atomic<int> gProcessPhase{static_cast<int>(ProcessPhase::Starting)};

[[noreturn]] void phaseError() {
  throw_exception<std::logic_error>("zelko-init: unexpected process-phase transition");
}

__attribute__((noreturn)) void abortOnGlogFailure() {
  std::abort();
}

void runInit(int* argc, char*** argv, InitOptions const& options) {
  symbolizer::installFatalSignalHandler(std::bitset<64>(options.fatalSignalSet));
  set_process_phases();
  SingletonVault::singleton()->registrationComplete();
  if (options.parseFlags) {
    gflags::ParseCommandLineFlags(argc, argv, options.stripParsedFlags);
  }
  char const* env = std::getenv("ZELKO_LOGGING");
  initLoggingOrDie(std::vector<std::string>{env != nullptr ? env : "", FLAGS_logging});
  bool const haveName = argc != nullptr && argv != nullptr && *argc > 0 && *argv != nullptr;
  google::InitGoogleLogging(haveName ? (*argv)[0] : "unknown");
  google::InstallFailureFunction(&abortOnGlogFailure);
  if (options.installSignalCallbacks) {
    symbolizer::installFatalSignalCallbacks();
  }
  enable_hazptr_thread_pool_executor();
}

} // namespace

InitOptions::InitOptions() noexcept
    : stripParsedFlags(true), parseFlags(true), installSignalCallbacks(true),
      fatalSignalSet(symbolizer::kAllFatalSignals.to_ullong()) {}

Init::Init(int* argc, char*** argv, bool removeFlags) {
  InitOptions options;
  options.stripParsedFlags = removeFlags;
  runInit(argc, argv, options);
}

Init::Init(int* argc, char*** argv, InitOptions options) {
  runInit(argc, argv, options);
}

Init::~Init() {
  SingletonVault::singleton()->destroyInstancesFinal();
}

void unsafe_unscoped_init(int* argc, char*** argv, bool removeFlags) {
  InitOptions options;
  options.stripParsedFlags = removeFlags;
  runInit(argc, argv, options);
}

void unsafe_unscoped_init(int* argc, char*** argv, InitOptions options) {
  runInit(argc, argv, options);
}

void set_process_phases() {
  int expected = static_cast<int>(ProcessPhase::Starting);
  if (!gProcessPhase.compare_exchange_strong(expected, static_cast<int>(ProcessPhase::Running))) {
    phaseError();
  }
  std::atexit([] {
    int running = static_cast<int>(ProcessPhase::Running);
    if (!gProcessPhase.compare_exchange_strong(running, static_cast<int>(ProcessPhase::Exiting))) {
      phaseError();
    }
  });
}

ProcessPhase get_process_phase() noexcept {
  return static_cast<ProcessPhase>(gProcessPhase.load());
}

} // namespace zelko
