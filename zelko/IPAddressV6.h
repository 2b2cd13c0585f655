// One IPv6 address with its link-local zone (scope id) as a plain value:
// parse (brackets, "::", embedded dotted quad, "%zone"), print compressed or
// fully qualified, mask, test subnets, classify special ranges and derive
// MAC-based interface identifiers.
//   zelko::IPAddressV6 a("[fe80::1%1]");
//   a.isLinkLocal();          // true
//   a.toFullyQualified();     // "fe80:0000:...:0001"
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include <zelko/Expected.h>
#include <zelko/IPAddressException.h>
#include <zelko/Range.h>
#include <zelko/Unit.h>

namespace zelko {

class IPAddressV4;
class IPAddressV6;
class MacAddress;
template <class Char>
class basic_zqstring;

using CIDRNetworkV6 = std::pair<IPAddressV6, uint8_t>;

class IPAddressV6 {
 public:
  enum Type { TYPE_TEREDO = 0, TYPE_6TO4 = 1, TYPE_NORMAL = 2 };
  struct LinkLocalTag {};
  static constexpr uint32_t PREFIX_TEREDO = 0x20010000;
  static constexpr uint32_t PREFIX_6TO4 = 0x2002;
  static constexpr size_t kBitCount = 128;
  static constexpr size_t kByteCount = 16;
  using ByteArray16 = std::array<uint8_t, 16>;

  static constexpr size_t bitCount() { return kBitCount; }
  static constexpr size_t byteCount() { return kByteCount; }

  IPAddressV6() = default;
  explicit IPAddressV6(StringPiece addr);
  explicit IPAddressV6(const in6_addr& src) noexcept { std::memcpy(addr_.data(), &src, 16); }
  explicit IPAddressV6(const sockaddr_in6& src) noexcept;
  explicit IPAddressV6(const ByteArray16& src) noexcept : addr_(src) {}
  IPAddressV6(LinkLocalTag tag, MacAddress mac);

  static Expected<IPAddressV6, IPAddressFormatError> tryFromString(StringPiece str) noexcept;
  static bool validate(StringPiece ip) noexcept { return tryFromString(ip).hasValue(); }
  static IPAddressV6 fromBinary(ByteRange bytes);
  static Expected<IPAddressV6, IPAddressFormatError> tryFromBinary(ByteRange bytes) noexcept;
  Expected<Unit, IPAddressFormatError> trySetFromBinary(ByteRange bytes) noexcept;
  static IPAddressV6 fromInverseArpaName(const std::string& arpaname);

  IPAddressV4 createIPv4() const;
  IPAddressV4 getIPv4For6To4() const;
  std::optional<MacAddress> getMacAddressFromEUI64() const;
  std::optional<MacAddress> getMacAddressFromLinkLocal() const;
  IPAddressV6 getSolicitedNodeAddress() const;

  in6_addr toAddr() const noexcept {
    in6_addr a;
    std::memcpy(&a, addr_.data(), 16);
    return a;
  }
  sockaddr_in6 toSockAddr() const noexcept;
  const unsigned char* bytes() const noexcept { return addr_.data(); }
  const ByteArray16& toByteArray() const noexcept { return addr_; }
  uint16_t getScopeId() const noexcept { return scope_; }
  void setScopeId(uint16_t scope) noexcept { scope_ = scope; }

  std::string str() const;
  std::string toFullyQualified() const;
  void toFullyQualifiedAppend(std::string& out) const;
  std::string toInverseArpaName() const;
  std::string toJson() const;
  size_t hash() const noexcept;

  static ByteArray16 fetchMask(size_t numBits);
  IPAddressV6 mask(size_t numBits) const;
  bool inSubnetWithMask(const IPAddressV6& subnet, const ByteArray16& mask) const noexcept;
  bool inSubnet(const IPAddressV6& subnet, uint8_t cidr) const { return inSubnetWithMask(subnet, fetchMask(cidr)); }
  bool inSubnet(StringPiece cidrNetwork) const;
  bool inBinarySubnet(const std::array<uint8_t, 2> addr, size_t numBits) const;
  uint8_t getNthMSByte(size_t byteIndex) const;
  bool getNthMSBit(size_t bitIndex) const;
  static CIDRNetworkV6 longestCommonPrefix(const CIDRNetworkV6& one, const CIDRNetworkV6& two);
  Type type() const noexcept;

  bool isIPv4Mapped() const noexcept;
  bool isLoopback() const noexcept;
  bool isLinkLocal() const noexcept { return addr_[0] == 0xFE && (addr_[1] & 0xC0) == 0x80; }
  bool isMulticast() const noexcept { return addr_[0] == 0xFF; }
  bool isLinkLocalBroadcast() const noexcept;
  bool isRoutable() const noexcept;
  bool isPrivate() const noexcept;
  bool isZero() const noexcept;
  bool is6To4() const noexcept { return type() == TYPE_6TO4; }
  bool isTeredo() const noexcept { return type() == TYPE_TEREDO; }
  uint8_t getMulticastScope() const noexcept { return addr_[1] & 0x0F; }
  uint8_t getMulticastFlags() const noexcept { return (addr_[1] >> 4) & 0x0F; }

  friend bool operator==(const IPAddressV6& a, const IPAddressV6& b) noexcept {
    return a.addr_ == b.addr_ && a.scope_ == b.scope_;
  }
  friend std::strong_ordering operator<=>(const IPAddressV6& a, const IPAddressV6& b) noexcept {
    int c = std::memcmp(a.addr_.data(), b.addr_.data(), 16);
    if (c != 0) {
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.scope_ <=> b.scope_;
  }

 private:
  ByteArray16 addr_{};
  uint16_t scope_{0};
};

std::ostream& operator<<(std::ostream& os, const IPAddressV6& addr);
void toAppend(IPAddressV6 addr, std::string* result);
void toAppend(IPAddressV6 addr, basic_zqstring<char>* result);
inline size_t hash_value(const IPAddressV6& addr) noexcept {
  return addr.hash();
}

} // namespace zelko

template <>
struct std::hash<zelko::IPAddressV6> {
  size_t operator()(const zelko::IPAddressV6& a) const noexcept { return a.hash(); }
};
