#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/ChildProcess.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace vesk::sdk::internal::detail {
namespace {

// After a kill, how long output is still drained before the pipes are left
// to a grandchild that escaped the group.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

void makePipe(Fd& read, Fd& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  read.reset(fds[0]);
  write.reset(fds[1]);
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
};

} // namespace

struct ChildRun {
  static void started(ChildControl& control, pid_t pid) {
    bool killNow;
    {
      std::lock_guard<std::mutex> lock(control.mutex_);
      control.pid_ = pid;
      killNow = control.killed_;
    }
    if (killNow) {
      ::kill(-pid, SIGKILL);
    }
  }
  static void reaped(ChildControl& control) {
    std::lock_guard<std::mutex> lock(control.mutex_);
    control.reaped_ = true;
  }
  static int wakeFd(ChildControl& control) { return control.wakeFd_; }
};

ChildControl::ChildControl() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildControl::~ChildControl() {
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

void ChildControl::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (killed_) {
    return;
  }
  killed_ = true;
  if (pid_ > 0 && !reaped_) {
    // The child leads its own group: the signal reaches what it started too.
    ::kill(-pid_, SIGKILL);
  }
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
  }
}

bool ChildControl::killed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return killed_;
}

ChildOutcome runChild(const std::vector<std::string>& args, ChildControl& control) {
  if (args.empty()) {
    throw std::invalid_argument("Empty command");
  }
  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  makePipe(inRead, inWrite);
  makePipe(outRead, outWrite);
  makePipe(errRead, errWrite);

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, inRead.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
  // Its own process group, default signal dispositions and an empty mask:
  // the child starts as a fresh program whatever this process changed.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
  ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "Failed to start `" + args[0] + "`");
  }
  ChildRun::started(control, pid);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  inWrite.reset(); // the child sees the end of its input at once

  ChildOutcome outcome;
  struct Stream {
    Fd* fd;
    std::string* sink;
  };
  Stream streams[] = {{&outRead, &outcome.out}, {&errRead, &outcome.err}};
  std::chrono::steady_clock::time_point giveUpAt = std::chrono::steady_clock::time_point::max();
  char buffer[16384];
  while (outRead.get() >= 0 || errRead.get() >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    for (const Stream& s : streams) {
      if (s.fd->get() >= 0) {
        fds[count++] = {s.fd->get(), POLLIN, 0};
      }
    }
    fds[count++] = {ChildRun::wakeFd(control), POLLIN, 0};
    int waitMs = -1;
    if (control.killed()) {
      auto now = std::chrono::steady_clock::now();
      if (giveUpAt == std::chrono::steady_clock::time_point::max()) {
        giveUpAt = now + kDrainAfterKill;
      }
      if (now >= giveUpAt) {
        break;
      }
      waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - now).count()) + 1;
      --count; // the wake descriptor stays readable once signalled
    }
    int ready = ::poll(fds, count, waitMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (Stream& s : streams) {
      if (s.fd->get() < 0) {
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd == s.fd->get() && fds[i].revents != 0) {
          ssize_t n = ::read(s.fd->get(), buffer, sizeof(buffer));
          if (n > 0) {
            s.sink->append(buffer, static_cast<std::size_t>(n));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            s.fd->reset();
          }
        }
      }
    }
  }
  outRead.reset();
  errRead.reset();

  // Wait without collecting first, so kill() can still tell a live (or
  // zombie) child from a reused process id.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  if (waited != 0 && errno != ECHILD) {
    throw std::system_error(errno, std::generic_category(), "waitid");
  }
  ChildRun::reaped(control);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) {
    outcome.status = 0; // already collected elsewhere
  } else if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.status = WTERMSIG(status);
  } else {
    outcome.status = 255;
  }
  return outcome;
}

} // namespace vesk::sdk::internal::detail
