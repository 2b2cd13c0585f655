// The 4-byte big-endian length in front of every frame of the device
// connection. On the way in it is read as a signed 32-bit value; only 0 to
// kMaxFrameBytes is a length a frame can have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vesk::sdk::internal::detail {

inline constexpr std::size_t kMaxFrameBytes = 1000000;

inline void encodeFrameLength(std::uint32_t length, char out[4]) {
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
}

// The signed value of the prefix.
inline std::int32_t frameLengthValue(const char in[4]) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                   (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
}

// The length, or nothing when it is negative or above kMaxFrameBytes.
inline std::optional<std::size_t> decodeFrameLength(const char in[4]) {
  std::int32_t value = frameLengthValue(in);
  if (value < 0 || static_cast<std::size_t>(value) > kMaxFrameBytes) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

} // namespace vesk::sdk::internal::detail
