#include <zelko/IPAddress.h>

#include <ostream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include <zelko/ZqString.h>
#include <zelko/detail/IPAddressSource.h>

namespace zelko {

// ---- exceptions and helpers ------------------------------------------------

InvalidAddressFamilyException::InvalidAddressFamilyException(sa_family_t family)
    : IPAddressFormatException("Address family " + detail::familyNameStr(family) + " is not AF_INET or AF_INET6") {}

namespace detail {

std::string familyNameStrDefault(sa_family_t family) {
  return fmt::format("sa_family_t({})", family);
}

std::string familyNameStr(sa_family_t family) {
  switch (family) {
    case AF_UNSPEC:
      return "AF_UNSPEC";
    case AF_UNIX:
      return "AF_UNIX";
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    default:
      return familyNameStrDefault(family);
  }
}

void throwInvalidMaskLength(size_t len, size_t bits) {
  throw std::invalid_argument(fmt::format("Invalid mask length: {}. Mask length must be <= {}", len, bits));
}

std::vector<std::string_view> splitLabels(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string Bytes::toHex(const uint8_t* ptr, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kHex[ptr[i] >> 4]);
    out.push_back(kHex[ptr[i] & 0xF]);
  }
  return out;
}

} // namespace detail

// ---- construction ----------------------------------------------------------

IPAddress::IPAddress(StringPiece str) : family_(AF_UNSPEC) {
  auto r = tryFromString(str);
  if (r.hasError()) {
    throw IPAddressFormatException("Invalid IP address '" + std::string(str.begin(), str.end()) + "'");
  }
  *this = r.value();
}

IPAddress::IPAddress(const sockaddr* addr) : family_(AF_UNSPEC) {
  if (addr == nullptr) {
    throw IPAddressFormatException("sockaddr == nullptr");
  }
  if (addr->sa_family == AF_INET6) {
    *this = IPAddressV6(*reinterpret_cast<const sockaddr_in6*>(addr));
  } else if (addr->sa_family == AF_INET) {
    *this = IPAddressV4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  } else {
    throw InvalidAddressFamilyException(addr->sa_family);
  }
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromString(StringPiece str) noexcept {
  std::string_view sv(str.begin(), str.size());
  if (sv.find(':') != std::string_view::npos) {
    auto r = IPAddressV6::tryFromString(str);
    if (r.hasError()) {
      return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
    }
    return IPAddress(r.value());
  }
  if (sv.find('.') != std::string_view::npos) {
    auto r = IPAddressV4::tryFromString(str);
    if (r.hasError()) {
      return makeUnexpected(IPAddressFormatError::BAD_ADDRESS);
    }
    return IPAddress(r.value());
  }
  return makeUnexpected(IPAddressFormatError::BAD_FAMILY);
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromSockAddr(const sockaddr* addr) noexcept {
  if (addr == nullptr) {
    return makeUnexpected(IPAddressFormatError::NO_SOCKADDR);
  }
  if (addr->sa_family == AF_INET6) {
    return IPAddress(IPAddressV6(*reinterpret_cast<const sockaddr_in6*>(addr)));
  }
  if (addr->sa_family == AF_INET) {
    return IPAddress(IPAddressV4(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr));
  }
  return makeUnexpected(IPAddressFormatError::BAD_FAMILY);
}

bool IPAddress::validate(StringPiece ip) noexcept {
  return IPAddressV4::validate(ip) || IPAddressV6::validate(ip);
}

IPAddress IPAddress::fromBinary(ByteRange bytes) {
  auto r = tryFromBinary(bytes);
  if (r.hasError()) {
    throw IPAddressFormatException(
        fmt::format("Invalid address with hex value '{}'", detail::Bytes::toHex(bytes.begin(), bytes.size())));
  }
  return r.value();
}

Expected<IPAddress, IPAddressFormatError> IPAddress::tryFromBinary(ByteRange bytes) noexcept {
  if (bytes.size() == 4) {
    return IPAddress(IPAddressV4::fromBinary(bytes));
  }
  if (bytes.size() == 16) {
    return IPAddress(IPAddressV6::fromBinary(bytes));
  }
  return makeUnexpected(IPAddressFormatError::BAD_FAMILY);
}

IPAddressV4 IPAddress::createIPv4(const IPAddress& addr) {
  if (addr.isV4()) {
    return addr.v4_;
  }
  return addr.asV6().createIPv4();
}

IPAddressV6 IPAddress::createIPv6(const IPAddress& addr) {
  if (addr.isV6()) {
    return addr.v6_;
  }
  return addr.asV4().createIPv6();
}

void IPAddress::asV4Throw() const {
  throw InvalidAddressFamilyException(
      fmt::format("Can't convert address with family {} to AF_INET address", detail::familyNameStr(family_)));
}

void IPAddress::asV6Throw() const {
  throw InvalidAddressFamilyException(
      fmt::format("Can't convert address with family {} to AF_INET6 address", detail::familyNameStr(family_)));
}

// ---- text and hashing ------------------------------------------------------

std::string IPAddress::str() const {
  return isV4() ? v4_.str() : isV6() ? v6_.str() : std::string();
}

std::string IPAddress::toFullyQualified() const {
  return isV4() ? v4_.toFullyQualified() : isV6() ? v6_.toFullyQualified() : std::string();
}

std::string IPAddress::toJson() const {
  if (empty()) {
    return "{family:'AF_UNSPEC', addr:'', hash:0}";
  }
  return isV4() ? v4_.toJson() : v6_.toJson();
}

size_t IPAddress::hash() const noexcept {
  return isV4() ? v4_.hash() : isV6() ? v6_.hash() : 0;
}

bool IPAddress::isLoopback() const {
  if (empty()) {
    throw InvalidAddressFamilyException("empty address");
  }
  return isV4() ? v4_.isLoopback() : v6_.isLoopback();
}

bool IPAddress::isPrivate() const {
  if (empty()) {
    throw InvalidAddressFamilyException("empty address");
  }
  return isV4() ? v4_.isPrivate() : v6_.isPrivate();
}

IPAddress IPAddress::mask(uint8_t numBits) const {
  if (isV4()) {
    return v4_.mask(numBits);
  }
  return asV6().mask(numBits);
}

uint8_t IPAddress::getNthMSByte(size_t byteIndex) const {
  if (isV4()) {
    return v4_.getNthMSByte(byteIndex);
  }
  return asV6().getNthMSByte(byteIndex);
}

bool IPAddress::getNthMSBit(size_t bitIndex) const {
  if (bitIndex >= bitCount()) {
    throw std::invalid_argument(fmt::format("Bit index must be < {} for addresses of type: {}", bitCount(),
                                            detail::familyNameStr(family_)));
  }
  return isV4() ? v4_.getNthMSBit(bitIndex) : v6_.getNthMSBit(bitIndex);
}

// ---- subnets and networks --------------------------------------------------

bool IPAddress::inSubnet(const IPAddress& subnet, uint8_t cidr) const {
  if (bitCount() == subnet.bitCount()) {
    if (isV4()) {
      return v4_.inSubnet(subnet.v4_, cidr);
    }
    return asV6().inSubnet(subnet.asV6(), cidr);
  }
  if (isV6() && subnet.isV4()) {
    if (v6_.type() == IPAddressV6::TYPE_6TO4) {
      return v6_.getIPv4For6To4().inSubnet(subnet.v4_, cidr);
    }
    return false;
  }
  if (isV4() && subnet.isV6()) {
    if (subnet.v6_.type() == IPAddressV6::TYPE_6TO4) {
      return v4_.inSubnet(subnet.v6_.getIPv4For6To4(), cidr);
    }
    return false;
  }
  if (isV4() || subnet.isV4()) {
    return false;
  }
  // An IPv6 address against an empty subnet, or the reverse.
  asV4Throw();
}

bool IPAddress::inSubnet(StringPiece cidrNetwork) const {
  auto net = createNetwork(cidrNetwork);
  return inSubnet(net.first, net.second);
}

bool IPAddress::inSubnetWithMask(const IPAddress& subnet, ByteRange mask) const {
  if (bitCount() == subnet.bitCount()) {
    if (isV4()) {
      IPAddressV4::ByteArray4 m{};
      std::memcpy(m.data(), mask.begin(), std::min<size_t>(mask.size(), 4));
      return v4_.inSubnetWithMask(subnet.v4_, m);
    }
    IPAddressV6::ByteArray16 m{};
    std::memcpy(m.data(), mask.begin(), std::min<size_t>(mask.size(), 16));
    return asV6().inSubnetWithMask(subnet.asV6(), m);
  }
  if (isV6() && subnet.isV4() && v6_.type() == IPAddressV6::TYPE_6TO4) {
    IPAddressV4::ByteArray4 m{};
    std::memcpy(m.data(), mask.begin(), std::min<size_t>(mask.size(), 4));
    return v6_.getIPv4For6To4().inSubnetWithMask(subnet.v4_, m);
  }
  if (isV4() && subnet.isV6() && subnet.v6_.type() == IPAddressV6::TYPE_6TO4) {
    IPAddressV4::ByteArray4 m{};
    std::memcpy(m.data(), mask.begin(), std::min<size_t>(mask.size(), 4));
    return v4_.inSubnetWithMask(subnet.v6_.getIPv4For6To4(), m);
  }
  return false;
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An unsigned 8-bit decimal with optional blanks around it; no sign.
std::optional<uint8_t> parseCidr(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  size_t digitsStart = i;
  unsigned value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
    if (value > 255) {
      return std::nullopt;
    }
    ++i;
  }
  if (i == digitsStart) {
    return std::nullopt;
  }
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  if (i != s.size()) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

} // namespace

Expected<CIDRNetwork, CidrNetworkError> IPAddress::tryCreateNetwork(StringPiece ipSlashCidr, int defaultCidr,
                                                                   bool applyMask) {
  if (defaultCidr > 255) {
    return makeUnexpected(CidrNetworkError::BAD_DEFAULT_CIDR);
  }
  auto parts = splitSlash(std::string_view(ipSlashCidr.begin(), ipSlashCidr.size()));
  if (parts.size() != 1 && parts.size() != 2) {
    return makeUnexpected(CidrNetworkError::BAD_SLASH_FORMAT);
  }
  auto ip = tryFromString(StringPiece(parts[0].data(), parts[0].size()));
  if (ip.hasError()) {
    return makeUnexpected(CidrNetworkError::BAD_NETWORK_ADDRESS);
  }
  IPAddress addr = ip.value();
  size_t cidr = defaultCidr >= 0 ? static_cast<size_t>(defaultCidr) : addr.bitCount();
  if (parts.size() == 2) {
    auto parsed = parseCidr(parts[1]);
    if (!parsed) {
      return makeUnexpected(CidrNetworkError::BAD_CIDR);
    }
    cidr = *parsed;
  }
  if (cidr > addr.bitCount()) {
    return makeUnexpected(CidrNetworkError::CIDR_TOO_LONG);
  }
  if (applyMask) {
    addr = addr.mask(static_cast<uint8_t>(cidr));
  }
  return CIDRNetwork(addr, static_cast<uint8_t>(cidr));
}

CIDRNetwork IPAddress::createNetwork(StringPiece ipSlashCidr, int defaultCidr, bool applyMask) {
  auto r = tryCreateNetwork(ipSlashCidr, defaultCidr, applyMask);
  if (r.hasValue()) {
    return r.value();
  }
  std::string_view text(ipSlashCidr.begin(), ipSlashCidr.size());
  auto parts = splitSlash(text);
  switch (r.error()) {
    case CidrNetworkError::BAD_DEFAULT_CIDR:
      throw std::range_error("defaultCidr must be <= UINT8_MAX");
    case CidrNetworkError::BAD_SLASH_FORMAT:
      throw IPAddressFormatException(
          fmt::format("Invalid ipSlashCidr specified. Expected IP/CIDR format, got '{}'", text));
    case CidrNetworkError::BAD_NETWORK_ADDRESS:
      throw IPAddressFormatException(fmt::format("Invalid IP address {}", parts[0]));
    case CidrNetworkError::BAD_CIDR:
      throw IPAddressFormatException(fmt::format("Mask value '{}' not a valid mask", parts[1]));
    case CidrNetworkError::CIDR_TOO_LONG: {
      auto addr = tryFromString(StringPiece(parts[0].data(), parts[0].size())).value();
      std::string cidrText = parts.size() == 2 ? std::string(parts[1]) : std::to_string(defaultCidr);
      throw IPAddressFormatException(
          fmt::format("CIDR value '{}' is > network bit count '{}'", cidrText, addr.bitCount()));
    }
  }
  throw std::logic_error("unreachable network error");
}

std::string IPAddress::networkToString(const CIDRNetwork& network) {
  return fmt::format("{}/{}", network.first.str(), network.second);
}

CIDRNetwork IPAddress::longestCommonPrefix(const CIDRNetwork& one, const CIDRNetwork& two) {
  if (one.first.family() != two.first.family()) {
    throw std::invalid_argument(fmt::format(
        "Can't compute longest common prefix between addresses of differentfamilies. Passed: {} and {}",
        detail::familyNameStr(one.first.family()), detail::familyNameStr(two.first.family())));
  }
  if (one.first.isV4()) {
    auto r = IPAddressV4::longestCommonPrefix({one.first.v4_, one.second}, {two.first.v4_, two.second});
    return {IPAddress(r.first), r.second};
  }
  if (one.first.isV6()) {
    auto r = IPAddressV6::longestCommonPrefix({one.first.v6_, one.second}, {two.first.v6_, two.second});
    return {IPAddress(r.first), r.second};
  }
  throw std::invalid_argument("Unknown address family");
}

// ---- comparison ------------------------------------------------------------

bool operator==(const IPAddress& a, const IPAddress& b) {
  if (a.empty() || b.empty()) {
    return a.empty() && b.empty();
  }
  if (a.family_ == b.family_) {
    return a.isV4() ? a.v4_ == b.v4_ : a.v6_ == b.v6_;
  }
  if (a.isV6()) {
    return a.v6_.isIPv4Mapped() && a.v6_.createIPv4() == b.v4_;
  }
  return b.v6_.isIPv4Mapped() && b.v6_.createIPv4() == a.v4_;
}

std::strong_ordering operator<=>(const IPAddress& a, const IPAddress& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) {
      return std::strong_ordering::equal;
    }
    return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.family_ == b.family_) {
    return a.isV4() ? a.v4_ <=> b.v4_ : a.v6_ <=> b.v6_;
  }
  if (a.isV6()) {
    if (a.v6_.isIPv4Mapped()) {
      return a.v6_.createIPv4() <=> b.v4_;
    }
    return a.v6_ <=> b.v4_.createIPv6();
  }
  if (b.v6_.isIPv4Mapped()) {
    return a.v4_ <=> b.v6_.createIPv4();
  }
  return a.v4_.createIPv6() <=> b.v6_;
}

std::ostream& operator<<(std::ostream& os, const IPAddress& addr) {
  return os << addr.str();
}

void toAppend(IPAddress addr, std::string* result) {
  result->append(addr.str());
}

void toAppend(IPAddress addr, zqstring* result) {
  auto s = addr.str();
  result->append(s.data(), s.size());
}

} // namespace zelko
