// The Linux half of the interface monitor: a route-netlink socket as the
// trigger and a pipe that wakes the thread for stopping.
#include <projects/pelmora/client_sdk/sdk/internal/NetworkInterfaceMonitor.h>

#include <libraries/logging/Log.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

DOVU_LOG_CHANNEL("PelmoraSdk:InterfaceMonitorLinux");

namespace pelmora::sdk::internal {

struct NetworkInterfaceMonitor::PlatformState {
  int netlinkSocket = -1;
  int shutdownPipe[2] = {-1, -1};
  std::thread thread;
};

NetworkInterfaceMonitor::NetworkInterfaceMonitor(Callback onAdded, Callback onRemoved)
    : onAdded_(std::move(onAdded)), onRemoved_(std::move(onRemoved)) {}

NetworkInterfaceMonitor::~NetworkInterfaceMonitor() {
  stop();
}

void NetworkInterfaceMonitor::start() {
  if (running_.exchange(true)) {
    return;
  }
  platformState_ = std::make_unique<PlatformState>();
  auto& state = *platformState_;
  bool ok = false;
  state.netlinkSocket = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (state.netlinkSocket < 0) {
    DOVU_LOGE("Failed to create netlink socket");
  } else {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(state.netlinkSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      DOVU_LOGE("Failed to bind netlink socket");
      ::close(state.netlinkSocket);
    } else if (::pipe(state.shutdownPipe) != 0) {
      DOVU_LOGE("Failed to create shutdown pipe");
      ::close(state.netlinkSocket);
    } else {
      ok = true;
    }
  }
  if (!ok) {
    platformState_.reset();
    running_.exchange(false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    knownAddresses_ = enumerateAllAddresses();
  }
  state.thread = std::thread([this] { run(); });
  DOVU_LOGI("Interface monitor started (Linux netlink)");
}

void NetworkInterfaceMonitor::run() {
  DOVU_LOGI("Interface monitor thread started (Linux netlink)");
  auto& state = *platformState_;
  char buffer[4096];
  while (running_.load()) {
    pollfd fds[2] = {{state.netlinkSocket, POLLIN, 0}, {state.shutdownPipe[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      DOVU_LOGE("poll() failed on netlink socket: {}", std::strerror(errno));
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      while (::recv(state.netlinkSocket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
      }
      processInterfaceChange(enumerateAllAddresses());
    }
  }
  DOVU_LOGI("Interface monitor thread stopped");
}

void NetworkInterfaceMonitor::stop() {
  if (!running_.exchange(false) || !platformState_) {
    return;
  }
  auto& state = *platformState_;
  if (state.shutdownPipe[1] >= 0) {
    char byte = 's';
    [[maybe_unused]] auto written = ::write(state.shutdownPipe[1], &byte, 1);
  }
  if (state.thread.joinable()) {
    state.thread.join();
  }
  if (state.netlinkSocket >= 0) {
    ::close(state.netlinkSocket);
  }
  if (state.shutdownPipe[0] >= 0) {
    ::close(state.shutdownPipe[0]);
    ::close(state.shutdownPipe[1]);
  }
  platformState_.reset();
  DOVU_LOGI("Interface monitor stopped");
}

} // namespace pelmora::sdk::internal
