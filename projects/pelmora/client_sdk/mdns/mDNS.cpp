#include <projects/pelmora/client_sdk/mdns/mDNS.h>

#include <projects/pelmora/client_sdk/mdns/detail/Message.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mdns_cpp {
namespace {

// Engines' workers log while callers may replace the sink: the state is
// read and written under its lock, the sink itself called outside it.
struct SinkState {
  std::mutex mutex; // guards the two fields below
  bool sinkRegistered = false;
  std::function<void(const std::string&)> sink;
};

SinkState& sinkState() {
  static SinkState state;
  return state;
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

void setOne(int fd, int level, int option) {
  int one = 1;
  setsockopt(fd, level, option, &one, sizeof(one));
}

std::uint16_t localPort(int fd, bool& inet) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  inet = false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  if (local.ss_family == AF_INET) {
    inet = true;
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  if (local.ss_family == AF_INET6) {
    inet = true;
    return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return 0;
}

// One readiness wait over the wake pipe and the sockets. poll has no
// descriptor ceiling, unlike a fixed-size descriptor set.
int waitReadable(int wakeFd, const std::vector<mDnsSocket>& sockets, int timeoutMs, std::vector<pollfd>& fds) {
  fds.clear();
  fds.push_back(pollfd{wakeFd, POLLIN, 0});
  for (const auto& socket : sockets) {
    fds.push_back(pollfd{socket.fd, POLLIN, 0});
  }
  return poll(fds.data(), fds.size(), timeoutMs);
}

// One datagram and its sender's text; 0 or less when nothing was read.
ssize_t receive(int fd, std::vector<std::uint8_t>& buffer, std::string& sender) {
  sockaddr_storage from{};
  socklen_t fromLength = sizeof(sockaddr_in6);
  ssize_t received = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (received > 0) {
    sender = ipAddressToString(reinterpret_cast<sockaddr*>(&from), fromLength);
  }
  return received;
}

bool readable(const pollfd& fd) {
  return (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

} // namespace

namespace detail {
bool sendMulticast(int fd, const std::vector<std::uint8_t>& message, std::uint16_t port) {
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return false;
  }
  sockaddr_storage to{};
  socklen_t toLength = 0;
  if (local.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, "224.0.0.251", &v4->sin_addr);
    toLength = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, "ff02::fb", &v6->sin6_addr);
    toLength = sizeof(sockaddr_in6);
  }
  return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), toLength) >= 0;
}

} // namespace detail

EntryType getEntryType(mdns_entry_type entry) {
  int value = static_cast<int>(entry);
  return value >= 0 && value <= 3 ? static_cast<EntryType>(value) : EntryType::Other;
}

void Logger::setLoggerSink(std::function<void(const std::string&)> sink) {
  auto& state = sinkState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sinkRegistered = true;
  state.sink = std::move(sink);
}

void Logger::useDefaultSink() {
  auto& state = sinkState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.sinkRegistered = false;
}

void Logger::LogIt(const std::string& text) {
  auto& state = sinkState();
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sinkRegistered) {
      sink = state.sink;
    }
  }
  if (sink) {
    sink(text);
  } else {
    std::fputs((text + "\n").c_str(), stdout);
  }
}

LogMessage::LogMessage(const char* file, int line) {
  stream_ << "[" << file << ":" << line << "] ";
}

LogMessage::~LogMessage() {
  Logger::LogIt(stream_.str());
}

LogMessage& LogMessage::operator<<(const char* text) {
  if (text == nullptr) {
    stream_.setstate(std::ios::failbit);
  } else {
    stream_ << text;
  }
  return *this;
}

mDnsSocket::mDnsSocket(mDnsSocket&& other) noexcept
    : fd(std::exchange(other.fd, 0)),
      address(other.address),
      nextAnnounce(other.nextAnnounce),
      announceIntervalMs(other.announceIntervalMs) {}

mDnsSocket& mDnsSocket::operator=(mDnsSocket&& other) noexcept {
  if (this != &other) {
    if (fd > 0) {
      ::close(fd);
    }
    fd = std::exchange(other.fd, 0);
    address = other.address;
    nextAnnounce = other.nextAnnounce;
    announceIntervalMs = other.announceIntervalMs;
  }
  return *this;
}

mDnsSocket::~mDnsSocket() {
  if (fd > 0) {
    ::close(fd);
  }
}

std::optional<mDnsSocket> mDnsSocket::open(sockaddr* interfaceAddress, int port) {
  mDnsSocket socket;
  const auto mdnsPort = static_cast<std::uint16_t>(port);
  if (interfaceAddress->sa_family == AF_INET6) {
    std::memcpy(&socket.address, interfaceAddress, sizeof(sockaddr_in6));
    int fd = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
      return std::nullopt;
    }
    socket.fd = fd;
    setOne(fd, SOL_SOCKET, SO_REUSEADDR);
    setOne(fd, SOL_SOCKET, SO_REUSEPORT);
    setOne(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS);
    setOne(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP);
    ipv6_mreq group{};
    inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group)) != 0) {
      return std::nullopt;
    }
    unsigned int index = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    auto* bind6 = reinterpret_cast<sockaddr_in6*>(interfaceAddress);
    bind6->sin6_addr = in6addr_any;
    bind6->sin6_port = htons(mdnsPort);
    bind6->sin6_scope_id = 0;
    bind6->sin6_flowinfo = 0;
    if (::bind(fd, interfaceAddress, sizeof(sockaddr_in6)) != 0) {
      return std::nullopt;
    }
  } else if (interfaceAddress->sa_family == AF_INET) {
    std::memcpy(&socket.address, interfaceAddress, sizeof(sockaddr_in));
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
      return std::nullopt;
    }
    socket.fd = fd;
    setOne(fd, SOL_SOCKET, SO_REUSEADDR);
    setOne(fd, SOL_SOCKET, SO_REUSEPORT);
    unsigned char ttl = 1;
    unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    auto* v4 = reinterpret_cast<sockaddr_in*>(interfaceAddress);
    in_addr local = v4->sin_addr;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    ip_mreq group{};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_interface = local;
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
      return std::nullopt;
    }
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local));
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(mdnsPort);
    if (::bind(fd, interfaceAddress, sizeof(sockaddr_in)) != 0) {
      return std::nullopt;
    }
  } else {
    // A family the engine cannot serve is skipped, never fatal: the
    // interface list is outside input.
    LogMessage() << "Unsupported address family: " << interfaceAddress->sa_family;
    return std::nullopt;
  }
  setNonBlocking(socket.fd);
  socket.nextAnnounce = {};
  socket.announceIntervalMs = 500;
  return socket;
}

void detail::forEachInterfaceAddress(const std::optional<sockaddr_storage>& preferred,
                                     const std::function<void(sockaddr_storage&)>& use) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LogMessage() << "Unable to get interface addresses";
    return;
  }
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || !isExternallyVisible(entry->ifa_addr)) {
      continue;
    }
    if (preferred && !sockaddrEqual(entry->ifa_addr, &*preferred)) {
      continue;
    }
    sockaddr_storage copy{};
    std::memcpy(&copy, entry->ifa_addr,
                entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    use(copy);
  }
  freeifaddrs(list);
}

std::vector<mDnsSocket> openSockets(int port, const std::optional<sockaddr_storage>& preferred) {
  std::vector<mDnsSocket> sockets;
  detail::forEachInterfaceAddress(preferred, [&](sockaddr_storage& address) {
    if (auto socket = mDnsSocket::open(reinterpret_cast<sockaddr*>(&address), port)) {
      sockets.push_back(std::move(*socket));
    }
  });
  return sockets;
}

bool isExternallyVisible(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
  }
  if (address->sa_family == AF_INET6) {
    static const std::uint8_t mappedLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    const auto& bytes = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return std::memcmp(&bytes, &in6addr_loopback, 16) != 0 && std::memcmp(&bytes, mappedLoopback, 16) != 0;
  }
  return false;
}

bool same_subnet(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) {
    return false;
  }
  if (a->sa_family == AF_INET) {
    auto x = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    auto y = ntohl(reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr);
    return (x >> 8) == (y >> 8);
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 8) == 0;
  }
  return false;
}

bool sockaddrEqual(const sockaddr* a, const sockaddr_storage* b) {
  if (a->sa_family != b->ss_family) {
    return false;
  }
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, 16) == 0;
  }
  return false;
}

bool stringToSockaddr(std::string_view text, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  std::string copy(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  std::memset(out, 0, sizeof(*out));
  return false;
}

std::uint32_t getIp4(const sockaddr_storage* address) {
  return address->ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr : 0;
}

const std::uint8_t* getIp6(const sockaddr_storage* address) {
  return address->ss_family == AF_INET6
             ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
             : nullptr;
}

namespace {
std::string numericText(const sockaddr* address, std::size_t length, bool v6) {
  char host[1025] = {};
  char service[32] = {};
  if (getnameinfo(address, static_cast<socklen_t>(length), host, sizeof(host), service, sizeof(service),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  std::uint16_t port = v6 ? reinterpret_cast<const sockaddr_in6*>(address)->sin6_port
                          : reinterpret_cast<const sockaddr_in*>(address)->sin_port;
  if (port == 0) {
    return host;
  }
  return v6 ? "[" + std::string(host) + "]:" + service : std::string(host) + ":" + service;
}
} // namespace

std::string ipv4AddressToString(const sockaddr_in* address, std::size_t length) {
  return numericText(reinterpret_cast<const sockaddr*>(address), length, false);
}

std::string ipv6AddressToString(const sockaddr_in6* address, std::size_t length) {
  return numericText(reinterpret_cast<const sockaddr*>(address), length, true);
}

std::string ipAddressToString(const sockaddr* address, std::size_t length) {
  if (address->sa_family == AF_INET6) {
    return ipv6AddressToString(reinterpret_cast<const sockaddr_in6*>(address), length);
  }
  return ipv4AddressToString(reinterpret_cast<const sockaddr_in*>(address), length);
}

std::string getString(const void* message, std::size_t size, std::size_t offset, std::size_t length) {
  return detail::readName(static_cast<const std::uint8_t*>(message), size, offset, length < 257 ? 256 : length);
}

std::string toString(mdns_string_t text) {
  return text.str == nullptr ? std::string() : std::string(text.str, text.length);
}

std::string getHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return "dummy-host";
  }
  return name;
}

mDNS::mDNS(int port) : port(port) {
  int fds[2];
  if (pipe(fds) != 0) {
    LogMessage() << "Failed to open the notification channel";
    return;
  }
  wakeReadFd = fds[0];
  wakeWriteFd = fds[1];
  setNonBlocking(wakeReadFd);
  setNonBlocking(wakeWriteFd);
}

mDNS::~mDNS() {
  stop();
  if (wakeReadFd >= 0) {
    ::close(wakeReadFd);
  }
  if (wakeWriteFd >= 0) {
    ::close(wakeWriteFd);
  }
  wakeReadFd = -1;
  wakeWriteFd = -1;
}

void mDNS::notify() {
  if (wakeWriteFd >= 0) {
    char zero = 0;
    [[maybe_unused]] auto written = ::write(wakeWriteFd, &zero, 1);
  }
}

void mDNS::stop() {
  running.exchange(false);
  notify();
  if (worker.joinable()) {
    worker.join();
  }
}

void mDNS::startWorker(std::function<void()> body) {
  if (running.load()) {
    stop();
  } else if (worker.joinable()) {
    // A worker that ended by itself is still to be joined.
    worker.join();
  }
  running.exchange(true);
  worker = std::thread(std::move(body));
}

void mDNS::startService() {
  startWorker([this] { runMainLoop(); });
}

void mDNS::listen(std::function<bool(Entry, Record)> callback) {
  startWorker([this, callback = std::move(callback)]() mutable { runQueryLoop(std::move(callback)); });
}

void mDNS::setInterfaceAddress(std::string_view text) {
  sockaddr_storage parsed{};
  if (!stringToSockaddr(text, &parsed)) {
    LogMessage() << "Invalid IP address format for preferred interface: " << std::string(text);
    return;
  }
  preferredAddress = parsed;
}

void mDNS::query(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    pendingQueries.push(name);
  }
  notify();
}

std::uint16_t mDNS::queryPort(QueryPortType type) const {
  return type == QueryPortType::Ephemeral ? 0 : static_cast<std::uint16_t>(port);
}

void mDNS::drainWakePipe() const {
  char chunk[64];
  while (wakeReadFd >= 0 && ::read(wakeReadFd, chunk, sizeof(chunk)) > 0) {
  }
}

bool mDNS::readReadyDatagrams(const std::vector<mDnsSocket>& sockets, const std::vector<pollfd>& fds,
                              std::vector<std::uint8_t>& buffer,
                              const std::function<bool(std::size_t, const std::string&)>& onDatagram) const {
  if (readable(fds[0])) {
    drainWakePipe();
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (!readable(fds[i + 1])) {
      continue;
    }
    std::string sender;
    ssize_t received = receive(sockets[i].fd, buffer, sender);
    if (received > 0 && onDatagram(static_cast<std::size_t>(received), sender)) {
      return true;
    }
  }
  return false;
}

void mDNS::sendQuery(const std::vector<mDnsSocket>& sockets, const std::string& name,
                     std::vector<std::uint8_t>& /*buffer*/) {
  const std::uint32_t id = nextQueryId.fetch_add(1);
  LogMessage() << "Sending mDNS query: " << name;
  const auto mdnsPort = static_cast<std::uint16_t>(port);
  for (const auto& socket : sockets) {
    bool inet = false;
    std::uint16_t local = localPort(socket.fd, inet);
    std::uint16_t qclass = inet && local == mdnsPort ? 1 : 0x8001;
    auto message = detail::buildQuery(static_cast<std::uint16_t>(id & 0xFFFF), name, qclass);
    if (!message) {
      LogMessage() << "Failed to send mDNS query: " << std::strerror(ENOBUFS);
      continue;
    }
    if (!detail::sendMulticast(socket.fd, *message, mdnsPort)) {
      LogMessage() << "Failed to send mDNS query: " << std::strerror(errno);
    }
  }
}

void mDNS::runQueryLoop(RecordCallback callback) {
  auto sockets = openSockets(port, preferredAddress);
  if (sockets.empty()) {
    LogMessage() << "Failed to open any client sockets";
    return;
  }
  LogMessage() << "Reading mDNS query replies";
  std::vector<std::uint8_t> buffer(detail::kBufferSize);
  std::vector<pollfd> fds;
  bool stop = false;
  while (!stop) {
    std::unique_lock<std::mutex> lock(queueMutex);
    while (!pendingQueries.empty()) {
      std::string name = std::move(pendingQueries.front());
      pendingQueries.pop();
      lock.unlock();
      sendQuery(sockets, name, buffer);
      lock.lock();
    }
    lock.unlock();

    int ready = waitReadable(wakeReadFd, sockets, 5000, fds);
    if (ready < 0) {
      if (errno == EINTR) {
        if (!running.load()) {
          break;
        }
        continue;
      }
      LogMessage() << "select failed: " << std::strerror(errno);
      break;
    }
    if (ready > 0) {
      stop = readReadyDatagrams(sockets, fds, buffer, [&](std::size_t size, const std::string& sender) {
        return detail::processReply(buffer.data(), size, sender, callback);
      });
    }
    if (!running.load()) {
      break;
    }
  }
  LogMessage() << "Stopped reading mDNS query replies";
  callback = nullptr;
  sockets.clear();
}

void mDNS::executeDiscovery(const RecordCallback& callback, QueryPortType /*type*/) {
  auto sockets = openSockets(port, preferredAddress);
  if (sockets.empty()) {
    LogMessage() << "Failed to open any client sockets";
    return;
  }
  LogMessage() << "Sending DNS-SD discovery";
  const std::vector<std::uint8_t> query(std::begin(detail::kServiceTypeEnumerationQuery),
                                        std::end(detail::kServiceTypeEnumerationQuery));
  for (const auto& socket : sockets) {
    if (!detail::sendMulticast(socket.fd, query, static_cast<std::uint16_t>(port))) {
      LogMessage() << "Failed to send DNS-DS discovery: " << std::strerror(errno);
    }
  }
  LogMessage() << "Reading DNS-SD replies";
  std::vector<std::uint8_t> buffer(detail::kBufferSize);
  std::vector<pollfd> fds;
  while (true) {
    int ready = waitReadable(wakeReadFd, sockets, 5000, fds);
    if (ready == 0) {
      break;
    }
    if (ready < 0) {
      if (errno != EINTR) {
        LogMessage() << "select failed: " << std::strerror(errno);
      }
      break;
    }
    readReadyDatagrams(sockets, fds, buffer, [&](std::size_t size, const std::string& sender) {
      detail::processDiscoveryReply(buffer.data(), size, sender, callback);
      return false;
    });
  }
  LogMessage() << "Closed sockets";
}

} // namespace mdns_cpp
