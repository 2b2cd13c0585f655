#include <zelko/MacAddress.h>

#include <cstring>
#include <ostream>
#include <stdexcept>

#include <fmt/format.h>

#include <zelko/IPAddressV6.h>

namespace zelko {

const MacAddress MacAddress::BROADCAST{"ff:ff:ff:ff:ff:ff"};
const MacAddress MacAddress::ZERO;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool isSeparator(char c) {
  return c == ':' || c == '-';
}

// Parses into `out`; returns nullptr on success, else the reason.
const char* parse(StringPiece value, uint8_t out[6]) {
  const char* p = value.begin();
  const char* end = value.end();
  for (size_t byteIndex = 0; byteIndex < 6; ++byteIndex) {
    if (p == end) {
      return "not enough digits";
    }
    if (byteIndex != 0 && isSeparator(*p)) {
      ++p;
      if (p == end) {
        return "not enough digits";
      }
    }
    int high = hexValue(*p);
    if (high < 0) {
      return "contains non-hex digit";
    }
    ++p;
    if (p == end) {
      out[byteIndex] = static_cast<uint8_t>(high);
      continue;
    }
    int low = hexValue(*p);
    if (low >= 0) {
      out[byteIndex] = static_cast<uint8_t>(high * 16 + low);
    } else if (isSeparator(*p)) {
      out[byteIndex] = static_cast<uint8_t>(high);
    } else {
      return "contains non-hex digit";
    }
    ++p;
  }
  if (p != end) {
    return "found trailing characters";
  }
  return nullptr;
}

} // namespace

MacAddress::MacAddress(StringPiece str) {
  setFromString(str);
}

MacAddress MacAddress::createMulticast(const IPAddressV6& addr) {
  uint8_t b[6] = {0x33, 0x33, addr.bytes()[12], addr.bytes()[13], addr.bytes()[14], addr.bytes()[15]};
  return fromBinary(ByteRange(b, 6));
}

void MacAddress::setFromString(StringPiece value) {
  uint8_t parsed[6];
  if (const char* why = parse(value, parsed)) {
    throw std::invalid_argument(
        fmt::format("invalid MAC address '{}': {}", std::string_view(value.begin(), value.size()), why));
  }
  std::memcpy(bytes_.data() + 2, parsed, 6);
}

Expected<Unit, MacAddress::ParseError> MacAddress::trySetFromString(StringPiece value) noexcept {
  uint8_t parsed[6];
  if (parse(value, parsed) != nullptr) {
    return makeUnexpected(ParseError::Format);
  }
  std::memcpy(bytes_.data() + 2, parsed, 6);
  return Unit{};
}

void MacAddress::setFromBinary(ByteRange value) {
  if (value.size() != SIZE) {
    throw std::invalid_argument("MAC address must be 6 bytes long, got " + std::to_string(value.size()));
  }
  std::memcpy(bytes_.data() + 2, value.begin(), SIZE);
}

Expected<Unit, MacAddress::ParseError> MacAddress::trySetFromBinary(ByteRange value) noexcept {
  if (value.size() != SIZE) {
    return makeUnexpected(ParseError::Format);
  }
  std::memcpy(bytes_.data() + 2, value.begin(), SIZE);
  return Unit{};
}

uint64_t MacAddress::u64HBO() const noexcept {
  uint64_t v = 0;
  for (uint8_t b : bytes_) {
    v = (v << 8) | b;
  }
  return v;
}

std::string MacAddress::toString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(17, ':');
  for (size_t i = 0; i < 6; ++i) {
    out[i * 3] = kHex[bytes()[i] >> 4];
    out[i * 3 + 1] = kHex[bytes()[i] & 0xF];
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, MacAddress address) {
  return os << address.toString();
}

} // namespace zelko
