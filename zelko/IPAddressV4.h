// One IPv4 address as a plain value: parse and print the dotted quad,
// convert to integers, bytes and reverse-lookup names, mask, test subnet
// membership and classify special ranges.
//   zelko::IPAddressV4 a("10.1.2.3");
//   a.inSubnet(zelko::IPAddressV4("10.0.0.0"), 8);   // true
//   a.mask(16).str();                                  // "10.1.0.0"
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include <zelko/Expected.h>
#include <zelko/IPAddressException.h>
#include <zelko/Range.h>
#include <zelko/Unit.h>

namespace zelko {

class IPAddress;
class IPAddressV4;
class IPAddressV6;
template <class Char>
class basic_zqstring;

using CIDRNetworkV4 = std::pair<IPAddressV4, uint8_t>;

class IPAddressV4 {
 public:
  static constexpr size_t kBitCount = 32;
  static constexpr size_t kByteCount = 4;
  using ByteArray4 = std::array<uint8_t, 4>;

  static constexpr size_t bitCount() { return kBitCount; }
  static constexpr size_t byteCount() { return kByteCount; }

  IPAddressV4() = default;
  explicit IPAddressV4(const ByteArray4& src) noexcept : addr_(src) {}
  explicit IPAddressV4(const in_addr src) noexcept { std::memcpy(addr_.data(), &src, 4); }
  // Raises IPAddressFormatException "Invalid IPv4 address '<text>'".
  explicit IPAddressV4(StringPiece addr);

  static Expected<IPAddressV4, IPAddressFormatError> tryFromString(StringPiece str) noexcept;
  static bool validate(StringPiece ip) noexcept { return tryFromString(ip).hasValue(); }
  static IPAddressV4 fromLong(uint32_t src) noexcept;
  static IPAddressV4 fromLongHBO(uint32_t src) noexcept;
  static uint32_t toLong(StringPiece ip);
  static uint32_t toLongHBO(StringPiece ip);
  static IPAddressV4 fromBinary(ByteRange bytes);
  static Expected<IPAddressV4, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  Expected<Unit, IPAddressFormatError> trySetFromBinary(ByteRange bytes) noexcept;
  static IPAddressV4 fromInverseArpaName(const std::string& arpaname);

  IPAddressV6 createIPv6() const;
  IPAddressV6 getIPv6For6To4() const;

  // The address in network byte order.
  uint32_t toLong() const noexcept {
    uint32_t v;
    std::memcpy(&v, addr_.data(), 4);
    return v;
  }
  uint32_t toLongHBO() const noexcept { return ntohl(toLong()); }
  in_addr toAddr() const noexcept {
    in_addr a;
    std::memcpy(&a, addr_.data(), 4);
    return a;
  }
  const unsigned char* bytes() const noexcept { return addr_.data(); }
  const ByteArray4& toByteArray() const noexcept { return addr_; }

  std::string str() const;
  std::string toFullyQualified() const { return str(); }
  void toFullyQualifiedAppend(std::string& out) const;
  std::string toInverseArpaName() const;
  std::string toJson() const;
  size_t hash() const noexcept;

  static ByteArray4 fetchMask(size_t numBits);
  IPAddressV4 mask(size_t numBits) const;
  bool inSubnetWithMask(const IPAddressV4& subnet, const ByteArray4& mask) const noexcept;
  bool inSubnet(const IPAddressV4& subnet, uint8_t cidr) const { return inSubnetWithMask(subnet, fetchMask(cidr)); }
  bool inSubnet(StringPiece cidrNetwork) const;
  uint8_t getNthMSByte(size_t byteIndex) const;
  bool getNthMSBit(size_t bitIndex) const;
  static CIDRNetworkV4 longestCommonPrefix(const CIDRNetworkV4& one, const CIDRNetworkV4& two);

  bool isLoopback() const noexcept;
  bool isLinkLocal() const noexcept;
  bool isMulticast() const noexcept { return (addr_[0] & 0xF0) == 0xE0; }
  bool isPrivate() const noexcept;
  bool isNonroutable() const noexcept;
  bool isZero() const noexcept { return toLong() == 0; }
  bool isLinkLocalBroadcast() const noexcept { return toLong() == 0xFFFFFFFFu; }

  friend bool operator==(const IPAddressV4& a, const IPAddressV4& b) noexcept { return a.addr_ == b.addr_; }
  friend auto operator<=>(const IPAddressV4& a, const IPAddressV4& b) noexcept {
    return a.toLongHBO() <=> b.toLongHBO();
  }

 private:
  ByteArray4 addr_{};
};

std::ostream& operator<<(std::ostream& os, const IPAddressV4& addr);
void toAppend(IPAddressV4 addr, std::string* result);
void toAppend(IPAddressV4 addr, basic_zqstring<char>* result);
inline size_t hash_value(const IPAddressV4& addr) noexcept {
  return addr.hash();
}

} // namespace zelko

template <>
struct std::hash<zelko::IPAddressV4> {
  size_t operator()(const zelko::IPAddressV4& a) const noexcept { return a.hash(); }
};
