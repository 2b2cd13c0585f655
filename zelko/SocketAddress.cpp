#include <zelko/SocketAddress.h>

#include <linux/vm_sockets.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include <zelko/Exception.h>
#include <zelko/detail/IPAddressSource.h>
#include <zelko/net/NetOps.h>

namespace zelko {

namespace {

constexpr size_t kUnixPathMax = sizeof(sockaddr_un::sun_path); // 108
constexpr socklen_t kUnixMaxLen = sizeof(sockaddr_un);          // 110
constexpr socklen_t kFamilyLen = sizeof(sa_family_t);           // 2

struct FreeAddrInfo {
  void operator()(addrinfo* p) const {
    if (p) {
      ::freeaddrinfo(p);
    }
  }
};

uint64_t hashCombine(uint64_t seed, uint64_t v) {
  constexpr uint64_t kMul = 0xC6A4A7935BD1E995ULL;
  uint64_t k = v * kMul;
  k ^= k >> 47;
  k *= kMul;
  return (seed ^ k) * kMul + 0xE6546B64;
}

} // namespace

const char* SocketAddress::VsockAddr::getMappedName() const noexcept {
  switch (cid) {
    case 0xFFFFFFFFu:
      return "any";
    case 0:
      return "hypervisor";
    case 1:
      return "local";
    case 2:
      return "host";
    default:
      return nullptr;
  }
}

SocketAddress::SocketAddress(const char* host, uint16_t port, bool allowNameLookup) {
  if (allowNameLookup) {
    setFromHostPort(host, port);
  } else {
    setFromIpPort(host, port);
  }
}

SocketAddress::SocketAddress(const SocketAddress& other) {
  *this = other;
}

SocketAddress::SocketAddress(SocketAddress&& other) noexcept {
  *this = std::move(other);
}

SocketAddress& SocketAddress::operator=(const SocketAddress& other) {
  if (this == &other) {
    return *this;
  }
  if (auto* u = std::get_if<ExternalUnixAddr>(&other.storage_)) {
    sockaddr_un* mine = ensureUnix();
    std::memset(mine, 0, sizeof(*mine));
    std::memcpy(mine, u->addr.get(), u->len);
    std::get<ExternalUnixAddr>(storage_).len = u->len;
  } else if (auto* ip = std::get_if<IPAddr>(&other.storage_)) {
    storage_ = *ip;
  } else {
    storage_ = std::get<VsockAddr>(other.storage_);
  }
  return *this;
}

SocketAddress& SocketAddress::operator=(SocketAddress&& other) noexcept {
  // Every address owns its own block, so a move copies as well.
  if (this == &other) {
    return *this;
  }
  if (auto* u = std::get_if<ExternalUnixAddr>(&other.storage_)) {
    if (!std::holds_alternative<ExternalUnixAddr>(storage_)) {
      storage_ = ExternalUnixAddr{std::move(u->addr), u->len};
      other.storage_ = ExternalUnixAddr{std::make_unique<sockaddr_un>(), u->len};
      auto* o = std::get<ExternalUnixAddr>(other.storage_).addr.get();
      std::memcpy(o, std::get<ExternalUnixAddr>(storage_).addr.get(), sizeof(sockaddr_un));
      return *this;
    }
    auto& mine = std::get<ExternalUnixAddr>(storage_);
    std::memset(mine.addr.get(), 0, sizeof(sockaddr_un));
    std::memcpy(mine.addr.get(), u->addr.get(), u->len);
    mine.len = u->len;
  } else if (auto* ip = std::get_if<IPAddr>(&other.storage_)) {
    storage_ = *ip;
  } else {
    storage_ = std::get<VsockAddr>(other.storage_);
  }
  return *this;
}

SocketAddress::~SocketAddress() = default;

sockaddr_un* SocketAddress::ensureUnix() {
  if (auto* u = std::get_if<ExternalUnixAddr>(&storage_)) {
    return u->addr.get();
  }
  ExternalUnixAddr u;
  u.addr = std::make_unique<sockaddr_un>();
  std::memset(u.addr.get(), 0, sizeof(sockaddr_un));
  u.addr->sun_family = AF_UNIX;
  u.len = kFamilyLen;
  storage_ = std::move(u);
  return std::get<ExternalUnixAddr>(storage_).addr.get();
}

// ---- resolution ------------------------------------------------------------

addrinfo* SocketAddress::getAddrInfo(const char* host, uint16_t port, int flags) {
  char serviceBuf[8];
  std::snprintf(serviceBuf, sizeof(serviceBuf), "%u", static_cast<unsigned>(port));
  return getAddrInfo(host, serviceBuf, flags);
}

addrinfo* SocketAddress::getAddrInfo(const char* host, const char* port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | flags;
  addrinfo* results = nullptr;
  int error = ::getaddrinfo(host, port, &hints, &results);
  if (error != 0) {
    const char* msg = ::gai_strerror(error);
    throw std::system_error(error, std::generic_category(),
                            fmt::format("Failed to resolve address for '{}': {} (error={})", host ? host : "<null>",
                                        msg ? msg : "Unknown error", error));
  }
  return results;
}

void SocketAddress::setFromAddrInfoList(addrinfo* results, bool preferV6) {
  std::unique_ptr<addrinfo, FreeAddrInfo> guard(results);
  if (preferV6) {
    setFromLocalAddr(results);
  } else {
    setFromAddrInfo(results);
  }
}

void SocketAddress::setFromIpPort(const char* ip, uint16_t port) {
  setFromAddrInfoList(getAddrInfo(ip, port, AI_NUMERICHOST), false);
}

void SocketAddress::setFromHostPort(const char* host, uint16_t port) {
  setFromAddrInfoList(getAddrInfo(host, port, 0), false);
}

namespace {

// Splits "<host>:<port>" at the last ':' and strips brackets from the host.
std::pair<std::string, std::string> splitHostPort(StringPiece text) {
  std::string s(text.begin(), text.end());
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("expected a host and port string of the form \"<host>:<port>\"");
  }
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

} // namespace

void SocketAddress::setFromIpPort(StringPiece addressAndPort) {
  auto [host, port] = splitHostPort(addressAndPort);
  setFromAddrInfoList(getAddrInfo(host.c_str(), port.c_str(), AI_NUMERICHOST), false);
}

void SocketAddress::setFromHostPort(StringPiece hostAndPort) {
  auto [host, port] = splitHostPort(hostAndPort);
  setFromAddrInfoList(getAddrInfo(host.c_str(), port.c_str(), 0), false);
}

void SocketAddress::setFromLocalPort(uint16_t port) {
  setFromAddrInfoList(getAddrInfo(nullptr, port, AI_ADDRCONFIG), true);
}

void SocketAddress::setFromLocalPort(const char* port) {
  setFromAddrInfoList(getAddrInfo(nullptr, port, AI_ADDRCONFIG), true);
}

void SocketAddress::setFromLocalIpPort(const char* addressAndPort) {
  std::string s(addressAndPort);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) {
    setFromAddrInfoList(getAddrInfo(nullptr, s.c_str(), AI_NUMERICHOST | AI_ADDRCONFIG), true);
    return;
  }
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  setFromAddrInfoList(getAddrInfo(host.c_str(), port.c_str(), AI_NUMERICHOST | AI_ADDRCONFIG), true);
}

void SocketAddress::setFromIpAddrPort(const IPAddress& ip, uint16_t port) {
  storage_ = IPAddr{ip, port};
}

void SocketAddress::setFromVsockCIDPort(uint32_t cid, uint32_t port) {
  storage_ = VsockAddr{cid, port};
}

void SocketAddress::setFromPath(StringPiece path) {
  if (path.size() > kUnixPathMax) {
    throw std::invalid_argument("socket path too large to fit into sockaddr_un");
  }
  sockaddr_un* u = ensureUnix();
  std::memset(u->sun_path, 0, kUnixPathMax);
  std::memcpy(u->sun_path, path.begin(), path.size());
  std::get<ExternalUnixAddr>(storage_).len = static_cast<socklen_t>(kFamilyLen + path.size());
}

void SocketAddress::setFromAddrInfo(const addrinfo* info) {
  setFromSockaddr(info->ai_addr, info->ai_addrlen);
}

void SocketAddress::setFromLocalAddr(const addrinfo* info) {
  for (const addrinfo* ai = info; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) {
      setFromSockaddr(ai->ai_addr, ai->ai_addrlen);
      return;
    }
  }
  setFromSockaddr(info->ai_addr, info->ai_addrlen);
}

// ---- socket records ----------------------------------------------------------

void SocketAddress::setFromSockaddr(const sockaddr* address) {
  switch (address->sa_family) {
    case AF_INET:
      setFromSockaddr(reinterpret_cast<const sockaddr_in*>(address));
      return;
    case AF_INET6:
      setFromSockaddr(reinterpret_cast<const sockaddr_in6*>(address));
      return;
    case AF_VSOCK:
      setFromSockaddr(reinterpret_cast<const sockaddr_vm*>(address));
      return;
    case AF_UNIX:
      throw std::invalid_argument(
          "SocketAddress::setFromSockaddr(): the address length must be explicitly specified when setting AF_UNIX "
          "addresses");
    default:
      throw std::invalid_argument(
          fmt::format("SocketAddress::setFromSockaddr() called with unsupported address type {}", address->sa_family));
  }
}

void SocketAddress::setFromSockaddr(const sockaddr* address, socklen_t addrlen) {
  if (addrlen < kFamilyLen) {
    throw std::invalid_argument("SocketAddress::setFromSockaddr() called with length too short for a sockaddr");
  }
  switch (address->sa_family) {
    case AF_INET:
      if (addrlen < sizeof(sockaddr_in)) {
        throw std::invalid_argument(
            "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in");
      }
      setFromSockaddr(reinterpret_cast<const sockaddr_in*>(address));
      return;
    case AF_INET6:
      if (addrlen < sizeof(sockaddr_in6)) {
        throw std::invalid_argument(
            "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_in6");
      }
      setFromSockaddr(reinterpret_cast<const sockaddr_in6*>(address));
      return;
    case AF_UNIX:
      setFromSockaddr(reinterpret_cast<const sockaddr_un*>(address), addrlen);
      return;
    case AF_VSOCK:
      // A record shorter than sockaddr_vm would make us read past its end.
      if (addrlen < sizeof(sockaddr_vm)) {
        throw std::invalid_argument(
            "SocketAddress::setFromSockaddr() called with length too short for a sockaddr_vm");
      }
      setFromSockaddr(reinterpret_cast<const sockaddr_vm*>(address));
      return;
    default:
      throw std::invalid_argument("SocketAddress::setFromSockaddr() called with unsupported address type");
  }
}

void SocketAddress::setFromSockaddr(const sockaddr_in* address) {
  storage_ = IPAddr{IPAddress(reinterpret_cast<const sockaddr*>(address)), ntohs(address->sin_port)};
}

void SocketAddress::setFromSockaddr(const sockaddr_in6* address) {
  storage_ = IPAddr{IPAddress(reinterpret_cast<const sockaddr*>(address)), ntohs(address->sin6_port)};
}

void SocketAddress::setFromSockaddr(const sockaddr_vm* address) {
  storage_ = VsockAddr{address->svm_cid, address->svm_port};
}

void SocketAddress::setFromSockaddr(const sockaddr_un* address, socklen_t addrlen) {
  if (addrlen < kFamilyLen) {
    throw std::invalid_argument(
        "SocketAddress: attempted to set a Unix socket with a length too short for a sockaddr_un");
  }
  if (addrlen > kUnixMaxLen) {
    throw std::invalid_argument("SocketAddress::setFromSockaddr() called with length too long for a sockaddr_un");
  }
  sockaddr_un* u = ensureUnix();
  std::memset(u, 0, sizeof(*u));
  std::memcpy(u, address, addrlen);
  updateUnixAddressLength(addrlen);
}

void SocketAddress::updateUnixAddressLength(socklen_t addrlen) {
  if (addrlen < kFamilyLen) {
    throw std::invalid_argument(
        "SocketAddress: attempted to set a Unix socket with a length too short for a sockaddr_un");
  }
  auto& u = std::get<ExternalUnixAddr>(storage_);
  u.len = addrlen;
  if (addrlen > kFamilyLen && u.addr->sun_path[0] != '\0') {
    size_t maxLen = addrlen - kFamilyLen;
    size_t n = strnlen(u.addr->sun_path, maxLen);
    u.len = static_cast<socklen_t>(kFamilyLen + n);
  }
  // Zero what lies past the meaningful bytes so comparisons never see stale data.
  auto* raw = reinterpret_cast<char*>(u.addr.get());
  std::memset(raw + u.len, 0, sizeof(sockaddr_un) - u.len);
}

void SocketAddress::setFromPeerAddress(NetworkSocket socket) {
  setFromSocket(socket, netops::getpeername);
}

void SocketAddress::setFromLocalAddress(NetworkSocket socket) {
  setFromSocket(socket, netops::getsockname);
}

void SocketAddress::setFromSocket(NetworkSocket socket, int (*fn)(NetworkSocket, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fn(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    throwSystemError("setFromSocket() failed");
  }
  setFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// ---- reading -----------------------------------------------------------------

sa_family_t SocketAddress::getFamily() const noexcept {
  if (auto* ip = std::get_if<IPAddr>(&storage_)) {
    return ip->ip.family();
  }
  if (std::holds_alternative<ExternalUnixAddr>(storage_)) {
    return AF_UNIX;
  }
  return AF_VSOCK;
}

bool SocketAddress::isFamilyInet() const noexcept {
  auto f = getFamily();
  return f == AF_INET || f == AF_INET6;
}

const IPAddress& SocketAddress::getIPAddress() const {
  auto* ip = std::get_if<IPAddr>(&storage_);
  if (!ip || !isFamilyInet()) {
    throw InvalidAddressFamilyException(getFamily());
  }
  return ip->ip;
}

uint16_t SocketAddress::getPort() const {
  if (!isFamilyInet()) {
    throw std::invalid_argument("SocketAddress::getPort() called on non-IP address");
  }
  return std::get<IPAddr>(storage_).port;
}

void SocketAddress::setPort(uint16_t port) {
  if (!isFamilyInet()) {
    throw std::invalid_argument("SocketAddress::setPort() called on non-IP address");
  }
  std::get<IPAddr>(storage_).port = port;
}

uint32_t SocketAddress::getVsockCID() const {
  auto* v = std::get_if<VsockAddr>(&storage_);
  if (!v) {
    throw std::invalid_argument("SocketAddress: attempting to get CID for a non-VSOCK address");
  }
  return v->cid;
}

uint32_t SocketAddress::getVsockPort() const {
  auto* v = std::get_if<VsockAddr>(&storage_);
  if (!v) {
    throw std::invalid_argument("SocketAddress::getVsockPort() called on non-VSOCK address");
  }
  return v->port;
}

std::string SocketAddress::getPath() const {
  auto* u = std::get_if<ExternalUnixAddr>(&storage_);
  if (!u) {
    throw std::invalid_argument("SocketAddress: attempting to get path for a non-Unix address");
  }
  size_t pathLen = u->len - kFamilyLen;
  if (pathLen == 0) {
    return std::string();
  }
  if (u->addr->sun_path[0] == '\0') {
    return std::string(u->addr->sun_path, pathLen);
  }
  return std::string(u->addr->sun_path, strnlen(u->addr->sun_path, pathLen));
}

std::string SocketAddress::getAddressStr() const {
  if (!isFamilyInet()) {
    throw std::invalid_argument("Can't get address str for non ip address");
  }
  return std::get<IPAddr>(storage_).ip.str();
}

void SocketAddress::getAddressStr(char* buf, size_t buflen) const {
  auto s = getAddressStr();
  if (buflen == 0) {
    return;
  }
  size_t n = std::min(s.size(), buflen - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

std::string SocketAddress::getFullyQualified() const {
  if (!isFamilyInet()) {
    throw std::invalid_argument("Can't get address str for non ip address");
  }
  return std::get<IPAddr>(storage_).ip.toFullyQualified();
}

void SocketAddress::getIpString(char* buf, size_t buflen, int flags) const {
  if (!isFamilyInet()) {
    throw std::invalid_argument("SocketAddress: attempting to get IP address for a non-IP address");
  }
  sockaddr_storage ss{};
  getAddress(&ss);
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), sizeof(ss), buf, static_cast<socklen_t>(buflen),
                         nullptr, 0, flags);
  if (rc != 0) {
    const char* msg = ::gai_strerror(rc);
    throw std::system_error(rc, std::generic_category(),
                            fmt::format("getnameinfo() failed in getIpString() error = {}", msg ? msg : "Unknown error"));
  }
}

std::string SocketAddress::getIpString(int flags) const {
  char buf[NI_MAXHOST];
  getIpString(buf, sizeof(buf), flags);
  return buf;
}

socklen_t SocketAddress::getActualSize() const {
  switch (getFamily()) {
    case AF_UNSPEC:
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    case AF_UNIX:
      return std::get<ExternalUnixAddr>(storage_).len;
    default:
      return sizeof(sockaddr_vm);
  }
}

socklen_t SocketAddress::getAddress(sockaddr_storage* addr) const {
  if (auto* ip = std::get_if<IPAddr>(&storage_)) {
    if (ip->ip.empty()) {
      throw std::bad_variant_access();
    }
    if (addr == nullptr) {
      throw IPAddressFormatException("dest must not be null");
    }
    std::memset(addr, 0, sizeof(*addr));
    if (ip->ip.isV4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(addr);
      sin->sin_family = AF_INET;
      sin->sin_addr = ip->ip.asV4().toAddr();
      sin->sin_port = htons(ip->port);
      return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = ip->ip.asV6().toAddr();
    sin6->sin6_port = htons(ip->port);
    sin6->sin6_scope_id = ip->ip.asV6().getScopeId();
    return sizeof(sockaddr_in6);
  }
  if (auto* v = std::get_if<VsockAddr>(&storage_)) {
    auto* svm = reinterpret_cast<sockaddr_vm*>(addr);
    std::memset(svm, 0, sizeof(*svm));
    svm->svm_family = AF_VSOCK;
    svm->svm_port = v->port;
    svm->svm_cid = v->cid;
    return sizeof(sockaddr_vm);
  }
  auto& u = std::get<ExternalUnixAddr>(storage_);
  std::memcpy(addr, u.addr.get(), sizeof(sockaddr_un));
  return u.len;
}

std::string SocketAddress::describe() const {
  if (auto* ip = std::get_if<IPAddr>(&storage_)) {
    if (ip->ip.isV4()) {
      return fmt::format("{}:{}", ip->ip.str(), ip->port);
    }
    if (ip->ip.isV6()) {
      return fmt::format("[{}]:{}", ip->ip.str(), ip->port);
    }
    return "<uninitialized address>";
  }
  if (auto* v = std::get_if<VsockAddr>(&storage_)) {
    if (const char* name = v->getMappedName()) {
      return fmt::format("[{}:{}]", name, v->port);
    }
    return fmt::format("[{}:{}]", v->cid, v->port);
  }
  auto& u = std::get<ExternalUnixAddr>(storage_);
  if (u.len == kFamilyLen) {
    return "<anonymous unix address>";
  }
  if (u.addr->sun_path[0] == '\0') {
    return "<abstract unix address>";
  }
  return getPath();
}

// ---- conversions -------------------------------------------------------------

bool SocketAddress::tryConvertToIPv4() {
  auto* ip = std::get_if<IPAddr>(&storage_);
  if (!ip || !ip->ip.isIPv4Mapped()) {
    return false;
  }
  ip->ip = IPAddress::createIPv4(ip->ip);
  return true;
}

bool SocketAddress::convertToIPv4() {
  if (!tryConvertToIPv4()) {
    throw std::invalid_argument("convertToIPv4() called on an address that is not an IPv4-mapped address");
  }
  return true;
}

bool SocketAddress::mapToIPv6() {
  auto* ip = std::get_if<IPAddr>(&storage_);
  if (!ip || !ip->ip.isV4()) {
    return false;
  }
  ip->ip = IPAddress::createIPv6(ip->ip);
  return true;
}

bool SocketAddress::isPrivateAddress() const {
  auto f = getFamily();
  if (f == AF_UNIX || f == AF_VSOCK) {
    return true;
  }
  if (f == AF_UNSPEC) {
    throw InvalidAddressFamilyException("empty address");
  }
  return std::get<IPAddr>(storage_).ip.isPrivate();
}

bool SocketAddress::isLoopbackAddress() const {
  auto f = getFamily();
  if (f == AF_VSOCK) {
    return std::get<VsockAddr>(storage_).cid == VMADDR_CID_LOCAL;
  }
  if (f == AF_UNIX) {
    return true;
  }
  if (f == AF_UNSPEC) {
    throw InvalidAddressFamilyException("empty address");
  }
  return std::get<IPAddr>(storage_).ip.isLoopback();
}

bool SocketAddress::prefixMatch(const SocketAddress& other, unsigned prefixLength) const {
  if (getFamily() != other.getFamily() || !isFamilyInet()) {
    return false;
  }
  const auto& a = std::get<IPAddr>(storage_).ip;
  const auto& b = std::get<IPAddr>(other.storage_).ip;
  uint8_t bits = static_cast<uint8_t>(a.bitCount());
  auto common = IPAddress::longestCommonPrefix({a, bits}, {b, bits});
  return common.second >= prefixLength;
}

// ---- comparison and hashing ------------------------------------------------

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (getFamily() != other.getFamily()) {
    return false;
  }
  switch (getFamily()) {
    case AF_UNSPEC:
      return true;
    case AF_INET:
    case AF_INET6: {
      const auto& a = std::get<IPAddr>(storage_);
      const auto& b = std::get<IPAddr>(other.storage_);
      return a.ip == b.ip && a.port == b.port;
    }
    case AF_UNIX: {
      const auto& a = std::get<ExternalUnixAddr>(storage_);
      const auto& b = std::get<ExternalUnixAddr>(other.storage_);
      if (a.len == kFamilyLen) {
        return false; // anonymous addresses equal nothing
      }
      return a.len == b.len && std::memcmp(a.addr->sun_path, b.addr->sun_path, a.len - kFamilyLen) == 0;
    }
    default: {
      const auto& a = std::get<VsockAddr>(storage_);
      const auto& b = std::get<VsockAddr>(other.storage_);
      return a.cid == b.cid && a.port == b.port;
    }
  }
}

bool SocketAddress::operator<(const SocketAddress& other) const {
  if (getFamily() != other.getFamily()) {
    return getFamily() < other.getFamily();
  }
  switch (getFamily()) {
    case AF_INET:
    case AF_INET6: {
      const auto& a = std::get<IPAddr>(storage_);
      const auto& b = std::get<IPAddr>(other.storage_);
      if (a.port != b.port) {
        return a.port < b.port;
      }
      return a.ip < b.ip;
    }
    case AF_UNIX: {
      const auto& a = std::get<ExternalUnixAddr>(storage_);
      const auto& b = std::get<ExternalUnixAddr>(other.storage_);
      if (a.len == kFamilyLen) {
        return false;
      }
      if (b.len == kFamilyLen) {
        return true;
      }
      if (a.len != b.len) {
        return a.len < b.len;
      }
      return std::memcmp(a.addr->sun_path, b.addr->sun_path, a.len - kFamilyLen) < 0;
    }
    default:
      throw std::invalid_argument("SocketAddress: unsupported address family for comparing");
  }
}

size_t SocketAddress::hash() const {
  uint64_t seed = detail::twangMix64(getFamily());
  switch (getFamily()) {
    case AF_UNSPEC:
      seed = hashCombine(seed, 0);
      break;
    case AF_INET:
    case AF_INET6: {
      const auto& a = std::get<IPAddr>(storage_);
      seed = hashCombine(seed, a.port);
      seed = hashCombine(seed, a.ip.hash());
      break;
    }
    case AF_UNIX: {
      const auto& u = std::get<ExternalUnixAddr>(storage_);
      for (socklen_t i = 0; i < u.len - kFamilyLen; ++i) {
        seed = hashCombine(seed, detail::twangMix64(static_cast<uint64_t>(static_cast<int64_t>(
                                     static_cast<int8_t>(u.addr->sun_path[i])))));
      }
      break;
    }
    default: {
      const auto& v = std::get<VsockAddr>(storage_);
      seed = hashCombine(seed, v.port);
      seed = hashCombine(seed, v.cid);
      break;
    }
  }
  return seed;
}

int SocketAddress::getPortFrom(const sockaddr* address) {
  switch (address->sa_family) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    case AF_VSOCK:
      return static_cast<int>(reinterpret_cast<const sockaddr_vm*>(address)->svm_port);
    default:
      return -1;
  }
}

const char* SocketAddress::getFamilyNameFrom(const sockaddr* address, const char* defaultResult) {
  switch (address->sa_family) {
    case AF_UNSPEC:
      return "AF_UNSPEC";
    case AF_UNIX:
      return "AF_UNIX";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    case AF_VSOCK:
      return "AF_VSOCK";
    default:
      return defaultResult;
  }
}

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr) {
  return os << addr.describe();
}

} // namespace zelko
