// The responder loop of the mDNS engine: announces one service instance on
// every usable interface and answers PTR questions for it.
#include <projects/pelmora/client_sdk/mdns/mDNS.h>

#include <projects/pelmora/client_sdk/mdns/detail/Message.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mdns_cpp {
namespace {

using Clock = std::chrono::steady_clock;

bool sendTo(int fd, const std::vector<std::uint8_t>& message, const sockaddr* to, socklen_t length) {
  return sendto(fd, message.data(), message.size(), 0, to, length) >= 0;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void sendServiceAnswer(int fd, const sockaddr_storage* destination, std::size_t capacity, std::uint16_t queryId,
                       const detail::AnnouncedService& service, const sockaddr_storage& announced) {
  auto message = detail::buildServiceAnswer(capacity, queryId, service, announced, destination != nullptr);
  if (!message) {
    return;
  }
  if (destination != nullptr) {
    sendTo(fd, *message, reinterpret_cast<const sockaddr*>(destination), lengthOf(*destination));
  } else {
    detail::sendMulticast(fd, *message, service.mdnsPort);
  }
}

void handleQuestion(int fd, const sockaddr_storage& sender, const std::uint8_t* data, std::size_t size,
                    const detail::Question& question, const detail::AnnouncedService& service) {
  const auto* from = reinterpret_cast<const sockaddr*>(&sender);
  const auto* served = reinterpret_cast<const sockaddr*>(&service.servedAddress);
  if (sender.ss_family != service.servedAddress.ss_family || !same_subnet(from, served)) {
    return;
  }
  const std::string senderText = ipAddressToString(from, lengthOf(sender));
  const std::string name =
      question.length < 2 ? std::string() : detail::readName(data, size, question.offset, 256);
  if (question.qtype == 33) {
    LogMessage() << senderText << " : question SRV  " << name;
    return;
  }
  if (question.qtype != 12) {
    return;
  }
  LogMessage() << senderText << " : question PTR " << name;
  if (name == detail::kServiceTypeEnumerationName) {
    LogMessage() << "  --> answer " << service.serviceType;
    if (auto message = detail::buildDiscoveryAnswer(service.serviceType)) {
      sendTo(fd, *message, from, lengthOf(sender));
    }
    return;
  }
  if (name != service.serviceType) {
    return;
  }
  const bool unicast = (question.qclass & 0x8000) != 0;
  LogMessage() << "  --> answer " << service.hostname << "." << service.serviceType << " port " << service.servicePort
               << " (" << (unicast ? "unicast" : "multicast") << ")"
               << " @ " << ipAddressToString(served, lengthOf(service.servedAddress));
  sendServiceAnswer(fd, unicast ? &sender : nullptr, 256, question.queryId, service, service.servedAddress);
}

} // namespace

void mDNS::runMainLoop() {
  detail::AnnouncedService service;
  service.serviceType = serviceName;
  service.hostname = serviceHostname;
  service.txtRecord = serviceTxtRecord;
  service.servicePort = servicePort;
  service.mdnsPort = static_cast<std::uint16_t>(port);
  LogMessage() << "Service mDNS: " << service.serviceType << ":" << service.servicePort;
  LogMessage() << "Hostname: " << service.hostname;
  if (preferredAddress) {
    LogMessage() << "Using preferred interface: "
                 << ipAddressToString(reinterpret_cast<const sockaddr*>(&*preferredAddress),
                                      lengthOf(*preferredAddress));
  }

  std::vector<mDnsSocket> sockets;
  std::vector<std::uint8_t> buffer(detail::kBufferSize);
  std::vector<pollfd> fds;
  while (running.load()) {
    detail::forEachInterfaceAddress(preferredAddress, [&](sockaddr_storage& address) {
      const bool served = std::any_of(sockets.begin(), sockets.end(), [&](const mDnsSocket& socket) {
        return sockaddrEqual(reinterpret_cast<const sockaddr*>(&address), &socket.address);
      });
      if (served) {
        return;
      }
      if (auto socket = mDnsSocket::open(reinterpret_cast<sockaddr*>(&address), port)) {
        sockets.push_back(std::move(*socket));
      }
    });

    std::int64_t waitMs = 5000;
    for (auto& socket : sockets) {
      auto now = Clock::now();
      auto due = std::chrono::duration_cast<std::chrono::milliseconds>(socket.nextAnnounce - now).count();
      if (due < 1) {
        service.servedAddress = socket.address;
        sendServiceAnswer(socket.fd, nullptr, detail::kBufferSize, 0, service, socket.address);
        socket.nextAnnounce = now + std::chrono::milliseconds(socket.announceIntervalMs);
        due = socket.announceIntervalMs;
        if (socket.announceIntervalMs < 4000) {
          socket.announceIntervalMs *= 2;
        }
      }
      waitMs = std::min(waitMs, due);
    }

    fds.clear();
    fds.push_back(pollfd{wakeReadFd, POLLIN, 0});
    for (const auto& socket : sockets) {
      fds.push_back(pollfd{socket.fd, POLLIN, 0});
    }
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(waitMs, 0)));
    if (ready < 0) {
      if (errno != EINTR) {
        LogMessage() << "select failed: " << std::strerror(errno);
      }
      continue;
    }
    if (ready == 0) {
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      drainWakePipe();
    }
    for (std::size_t i = 0; i < sockets.size() && running.load(); ++i) {
      if ((fds[i + 1].revents & (POLLIN | POLLERR)) == 0) {
        continue;
      }
      service.servedAddress = sockets[i].address;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof(sockaddr_in6);
      ssize_t received =
          recvfrom(sockets[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (received <= 0) {
        continue;
      }
      const auto size = static_cast<std::size_t>(received);
      for (const auto& question : detail::readQuestions(buffer.data(), size)) {
        handleQuestion(sockets[i].fd, from, buffer.data(), size, question, service);
      }
    }
  }
  LogMessage() << "Closed sockets";
  sockets.clear();
}

} // namespace mdns_cpp
