#include <zelko/IPAddressV4.h>

#include <arpa/inet.h>

#include <ostream>

#include <fmt/format.h>

#include <zelko/IPAddress.h>
#include <zelko/IPAddressV6.h>
#include <zelko/ZqString.h>
#include <zelko/detail/IPAddressSource.h>

namespace zelko {

IPAddressV4::IPAddressV4(StringPiece addr) {
  auto r = tryFromString(addr);
  if (r.hasError()) {
    throw IPAddressFormatException("Invalid IPv4 address '" + std::string(addr.begin(), addr.end()) + "'");
  }
  *this = r.value();
}

Expected<IPAddressV4, IPAddressFormatError> IPAddressV4::tryFromString(StringPiece str) noexcept {
  // inet_pton needs a terminated string; anything longer than a dotted quad is bad anyway.
  char buf[INET_ADDRSTRLEN + 1];
  // A NUL inside the text would hide whatever follows it from the parser.
  if (str.size() >= sizeof(buf) || std::memchr(str.begin(), '\0', str.size()) != nullptr) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  std::memcpy(buf, str.begin(), str.size());
  buf[str.size()] = '\0';
  in_addr a;
  if (inet_pton(AF_INET, buf, &a) != 1) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  return IPAddressV4(a);
}

IPAddressV4 IPAddressV4::fromLong(uint32_t src) noexcept {
  in_addr a;
  a.s_addr = src;
  return IPAddressV4(a);
}

IPAddressV4 IPAddressV4::fromLongHBO(uint32_t src) noexcept {
  return fromLong(htonl(src));
}

uint32_t IPAddressV4::toLong(StringPiece ip) {
  auto r = tryFromString(ip);
  if (r.hasError()) {
    throw IPAddressFormatException(fmt::format("Can't convert invalid IP '{}' to long", std::string_view(ip.begin(), ip.size())));
  }
  return r.value().toLong();
}

uint32_t IPAddressV4::toLongHBO(StringPiece ip) {
  return ntohl(toLong(ip));
}

IPAddressV4 IPAddressV4::fromBinary(ByteRange bytes) {
  auto r = tryFromBinary(bytes);
  if (r.hasError()) {
    throw IPAddressFormatException("Invalid IPv4 binary data: length must be 4 bytes, got " +
                                   std::to_string(bytes.size()));
  }
  return r.value();
}

Expected<IPAddressV4, IPAddressFormatError> IPAddressV4::tryFromBinary(ByteRange bytes) noexcept {
  IPAddressV4 a;
  auto r = a.trySetFromBinary(bytes);
  if (r.hasError()) {
    return makeUnexpected(r.error());
  }
  return a;
}

Expected<Unit, IPAddressFormatError> IPAddressV4::trySetFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() != 4) {
    return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
  }
  std::memcpy(addr_.data(), bytes.begin(), 4);
  return Unit{};
}

IPAddressV4 IPAddressV4::fromInverseArpaName(const std::string& arpaname) {
  static constexpr std::string_view kSuffix = ".in-addr.arpa";
  std::string_view in(arpaname);
  if (in.size() <= 12 || in.substr(in.size() - kSuffix.size()) != kSuffix) {
    throw IPAddressFormatException(fmt::format("input does not end with '.in-addr.arpa': '{}'", arpaname));
  }
  std::string_view body = in.substr(0, in.size() - kSuffix.size());
  auto pieces = detail::splitLabels(body);
  if (pieces.size() != 4) {
    throw IPAddressFormatException(fmt::format("Invalid input. Got {}", body));
  }
  std::string joined = fmt::format("{}.{}.{}.{}", pieces[3], pieces[2], pieces[1], pieces[0]);
  return IPAddressV4(joined);
}

IPAddressV6 IPAddressV4::createIPv6() const {
  IPAddressV6::ByteArray16 b{};
  b[10] = 0xFF;
  b[11] = 0xFF;
  std::memcpy(b.data() + 12, addr_.data(), 4);
  return IPAddressV6(b);
}

IPAddressV6 IPAddressV4::getIPv6For6To4() const {
  IPAddressV6::ByteArray16 b{};
  b[0] = 0x20;
  b[1] = 0x02;
  std::memcpy(b.data() + 2, addr_.data(), 4);
  return IPAddressV6(b);
}

std::string IPAddressV4::str() const {
  char buf[16];
  char* p = buf;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t v = addr_[i];
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      *p++ = static_cast<char>('0' + (v / 10) % 10);
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
    }
    *p++ = static_cast<char>('0' + v % 10);
    if (i != 3) {
      *p++ = '.';
    }
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

void IPAddressV4::toFullyQualifiedAppend(std::string& out) const {
  out += str();
}

std::string IPAddressV4::toInverseArpaName() const {
  return fmt::format("{}.{}.{}.{}.in-addr.arpa", addr_[3], addr_[2], addr_[1], addr_[0]);
}

std::string IPAddressV4::toJson() const {
  return fmt::format("{{family:'AF_INET', addr:'{}', hash:{}}}", str(), hash());
}

size_t IPAddressV4::hash() const noexcept {
  uint32_t h = 2166136261u;
  for (uint8_t b : addr_) {
    h = h * 16777619u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b)));
  }
  return detail::hash128to64(AF_INET, h);
}

IPAddressV4::ByteArray4 IPAddressV4::fetchMask(size_t numBits) {
  if (numBits > kBitCount) {
    throw IPAddressFormatException("IPv4 addresses are 32 bits");
  }
  return detail::Bytes::fetchMask<4>(numBits);
}

IPAddressV4 IPAddressV4::mask(size_t numBits) const {
  if (numBits > kBitCount) {
    throw IPAddressFormatException(fmt::format("numBits({}) > bitsCount({})", numBits, kBitCount));
  }
  return IPAddressV4(detail::Bytes::mask(addr_, detail::Bytes::fetchMask<4>(numBits)));
}

bool IPAddressV4::inSubnetWithMask(const IPAddressV4& subnet, const ByteArray4& m) const noexcept {
  for (size_t i = 0; i < 4; ++i) {
    if (((addr_[i] ^ subnet.addr_[i]) & m[i]) != 0) {
      return false;
    }
  }
  return true;
}

bool IPAddressV4::inSubnet(StringPiece cidrNetwork) const {
  auto net = IPAddress::createNetwork(cidrNetwork);
  if (!net.first.isV4()) {
    throw IPAddressFormatException(fmt::format("Address '{}' is not a V4 address", net.first.toJson()));
  }
  return inSubnet(net.first.asV4(), net.second);
}

uint8_t IPAddressV4::getNthMSByte(size_t byteIndex) const {
  if (byteIndex > 3) {
    throw std::invalid_argument(
        fmt::format("Byte index must be <= {} for addresses of type: {}", 3, detail::familyNameStr(AF_INET)));
  }
  return addr_[byteIndex];
}

bool IPAddressV4::getNthMSBit(size_t bitIndex) const {
  if (bitIndex >= kBitCount) {
    throw std::invalid_argument(
        fmt::format("Bit index must be < {} for addresses of type: {}", kBitCount, detail::familyNameStr(AF_INET)));
  }
  return (addr_[bitIndex / 8] >> (7 - bitIndex % 8)) & 1;
}

CIDRNetworkV4 IPAddressV4::longestCommonPrefix(const CIDRNetworkV4& one, const CIDRNetworkV4& two) {
  auto r = detail::Bytes::longestCommonPrefix(one.first.addr_, one.second, two.first.addr_, two.second);
  return {IPAddressV4(r.first), r.second};
}

bool IPAddressV4::isLoopback() const noexcept {
  return addr_[0] == 127;
}

bool IPAddressV4::isLinkLocal() const noexcept {
  return addr_[0] == 169 && addr_[1] == 254;
}

namespace {
constexpr bool inRange(uint32_t v, uint32_t net, uint32_t mask) {
  return (v & mask) == net;
}
} // namespace

bool IPAddressV4::isPrivate() const noexcept {
  uint32_t v = toLongHBO();
  return inRange(v, 0x0A000000, 0xFF000000) || inRange(v, 0x7F000000, 0xFF000000) ||
         inRange(v, 0xA9FE0000, 0xFFFF0000) || inRange(v, 0xAC100000, 0xFFF00000) ||
         inRange(v, 0xC0A80000, 0xFFFF0000) || inRange(v, 0x64400000, 0xFFC00000);
}

bool IPAddressV4::isNonroutable() const noexcept {
  uint32_t v = toLongHBO();
  return isPrivate() || inRange(v, 0x00000000, 0xFF000000) || inRange(v, 0xC0000000, 0xFFFFFF00) ||
         inRange(v, 0xC0000200, 0xFFFFFF00) || inRange(v, 0xC6120000, 0xFFFE0000) ||
         inRange(v, 0xC6336400, 0xFFFFFF00) || inRange(v, 0xCB007100, 0xFFFFFF00) || v >= 0xE0000000;
}

std::ostream& operator<<(std::ostream& os, const IPAddressV4& addr) {
  return os << addr.str();
}

void toAppend(IPAddressV4 addr, std::string* result) {
  result->append(addr.str());
}

void toAppend(IPAddressV4 addr, zqstring* result) {
  auto s = addr.str();
  result->append(s.data(), s.size());
}

} // namespace zelko
