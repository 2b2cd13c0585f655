#include <projects/pelmora/client_sdk/sdk/internal/NormalizedAddress.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include <cstring>

namespace pelmora::sdk::internal {

NormalizedAddress NormalizedAddress::fromSockaddr(const sockaddr* address) {
  NormalizedAddress out;
  if (address == nullptr) {
    return out;
  }
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_addr = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    out.length = sizeof(sockaddr_in);
  } else if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in->sin6_addr;
    v6->sin6_scope_id = in->sin6_scope_id;
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

NormalizedAddress NormalizedAddress::fromAsioAddress(const boost::asio::ip::address& address) {
  NormalizedAddress out;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    out.length = sizeof(sockaddr_in);
  } else {
    auto v6address = address.to_v6();
    auto bytes = v6address.to_bytes();
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) {
      v6->sin6_scope_id = static_cast<std::uint32_t>(v6address.scope_id());
    }
    out.length = sizeof(sockaddr_in6);
  }
  return out;
}

bool NormalizedAddress::isLoopback() const {
  if (storage.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, &in6addr_loopback, 16) == 0;
  }
  return false;
}

bool NormalizedAddress::isLinkLocal() const {
  if (storage.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 16) == 0xA9FE;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* bytes = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr.s6_addr;
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  }
  return false;
}

std::string NormalizedAddress::toString() const {
  char text[46] = {};
  if (storage.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof(text));
    return text;
  }
  if (storage.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof(text));
    return text;
  }
  return "<unknown>";
}

std::strong_ordering NormalizedAddress::operator<=>(const NormalizedAddress& other) const {
  if (length != other.length) {
    return length <=> other.length;
  }
  int order = std::memcmp(&storage, &other.storage, length);
  return order <=> 0;
}

bool NormalizedAddress::operator==(const NormalizedAddress& other) const {
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

} // namespace pelmora::sdk::internal
