// A 48-bit Ethernet address as a plain value: lenient parsing of colon or
// dash separated text, canonical lowercase printing, raw bytes.
//   zelko::MacAddress m("00-11-22-33-44-55");
//   m.toString();   // "00:11:22:33:44:55"
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>

#include <zelko/Expected.h>
#include <zelko/Range.h>
#include <zelko/Unit.h>

namespace zelko {

class IPAddressV6;

class MacAddress {
 public:
  enum class ParseError { Format };

  static const MacAddress BROADCAST;
  static const MacAddress ZERO;
  static constexpr size_t SIZE = 6;

  MacAddress() = default;
  // Raises std::invalid_argument on bad text.
  explicit MacAddress(StringPiece str);

  static MacAddress fromBinary(ByteRange value) {
    MacAddress m;
    m.setFromBinary(value);
    return m;
  }
  static MacAddress createMulticast(const IPAddressV6& addr);

  // Raises std::invalid_argument and leaves the address unchanged on bad text.
  void setFromString(StringPiece value);
  Expected<Unit, ParseError> trySetFromString(StringPiece value) noexcept;
  void setFromBinary(ByteRange value);
  Expected<Unit, ParseError> trySetFromBinary(ByteRange value) noexcept;

  const uint8_t* bytes() const noexcept { return bytes_.data() + 2; }
  // The 48-bit value in host order.
  uint64_t u64HBO() const noexcept;
  std::string toString() const;

  friend bool operator==(const MacAddress& a, const MacAddress& b) noexcept { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(const MacAddress& a, const MacAddress& b) noexcept { return a.bytes_ <=> b.bytes_; }

 private:
  // Bytes 0-1 stay zero so the storage reads as one big-endian 64-bit value.
  std::array<uint8_t, 8> bytes_{};
};

std::ostream& operator<<(std::ostream& os, MacAddress address);

} // namespace zelko
