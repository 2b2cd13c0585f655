#include <zelko/IPAddressV6.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include <zelko/IPAddress.h>
#include <zelko/IPAddressV4.h>
#include <zelko/MacAddress.h>
#include <zelko/String.h>
#include <zelko/ZqString.h>
#include <zelko/detail/IPAddressSource.h>
#include <zelko/hash/SpookyHashV2.h>

namespace zelko {

IPAddressV6::IPAddressV6(StringPiece addr) {
  auto r = tryFromString(addr);
  if (r.hasError()) {
    throw IPAddressFormatException("Invalid IPv6 address '" + std::string(addr.begin(), addr.end()) + "'");
  }
  *this = r.value();
}

IPAddressV6::IPAddressV6(const sockaddr_in6& src) noexcept {
  std::memcpy(addr_.data(), &src.sin6_addr, 16);
  scope_ = static_cast<uint16_t>(src.sin6_scope_id);
}

IPAddressV6::IPAddressV6(LinkLocalTag, MacAddress mac) {
  const uint8_t* m = mac.bytes();
  addr_ = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(m[0] ^ 0x02), m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
}

Expected<IPAddressV6, IPAddressFormatError> IPAddressV6::tryFromString(StringPiece str) noexcept {
  const char* b = str.begin();
  size_t len = str.size();
  if (len < 2) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  if (b[0] == '[' && b[len - 1] == ']') {
    ++b;
    len -= 2;
  }
  // A NUL inside the text would hide whatever follows it from the parser.
  if (std::memchr(b, '\0', len) != nullptr) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  // Longer texts are judged on their first 45 characters, as the platform would.
  constexpr size_t kMax = INET6_ADDRSTRLEN - 1;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, b, len < kMax ? len : kMax);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(buf, nullptr, &hints, &result) != 0 || result == nullptr) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  IPAddressV6 a(*reinterpret_cast<const sockaddr_in6*>(result->ai_addr));
  ::freeaddrinfo(result);
  return a;
}

IPAddressV6 IPAddressV6::fromBinary(ByteRange bytes) {
  auto r = tryFromBinary(bytes);
  if (r.hasError()) {
    throw IPAddressFormatException("Invalid IPv6 binary data: length must be 16 bytes, got " +
                                   std::to_string(bytes.size()));
  }
  return r.value();
}

Expected<IPAddressV6, IPAddressFormatError> IPAddressV6::tryFromBinary(ByteRange bytes) noexcept {
  IPAddressV6 a;
  auto r = a.trySetFromBinary(bytes);
  if (r.hasError()) {
    return makeUnexpected(r.error());
  }
  return a;
}

Expected<Unit, IPAddressFormatError> IPAddressV6::trySetFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() != 16) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  std::memcpy(addr_.data(), bytes.begin(), 16);
  scope_ = 0;
  return Unit{};
}

IPAddressV6 IPAddressV6::fromInverseArpaName(const std::string& arpaname) {
  static constexpr std::string_view kSuffix = ".ip6.arpa";
  std::string_view in(arpaname);
  if (in.size() <= 8 || in.substr(in.size() - kSuffix.size()) != kSuffix) {
    throw IPAddressFormatException(fmt::format("Invalid input. Should end with 'ip6.arpa'. Got '{}'", arpaname));
  }
  std::string_view body = in.substr(0, in.size() - kSuffix.size());
  auto pieces = detail::splitLabels(body);
  if (pieces.size() != 32) {
    throw IPAddressFormatException(fmt::format("Invalid input. Got '{}'", body));
  }
  std::string text;
  size_t count = 0;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // Only the first character of a label counts; an empty label leaves a gap the parser rejects.
    if (!it->empty()) {
      text.push_back((*it)[0]);
    }
    ++count;
    if (count % 4 == 0 && count != 32) {
      text.push_back(':');
    }
  }
  return IPAddressV6(text);
}

IPAddressV4 IPAddressV6::createIPv4() const {
  if (!isIPv4Mapped()) {
    throw IPAddressFormatException("addr is not v4-to-v6-mapped");
  }
  IPAddressV4::ByteArray4 b;
  std::memcpy(b.data(), addr_.data() + 12, 4);
  return IPAddressV4(b);
}

IPAddressV4 IPAddressV6::getIPv4For6To4() const {
  if (!is6To4()) {
    throw std::runtime_error(fmt::format("Invalid IP '{}': not a 6to4 address", str()));
  }
  IPAddressV4::ByteArray4 b;
  std::memcpy(b.data(), addr_.data() + 2, 4);
  return IPAddressV4(b);
}

std::optional<MacAddress> IPAddressV6::getMacAddressFromEUI64() const {
  if (addr_[11] != 0xFF || addr_[12] != 0xFE) {
    return std::nullopt;
  }
  uint8_t m[6] = {static_cast<uint8_t>(addr_[8] ^ 0x02), addr_[9], addr_[10], addr_[13], addr_[14], addr_[15]};
  return MacAddress::fromBinary(ByteRange(m, 6));
}

std::optional<MacAddress> IPAddressV6::getMacAddressFromLinkLocal() const {
  if (!isLinkLocal()) {
    return std::nullopt;
  }
  return getMacAddressFromEUI64();
}

IPAddressV6 IPAddressV6::getSolicitedNodeAddress() const {
  ByteArray16 b{};
  b[0] = 0xFF;
  b[1] = 0x02;
  b[11] = 0x01;
  b[12] = 0xFF;
  b[13] = addr_[13];
  b[14] = addr_[14];
  b[15] = addr_[15];
  return IPAddressV6(b);
}

sockaddr_in6 IPAddressV6::toSockAddr() const noexcept {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, addr_.data(), 16);
  sa.sin6_scope_id = scope_;
  return sa;
}

std::string IPAddressV6::str() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
  in6_addr a = toAddr();
  if (!::inet_ntop(AF_INET6, &a, buf, INET6_ADDRSTRLEN)) {
    throw IPAddressFormatException(fmt::format("Invalid address with hex '{}' with error {}",
                                               detail::Bytes::toHex(addr_.data(), 16), errnoStr(errno)));
  }
  std::string out(buf);
  if (scope_ != 0) {
    int savedErrno = errno;
    char ifname[IF_NAMESIZE];
    if (::if_indextoname(scope_, ifname) != nullptr) {
      out.push_back('%');
      out.append(ifname);
    } else {
      out.append(fmt::format("%{}", scope_));
    }
    errno = savedErrno;
  }
  return out;
}

std::string IPAddressV6::toFullyQualified() const {
  std::string out;
  toFullyQualifiedAppend(out);
  return out;
}

void IPAddressV6::toFullyQualifiedAppend(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[39];
  char* p = buf;
  for (size_t i = 0; i < 16; ++i) {
    *p++ = kHex[addr_[i] >> 4];
    *p++ = kHex[addr_[i] & 0xF];
    if (i % 2 == 1 && i != 15) {
      *p++ = ':';
    }
  }
  out.append(buf, sizeof(buf));
}

std::string IPAddressV6::toInverseArpaName() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64 + 9);
  for (size_t i = 16; i-- > 0;) {
    out.push_back(kHex[addr_[i] & 0xF]);
    out.push_back('.');
    out.push_back(kHex[addr_[i] >> 4]);
    out.push_back('.');
  }
  out.pop_back();
  return fmt::format("{}.ip6.arpa", out);
}

std::string IPAddressV6::toJson() const {
  return fmt::format("{{family:'AF_INET6', addr:'{}', hash:{}}}", str(), hash());
}

size_t IPAddressV6::hash() const noexcept {
  if (isIPv4Mapped()) {
    return createIPv4().hash();
  }
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  hash::SpookyHashV2::Hash128(addr_.data(), 16, &h1, &h2);
  return detail::hash128to64(AF_INET6, detail::hash128to64(h1, h2));
}

IPAddressV6::ByteArray16 IPAddressV6::fetchMask(size_t numBits) {
  if (numBits > kBitCount) {
    throw IPAddressFormatException("IPv6 addresses are 128 bits.");
  }
  return detail::Bytes::fetchMask<16>(numBits);
}

IPAddressV6 IPAddressV6::mask(size_t numBits) const {
  if (numBits > kBitCount) {
    throw IPAddressFormatException(fmt::format("numBits({}) > bitCount({})", numBits, kBitCount));
  }
  return IPAddressV6(detail::Bytes::mask(addr_, detail::Bytes::fetchMask<16>(numBits)));
}

bool IPAddressV6::inSubnetWithMask(const IPAddressV6& subnet, const ByteArray16& m) const noexcept {
  return detail::Bytes::mask(addr_, m) == detail::Bytes::mask(subnet.addr_, m);
}

bool IPAddressV6::inSubnet(StringPiece cidrNetwork) const {
  auto net = IPAddress::createNetwork(cidrNetwork);
  if (!net.first.isV6()) {
    throw IPAddressFormatException(fmt::format("Address '{}' is not a V6 address", net.first.toJson()));
  }
  return inSubnet(net.first.asV6(), net.second);
}

bool IPAddressV6::inBinarySubnet(const std::array<uint8_t, 2> addr, size_t numBits) const {
  auto masked = mask(numBits);
  return masked.addr_[0] == addr[0] && masked.addr_[1] == addr[1];
}

uint8_t IPAddressV6::getNthMSByte(size_t byteIndex) const {
  if (byteIndex > 15) {
    throw std::invalid_argument(
        fmt::format("Byte index must be <= {} for addresses of type: {}", 15, detail::familyNameStr(AF_INET6)));
  }
  return addr_[byteIndex];
}

bool IPAddressV6::getNthMSBit(size_t bitIndex) const {
  if (bitIndex >= kBitCount) {
    throw std::invalid_argument(
        fmt::format("Bit index must be < {} for addresses of type: {}", kBitCount, detail::familyNameStr(AF_INET6)));
  }
  return (addr_[bitIndex / 8] >> (7 - bitIndex % 8)) & 1;
}

CIDRNetworkV6 IPAddressV6::longestCommonPrefix(const CIDRNetworkV6& one, const CIDRNetworkV6& two) {
  auto r = detail::Bytes::longestCommonPrefix(one.first.addr_, one.second, two.first.addr_, two.second);
  return {IPAddressV6(r.first), r.second};
}

IPAddressV6::Type IPAddressV6::type() const noexcept {
  if (addr_[0] == 0x20 && addr_[1] == 0x01 && addr_[2] == 0 && addr_[3] == 0) {
    return TYPE_TEREDO;
  }
  if (addr_[0] == 0x20 && addr_[1] == 0x02) {
    return TYPE_6TO4;
  }
  return TYPE_NORMAL;
}

bool IPAddressV6::isIPv4Mapped() const noexcept {
  for (size_t i = 0; i < 10; ++i) {
    if (addr_[i] != 0) {
      return false;
    }
  }
  return addr_[10] == 0xFF && addr_[11] == 0xFF;
}

bool IPAddressV6::isLoopback() const noexcept {
  if (isIPv4Mapped()) {
    return addr_[12] == 127;
  }
  for (size_t i = 0; i < 15; ++i) {
    if (addr_[i] != 0) {
      return false;
    }
  }
  return addr_[15] == 1;
}

bool IPAddressV6::isLinkLocalBroadcast() const noexcept {
  static const IPAddressV6 kAllNodes(ByteArray16{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return *this == kAllNodes;
}

bool IPAddressV6::isRoutable() const noexcept {
  return (addr_[0] & 0xE0) == 0x20 || (isMulticast() && getMulticastScope() == 0xE);
}

bool IPAddressV6::isPrivate() const noexcept {
  if (isIPv4Mapped() && createIPv4().isPrivate()) {
    return true;
  }
  return isLoopback() || (addr_[0] & 0xFE) == 0xFC || isLinkLocal();
}

bool IPAddressV6::isZero() const noexcept {
  for (uint8_t b : addr_) {
    if (b != 0) {
      return false;
    }
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const IPAddressV6& addr) {
  return os << addr.str();
}

void toAppend(IPAddressV6 addr, std::string* result) {
  result->append(addr.str());
}

void toAppend(IPAddressV6 addr, zqstring* result) {
  auto s = addr.str();
  result->append(s.data(), s.size());
}

} // namespace zelko
