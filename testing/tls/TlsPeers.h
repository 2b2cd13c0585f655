// Helpers for tests of the asynchronous TLS socket against independent
// peers: drive an event loop until a condition holds, start `openssl
// s_server` on a free port, and a client callback that records what a
// connection saw.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <testing/sdk/ChildProcess.h>
#include <zelko/io/async/AsyncSSLSocket.h>
#include <zelko/io/async/EventBase.h>

namespace vesk::testing {

// Runs `evb` until `done` holds or `timeout` passes; returns `done()`.
inline bool runUntil(zelko::EventBase& evb, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    evb.loopOnce(2 /* do not block */);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

// `openssl s_server` on 127.0.0.1 with the given extra arguments.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key, std::vector<std::string> extra) {
    std::vector<std::string> args{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(args);
    std::string line = process_->waitForLine("ACCEPT", std::chrono::seconds(10));
    auto colon = line.rfind(':');
    if (colon != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }
  uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_{0};
};

// Records the results of one connection (connect, handshake, reads, writes).
struct RecordingClient : zelko::AsyncSocket::ConnectCallback,
                         zelko::AsyncSSLSocket::HandshakeCB,
                         zelko::AsyncReader::ReadCallback,
                         zelko::AsyncWriter::WriteCallback {
  void connectSuccess() noexcept override { connected = true; }
  void connectErr(const zelko::AsyncSocketException& ex) noexcept override {
    failed = true;
    error = ex.what();
    errorType = ex.getType();
  }
  void handshakeSuc(zelko::AsyncSSLSocket*) noexcept override { connected = true; }
  void handshakeErr(zelko::AsyncSSLSocket*, const zelko::AsyncSocketException& ex) noexcept override {
    connectErr(ex);
  }
  void getReadBuffer(void** buf, size_t* len) override {
    *buf = buffer;
    *len = sizeof(buffer);
  }
  void readDataAvailable(size_t len) noexcept override { received.append(buffer, len); }
  void readEOF() noexcept override { eof = true; }
  void readErr(const zelko::AsyncSocketException& ex) noexcept override {
    readFailed = true;
    readError = ex.what();
  }
  void writeSuccess() noexcept override { ++writesDone; }
  void writeErr(size_t, const zelko::AsyncSocketException& ex) noexcept override {
    writeFailed = true;
    writeError = ex.what();
  }
  bool finished() const { return connected || failed; }

  bool connected{false};
  bool failed{false};
  std::string error;
  zelko::AsyncSocketException::AsyncSocketExceptionType errorType{zelko::AsyncSocketException::UNKNOWN};
  std::string received;
  bool eof{false};
  bool readFailed{false};
  std::string readError;
  int writesDone{0};
  bool writeFailed{false};
  std::string writeError;
  char buffer[16384];
};

} // namespace vesk::testing
