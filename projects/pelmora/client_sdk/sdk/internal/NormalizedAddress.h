// An interface address reduced to what identifies it (family, address bytes
// and, for IPv6, the scope), with a total order so it can key sets and maps.
#pragma once

#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <string>

namespace boost::asio::ip {
class address;
} // namespace boost::asio::ip

namespace pelmora::sdk::internal {

struct NormalizedAddress {
  sockaddr_storage storage{};
  std::uint32_t length = 0; // 16 for IPv4, 28 for IPv6, 0 for empty

  // Null or another family gives the empty address.
  static NormalizedAddress fromSockaddr(const sockaddr* address);
  // Keeps an IPv6 scope only for a link-local address.
  static NormalizedAddress fromAsioAddress(const boost::asio::ip::address& address);

  bool isLoopback() const;
  bool isLinkLocal() const;
  // Numeric text without port or scope; "<unknown>" for the empty address.
  std::string toString() const;

  // Shorter first (IPv4 before IPv6), then the bytes unsigned.
  std::strong_ordering operator<=>(const NormalizedAddress& other) const;
  bool operator==(const NormalizedAddress& other) const;
};

} // namespace pelmora::sdk::internal
