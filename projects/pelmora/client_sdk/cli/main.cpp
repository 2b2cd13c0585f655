#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <libraries/logging/AdvancedBackend.h>
#include <libraries/logging/Log.h>
#include <projects/pelmora/client_sdk/cli/App.h>
#include <projects/pelmora/client_sdk/ble/sdk/DefaultBleTransport.h>
#include <projects/pelmora/client_sdk/cli/CliLib.h>
#include <zelko/init/Init.h>

DOVU_LOG_CHANNEL("VeskZov2Cli:main");

namespace {

std::filesystem::path programDirectory(const char* argv0) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(argv0 != nullptr ? argv0 : "", ec);
  return ec ? std::filesystem::path() : path.parent_path();
}

int runProgram(int argc, char** argv) {
  dovu::logging::setAlwaysLogToStdOut(true);
  // The option tree owns the command line: the core's own flag parser would
  // refuse every option of the program and answer --help with its flags.
  zelko::InitOptions initOptions;
  initOptions.parseFlags = false;
  zelko::Init init(&argc, &argv, initOptions);
  // Before any device client exists: every client made later connects over BLE through it.
  pelmora::sdk::internal::registerDefaultBleTransport();
  DOVU_LOGT("Starting vesk-zov2-cli from: {}", programDirectory(argc > 0 ? argv[0] : nullptr).string());

  auto cli = std::make_unique<CLI::App>("Vesk Zov2 CLI", "Vesk Zov2");
  auto config = pelmora::cli::createDefaultConfig();
  pelmora::cli::buildCli(*cli, config);
  try {
    cli->parse(argc, argv);
    pelmora::cli::readBackActions(*cli, config);
  } catch (const CLI::ParseError& e) {
    int code = cli->exit(e);
    DOVU_LOGD("Unable to parse CLI arguments. Exiting with error code {}.", code);
    return code;
  }

  auto app = std::make_shared<pelmora::cli::App>(std::move(config));
  app->run();
  bool failed = app->failed();
  std::string message = app->failureMessage();
  app.reset();
  if (failed) {
    // One line on standard error whatever the log level; the log line itself went to standard output.
    std::fprintf(stderr, "vesk-zov2-cli: %s\n", message.c_str());
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-zov2-cli: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vesk-zov2-cli: unexpected failure\n");
  }
  return 1;
}
