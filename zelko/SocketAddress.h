// The endpoint of a socket: an IP address with a port, a Unix-domain path,
// or a vsock context id with a port. Built from text (with or without name
// resolution), from socket records or from a connected socket; turned back
// into socket records, log text, and compared, ordered and hashed as a key.
//   zelko::SocketAddress a("127.0.0.1", 8080);
//   sockaddr_storage ss;
//   socklen_t len = a.getAddress(&ss);
//   a.describe();   // "127.0.0.1:8080"
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>

#include <zelko/IPAddress.h>
#include <zelko/net/NetworkSocket.h>

struct sockaddr_vm;

namespace zelko {

class SocketAddress {
 public:
  // Constructors rather than member initialisers: the variant needs them
  // before SocketAddress is complete.
  struct IPAddr {
    IPAddr() noexcept : port(0) {}
    IPAddr(const IPAddress& i, uint16_t p) noexcept : ip(i), port(p) {}
    IPAddress ip;
    uint16_t port;
  };
  // Owns a whole sockaddr_un; `len` counts its meaningful bytes (2 to 110).
  struct ExternalUnixAddr {
    ExternalUnixAddr() noexcept : len(0) {}
    ExternalUnixAddr(std::unique_ptr<sockaddr_un> a, socklen_t l) noexcept : addr(std::move(a)), len(l) {}
    std::unique_ptr<sockaddr_un> addr;
    socklen_t len;
  };
  struct VsockAddr {
    VsockAddr() noexcept : cid(0), port(0) {}
    VsockAddr(uint32_t c, uint32_t p) noexcept : cid(c), port(p) {}
    uint32_t cid;
    uint32_t port;
    // "any", "hypervisor", "local", "host", or null for other ids.
    const char* getMappedName() const noexcept;
  };

  SocketAddress() = default;
  // setFromHostPort when `allowNameLookup`, else setFromIpPort.
  SocketAddress(const char* host, uint16_t port, bool allowNameLookup = false);
  SocketAddress(const std::string& host, uint16_t port, bool allowNameLookup = false)
      : SocketAddress(host.c_str(), port, allowNameLookup) {}
  SocketAddress(const IPAddress& ip, uint16_t port) { setFromIpAddrPort(ip, port); }
  SocketAddress(const SocketAddress& other);
  SocketAddress(SocketAddress&& other) noexcept;
  SocketAddress& operator=(const SocketAddress& other);
  SocketAddress& operator=(SocketAddress&& other) noexcept;
  ~SocketAddress();

  // All setters replace the whole value only on success.
  void setFromIpPort(const char* ip, uint16_t port);
  void setFromIpPort(const std::string& ip, uint16_t port) { setFromIpPort(ip.c_str(), port); }
  void setFromIpPort(StringPiece addressAndPort);
  void setFromHostPort(const char* host, uint16_t port);
  void setFromHostPort(const std::string& host, uint16_t port) { setFromHostPort(host.c_str(), port); }
  void setFromHostPort(StringPiece hostAndPort);
  void setFromLocalPort(uint16_t port);
  void setFromLocalPort(const char* port);
  void setFromLocalIpPort(const char* addressAndPort);
  void setFromIpAddrPort(const IPAddress& ip, uint16_t port);
  void setFromVsockCIDPort(uint32_t cid, uint32_t port);
  // Raises std::invalid_argument for a path above 108 bytes.
  void setFromPath(StringPiece path);
  void setFromAddrInfo(const addrinfo* info);
  void setFromLocalAddr(const addrinfo* info);
  void setFromSockaddr(const sockaddr* address);
  // Checks `addrlen` against the family's record size; never reads past it.
  void setFromSockaddr(const sockaddr* address, socklen_t addrlen);
  void setFromSockaddr(const sockaddr_in* address);
  void setFromSockaddr(const sockaddr_in6* address);
  void setFromSockaddr(const sockaddr_vm* address);
  void setFromSockaddr(const sockaddr_un* address, socklen_t addrlen);
  void updateUnixAddressLength(socklen_t addrlen);
  // Raise std::system_error "setFromSocket() failed" when the call fails.
  void setFromPeerAddress(NetworkSocket socket);
  void setFromLocalAddress(NetworkSocket socket);
  void setFromSocket(NetworkSocket socket, int (*fn)(NetworkSocket, sockaddr*, socklen_t*));

  sa_family_t getFamily() const noexcept;
  bool empty() const noexcept { return getFamily() == AF_UNSPEC; }
  bool isInitialized() const noexcept { return !empty(); }
  bool isFamilyInet() const noexcept;
  const IPAddress& getIPAddress() const;
  uint16_t getPort() const;
  void setPort(uint16_t port);
  uint32_t getVsockCID() const;
  uint32_t getVsockPort() const;
  std::string getPath() const;
  std::string getAddressStr() const;
  void getAddressStr(char* buf, size_t buflen) const;
  std::string getFullyQualified() const;
  void getIpString(char* buf, size_t buflen, int flags) const;
  std::string getIpString(int flags) const;
  std::string getHostStr() const { return getIpString(0); }
  socklen_t getActualSize() const;
  // Fills the record; returns its length. Raises std::bad_variant_access when uninitialized.
  socklen_t getAddress(sockaddr_storage* addr) const;
  std::string describe() const;

  bool tryConvertToIPv4();
  bool convertToIPv4();
  bool mapToIPv6();
  bool isPrivateAddress() const;
  bool isLoopbackAddress() const;
  bool prefixMatch(const SocketAddress& other, unsigned prefixLength) const;

  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const { return !(*this == other); }
  bool operator<(const SocketAddress& other) const;
  size_t hash() const;

  // Resolves with AI_PASSIVE|AI_NUMERICSERV added; the caller frees the list.
  static addrinfo* getAddrInfo(const char* host, uint16_t port, int flags);
  static addrinfo* getAddrInfo(const char* host, const char* port, int flags);
  static int getPortFrom(const sockaddr* address);
  static const char* getFamilyNameFrom(const sockaddr* address, const char* defaultResult = nullptr);

 private:
  sockaddr_un* ensureUnix();
  void setFromAddrInfoList(addrinfo* results, bool preferV6);

  std::variant<IPAddr, ExternalUnixAddr, VsockAddr> storage_;
};

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr);
inline size_t hash_value(const SocketAddress& address) {
  return address.hash();
}

} // namespace zelko

template <>
struct std::hash<zelko::SocketAddress> {
  size_t operator()(const zelko::SocketAddress& a) const { return a.hash(); }
};
