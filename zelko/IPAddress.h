// An IP address of either family (or none): one interface over IPv4 and
// IPv6, where an IPv4 address and its IPv4-mapped IPv6 form compare and
// hash alike; plus CIDR networks ("address/prefix").
//   auto net = zelko::IPAddress::createNetwork("10.1.2.3/8");   // (10.0.0.0, 8)
//   zelko::IPAddress("10.9.9.9").inSubnet(net.first, net.second);  // true
#pragma once

#include <sys/socket.h>

#include <compare>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <zelko/IPAddressException.h>
#include <zelko/IPAddressV4.h>
#include <zelko/IPAddressV6.h>

namespace zelko {

class IPAddress;
using CIDRNetwork = std::pair<IPAddress, uint8_t>;

class IPAddress {
 public:
  IPAddress() noexcept : family_(AF_UNSPEC) {}
  IPAddress(const IPAddressV4& a) noexcept : family_(AF_INET) { v4_ = a; } // NOLINT
  IPAddress(const IPAddressV6& a) noexcept : family_(AF_INET6) { v6_ = a; } // NOLINT
  explicit IPAddress(in_addr a) noexcept : IPAddress(IPAddressV4(a)) {}
  explicit IPAddress(const in6_addr& a) noexcept : IPAddress(IPAddressV6(a)) {}
  // Raises IPAddressFormatException "Invalid IP address '<text>'".
  explicit IPAddress(StringPiece str);
  // Raises on null or a family other than AF_INET/AF_INET6.
  explicit IPAddress(const sockaddr* addr);

  IPAddress& operator=(const IPAddressV4& a) noexcept {
    v6_ = IPAddressV6();
    v4_ = a;
    family_ = AF_INET;
    return *this;
  }
  IPAddress& operator=(const IPAddressV6& a) noexcept {
    v6_ = a;
    family_ = AF_INET6;
    return *this;
  }

  static Expected<IPAddress, IPAddressFormatError> tryFromString(StringPiece str) noexcept;
  static Expected<IPAddress, IPAddressFormatError> tryFromSockAddr(const sockaddr* addr) noexcept;
  static bool validate(StringPiece ip) noexcept;
  static IPAddress fromBinary(ByteRange bytes);
  static Expected<IPAddress, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  static IPAddress fromLong(uint32_t src) { return IPAddress(IPAddressV4::fromLong(src)); }
  static IPAddress fromLongHBO(uint32_t src) { return IPAddress(IPAddressV4::fromLongHBO(src)); }
  static IPAddressV4 createIPv4(const IPAddress& addr);
  static IPAddressV6 createIPv6(const IPAddress& addr);

  static Expected<CIDRNetwork, CidrNetworkError> tryCreateNetwork(StringPiece ipSlashCidr, int defaultCidr = -1,
                                                                 bool mask = true);
  static CIDRNetwork createNetwork(StringPiece ipSlashCidr, int defaultCidr = -1, bool mask = true);
  static std::string networkToString(const CIDRNetwork& network);
  static CIDRNetwork longestCommonPrefix(const CIDRNetwork& one, const CIDRNetwork& two);

  sa_family_t family() const noexcept { return family_; }
  bool empty() const noexcept { return family_ == AF_UNSPEC; }
  bool isV4() const noexcept { return family_ == AF_INET; }
  bool isV6() const noexcept { return family_ == AF_INET6; }
  bool isIPv4Mapped() const noexcept { return isV6() && v6_.isIPv4Mapped(); }
  size_t bitCount() const noexcept { return isV4() ? 32 : isV6() ? 128 : 0; }
  size_t byteCount() const noexcept { return bitCount() / 8; }

  const IPAddressV4& asV4() const {
    if (!isV4()) {
      asV4Throw();
    }
    return v4_;
  }
  const IPAddressV6& asV6() const {
    if (!isV6()) {
      asV6Throw();
    }
    return v6_;
  }
  const unsigned char* bytes() const noexcept { return isV4() ? v4_.bytes() : v6_.bytes(); }

  std::string str() const;
  std::string toFullyQualified() const;
  std::string toJson() const;
  size_t hash() const noexcept;

  bool isLoopback() const;
  bool isPrivate() const;
  bool isLinkLocal() const noexcept { return isV4() ? v4_.isLinkLocal() : isV6() && v6_.isLinkLocal(); }
  bool isMulticast() const noexcept { return isV4() ? v4_.isMulticast() : isV6() && v6_.isMulticast(); }
  bool isNonroutable() const noexcept { return isV4() ? v4_.isNonroutable() : isV6() && !v6_.isRoutable(); }
  bool isZero() const noexcept { return isV4() ? v4_.isZero() : isV6() && v6_.isZero(); }
  IPAddress mask(uint8_t numBits) const;
  uint8_t getNthMSByte(size_t byteIndex) const;
  bool getNthMSBit(size_t bitIndex) const;

  bool inSubnet(const IPAddress& subnet, uint8_t cidr) const;
  bool inSubnet(StringPiece cidrNetwork) const;
  bool inSubnetWithMask(const IPAddress& subnet, ByteRange mask) const;

  friend bool operator==(const IPAddress& a, const IPAddress& b);
  friend std::strong_ordering operator<=>(const IPAddress& a, const IPAddress& b);

 private:
  [[noreturn]] void asV4Throw() const;
  [[noreturn]] void asV6Throw() const;

  IPAddressV4 v4_;
  IPAddressV6 v6_;
  sa_family_t family_;
};

std::ostream& operator<<(std::ostream& os, const IPAddress& addr);
void toAppend(IPAddress addr, std::string* result);
void toAppend(IPAddress addr, basic_zqstring<char>* result);
inline size_t hash_value(const IPAddress& addr) noexcept {
  return addr.hash();
}

} // namespace zelko

template <>
struct std::hash<zelko::IPAddress> {
  size_t operator()(const zelko::IPAddress& a) const noexcept { return a.hash(); }
};
