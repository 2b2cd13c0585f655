// The fatal-signal handler: on a crash signal it writes a report to standard
// error (time, signal and cause, process and thread, symbolized stack trace),
// runs the registered callbacks, and lets the signal take the course it would
// have taken without the handler.
//
//   zelko::symbolizer::installFatalSignalHandler();          // first thing in main
//   zelko::symbolizer::addFatalSignalCallback(&flushLogs);
//   zelko::symbolizer::installFatalSignalCallbacks();        // once set-up is done
#pragma once

#include <signal.h>

#include <atomic>
#include <bitset>
#include <cstdint>

namespace zelko::symbolizer {

// SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM and SIGQUIT.
extern const std::bitset<64> kAllFatalSignals;

// Installs the handler for the crash signals whose bits are set; only the
// first call has any effect.
void installFatalSignalHandler(std::bitset<64> signals = kAllFatalSignals);

using SignalCallback = void (*)();
// Allowed only before installFatalSignalCallbacks (fatal otherwise).
void addFatalSignalCallback(SignalCallback callback);
// From now on the handler runs the callbacks; allowed once.
void installFatalSignalCallbacks();

// Whether the handler has been entered.
bool fatalSignalReceived();

namespace detail {
extern std::atomic<uint64_t> gFatalSignalThread;
extern std::atomic<bool> gInRecursiveFatalSignalHandler;
// Compare-and-swap from 0 to id; returns the previous owner (0: claimed).
unsigned long tryClaimFatalSignalThread(unsigned long id);
void releaseFatalSignalThread();
void setFatalSignalReceived(bool value);
unsigned long currentFatalSignalThreadId();
} // namespace detail

} // namespace zelko::symbolizer
