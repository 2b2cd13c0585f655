// Process start-up and shutdown in one object at the top of main.
//
//   int main(int argc, char** argv) {
//     zelko::Init init(&argc, &argv);   // flags, logging configuration, singletons
//     ...
//   }                                   // singletons destroyed, newest first
//
// The logging configuration comes from the environment entry ZELKO_LOGGING
// and the --logging flag (both in the basic or JSON form of
// zelko/logging/LogConfigParser.h); a text that does not parse ends the
// process with status 1.
#pragma once

#include <cstdint>

namespace zelko {

struct InitOptions {
  InitOptions() noexcept;

  // Handed to the flag parser: remove the flags it parsed from argv.
  bool stripParsedFlags;
  // Run the command-line flag parser.
  bool parseFlags;
  // Make the registered fatal-signal callbacks run on a fatal signal.
  bool installSignalCallbacks;
  // Signals for the fatal-signal handler, bit n for signal n: by default
  // SIGQUIT, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV and SIGTERM.
  std::uint64_t fatalSignalSet;
};

class Init {
 public:
  Init(int* argc, char*** argv, bool removeFlags = true);
  Init(int* argc, char*** argv, InitOptions options);
  // Destroys the singletons (the watchdog ends a shutdown stuck for 5 minutes).
  ~Init();

  Init(Init const&) = delete;
  Init& operator=(Init const&) = delete;
};

// The same start-up without teardown.
void unsafe_unscoped_init(int* argc, char*** argv, bool removeFlags = true);
void unsafe_unscoped_init(int* argc, char*** argv, InitOptions options);

enum class ProcessPhase : int { Starting = 0, Running = 1, Exiting = 2 };

// Starting -> Running, and Exiting from the exit handlers on. Throws
// std::logic_error "zelko-init: unexpected process-phase transition" when
// the phase is not Starting.
void set_process_phases();
ProcessPhase get_process_phase() noexcept;

} // namespace zelko
