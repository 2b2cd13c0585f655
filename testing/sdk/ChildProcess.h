// A peer program for a test: started with an argument list (no shell), its
// standard input a pipe the test writes to, its standard output and error
// collected in memory by a reader thread. Stopped and reaped with the object.
//
//   vesk::testing::ChildProcess server({"openssl", "s_server", "-accept", "0", ...});
//   std::string line = server.waitForLine("ACCEPT", std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          output_.append(buffer, static_cast<std::size_t>(n));
          changed_.notify_all();
        }
      }
      ::close(fd);
    });
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void writeStdin(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        throw std::runtime_error("write to child failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // Everything the child wrote so far.
  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  // The first complete output line containing `needle`; throws after `timeout`.
  std::string waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string line;
    bool found = changed_.wait_for(lock, timeout, [&] {
      std::size_t at = output_.find(needle);
      if (at == std::string::npos) {
        return false;
      }
      std::size_t begin = output_.rfind('\n', at);
      std::size_t end = output_.find('\n', at);
      if (end == std::string::npos) {
        return false;
      }
      begin = begin == std::string::npos ? 0 : begin + 1;
      line = output_.substr(begin, end - begin);
      return true;
    });
    if (!found) {
      throw std::runtime_error("child did not print '" + needle + "'; output so far: " + output_);
    }
    return line;
  }

  // Waits until the output contains `bytes`; false after `timeout`.
  bool waitForOutput(const std::string& bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return output_.find(bytes) != std::string::npos; });
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_; // guards output_
  std::condition_variable changed_;
  std::string output_;
};

} // namespace vesk::testing
