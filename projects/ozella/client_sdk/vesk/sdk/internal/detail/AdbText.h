// The text side of the ADB host protocol, apart from any socket: request
// framing, reply lengths, and the readers of the server's device, forward and
// address listings. Everything here is a pure function of its input, so the
// readers can be fed any bytes a server (or a device's shell) may send.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::sdk::internal::detail {

// The four hex digits in front of a request cannot say more than this.
inline constexpr std::size_t kMaxAdbRequestBytes = 0xFFFF;

// "%04X" of the length, then the request; nothing when the request is longer
// than kMaxAdbRequestBytes (it is refused, never cut).
std::optional<std::string> frameAdbRequest(std::string_view request);

// The length of a reply payload: exactly four hexadecimal digits, either
// case, are a length; anything else (blanks, signs, fewer digits) is not.
std::optional<std::size_t> parseAdbLength(std::string_view field);

// Whether `text` may stand as one word of a host or service request (a
// serial, a property name): not empty, and no ';', ':', white space, NUL or
// other control character, any of which would let the text end the word and
// add a request or a command of its own.
bool isSafeAdbWord(std::string_view text);

// `bytes` with everything outside printable ASCII written as \xNN, for
// messages that quote what a peer or a caller sent.
std::string printableBytes(std::string_view bytes);

// One line of a device listing.
struct ListedDevice {
  std::string serial;
  std::string state; // the state word as listed
  std::string model; // long listing only
};

// The lines of "host:devices-l" (longListing) or of a "host:track-devices"
// update that fit their pattern, in order. A line that does not fit (an
// emulator's serial, a device without "model:", a last line without its line
// end) is skipped; later lines are still read.
std::vector<ListedDevice> parseDeviceListing(std::string_view payload, bool longListing);

// Whether the listing says the server may not open a device.
bool listingLacksPermissions(std::string_view payload);

// The local port of a forward listing that holds exactly one forward line
// ("<serial> tcp:<local> tcp:<remote>\n"); nothing otherwise.
std::optional<std::string> parseForwardListing(std::string_view payload);

// The first "<interface> <STATE> <a.b.c.d>/<prefix>" found in a brief
// address listing.
struct InterfaceAddress {
  std::string state;
  std::string address;
};
std::optional<InterfaceAddress> parseInterfaceAddress(std::string_view output);

} // namespace vesk::sdk::internal::detail
