// A client of the local ADB server's host protocol on 127.0.0.1, port
// ANDROID_ADB_SERVER_PORT or 5037. Requests go out as four upper-case hex
// digits of length and the text; replies are "OKAY" or "FAIL" and a
// length-prefixed payload (or, for device services, the bytes up to the end
// of the connection). The socket owns an event loop and a thread; its
// operations run there one at a time, every network step under a time-out,
// and callers receive semi-futures of value-or-error results.
//
//   AdbClientSocket adb;
//   auto version = std::move(adb.request("host:version")).get();   // "0029"
//   auto props = std::move(adb.requestLocal("host:transport:SERIAL", "shell:getprop")).get();
//
// Every error has the code Adb, except a step that runs out of time
// (TimedOut). A "FAIL" reply is an error whose message is the server's text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <projects/ozella/client_sdk/vesk/sdk/Error.h>

namespace zelko {
template <class T>
class SemiFuture;
} // namespace zelko

namespace vesk::sdk::internal {

// The value of the environment variable `name` when it is set (an empty value
// counts), else `defaultValue`.
std::string getEnvOrValue(const std::string& name, const std::string& defaultValue);

class AdbClientSocket {
 public:
  // Bound of each connect, write and read, and of a whole device-service reply.
  static constexpr std::chrono::milliseconds kDefaultIoTimeout{20000};
  // Largest reply read up to the end of the connection.
  static constexpr std::size_t kMaxStreamReplyBytes = 16 * 1024 * 1024;

  // Reads the server port and starts the thread; connects nothing yet.
  explicit AdbClientSocket(std::chrono::milliseconds ioTimeout = kDefaultIoTimeout);
  // Closes the connection and stops the thread; operations still queued or
  // running complete with zelko::BrokenPromise.
  ~AdbClientSocket();
  AdbClientSocket(const AdbClientSocket&) = delete;
  AdbClientSocket& operator=(const AdbClientSocket&) = delete;

  // Opens a new connection to the server (an open one is dropped).
  zelko::SemiFuture<Result<void>> connect();
  // On a new connection: sends `msg`, and yields the payload after "OKAY".
  zelko::SemiFuture<Result<std::string>> request(std::string msg);
  // On a new connection: `transport` as a command, then `service`; yields
  // everything the service writes until the server closes the connection.
  // A refused transport is returned and `service` never sent.
  zelko::SemiFuture<Result<std::string>> requestLocal(std::string transport, std::string service);
  // On a new connection: sends `msg` and reads only the status; the
  // connection stays open.
  zelko::SemiFuture<Result<void>> command(std::string msg);
  // The next payload on the connection an earlier call left open.
  zelko::SemiFuture<Result<std::string>> readPayload();
  // Like readPayload(), for a payload that may be long in coming: it is
  // awaited up to `timeout`, and ends with Adb "Waiting for the ADB server
  // was cancelled" once cancelWaits() is called after `epoch` was taken from
  // waitEpoch().
  zelko::SemiFuture<Result<std::string>> waitForPayload(std::chrono::milliseconds timeout, std::uint64_t epoch);
  std::uint64_t waitEpoch() const;
  // Ends every waitForPayload() running or yet to run under an earlier epoch;
  // other operations are not touched. Safe from any thread.
  void cancelWaits();

  // Whether a connection is open; answers at once, from any thread.
  bool connected() const;
  std::string getAdbPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vesk::sdk::internal
