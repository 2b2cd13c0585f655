// Unsigned little-endian base-128 integers: seven value bits per byte,
// least significant group first, 0x80 set on every byte but the last.
//   std::uint8_t buf[zelko::kMaxVarintLength64];
//   std::size_t n = zelko::encodeVarint(300, buf);       // AC 02
//   zelko::ByteRange r(buf, n);
//   auto v = zelko::tryDecodeVarint(r);                   // 300, r now empty
#pragma once

#include <cstddef>
#include <cstdint>

#include <zelko/Expected.h>
#include <zelko/Range.h>

namespace zelko {

constexpr std::size_t kMaxVarintLength64 = 10;

enum class DecodeVarintError { TOO_MANY_BYTES = 0, TOO_FEW_BYTES = 1 };

// Writes v at buf (room for kMaxVarintLength64 bytes); returns the byte count.
inline std::size_t encodeVarint(std::uint64_t v, std::uint8_t* buf) noexcept {
  std::uint8_t* p = buf;
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return std::size_t(p - buf);
}

// Decodes one varint at the front of `data`, moving the front past it; on
// failure `data` is left unchanged. Of a tenth byte only bit 0 counts.
inline Expected<std::uint64_t, DecodeVarintError> tryDecodeVarint(ByteRange& data) noexcept {
  std::uint8_t const* p = data.begin();
  std::uint8_t const* const end = data.end();
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kMaxVarintLength64; ++i) {
    if (p == end) {
      return makeUnexpected(DecodeVarintError::TOO_FEW_BYTES);
    }
    std::uint8_t const b = *p++;
    if (i == kMaxVarintLength64 - 1) {
      if (b & 0x80) {
        return makeUnexpected(DecodeVarintError::TOO_MANY_BYTES);
      }
      v |= std::uint64_t(b & 0x01) << 63;
    } else {
      v |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        break;
      }
    }
  }
  data = ByteRange(p, end);
  return v;
}

} // namespace zelko
