#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/AdbText.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <arpa/inet.h>

namespace vesk::sdk::internal::detail {
namespace {

// Built once, on first use, and only read afterwards.
const RE2& longListingLine() {
  static const RE2 pattern(R"((\w+)\s+(\w+)\s.+model:(\w+).+\n)");
  return pattern;
}
const RE2& trackingLine() {
  static const RE2 pattern(R"((\w+)\s+(\w+).*\n)");
  return pattern;
}
const RE2& forwardListing() {
  static const RE2 pattern(R"(^.+ tcp:(\d+) tcp:\d+\n$)");
  return pattern;
}
const RE2& briefAddress() {
  static const RE2 pattern(R"(\w+\s+(\w+)\s+([0-9.]+)/[0-9]+)");
  return pattern;
}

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

re2::StringPiece piece(std::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

} // namespace

std::optional<std::string> frameAdbRequest(std::string_view request) {
  if (request.size() > kMaxAdbRequestBytes) {
    return std::nullopt;
  }
  std::string framed = fmt::format("{:04X}", request.size());
  framed.append(request);
  return framed;
}

std::optional<std::size_t> parseAdbLength(std::string_view field) {
  if (field.size() != 4) {
    return std::nullopt;
  }
  std::size_t value = 0;
  for (char c : field) {
    int digit = hexValue(c);
    if (digit < 0) {
      return std::nullopt;
    }
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

bool isSafeAdbWord(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == ';' || c == ':') {
      return false;
    }
  }
  return true;
}

std::vector<ListedDevice> parseDeviceListing(std::string_view payload, bool longListing) {
  std::vector<ListedDevice> devices;
  std::size_t begin = 0;
  while (begin < payload.size()) {
    std::size_t end = payload.find('\n', begin);
    if (end == std::string_view::npos) {
      break; // a line cut short is no line
    }
    std::string_view line = payload.substr(begin, end + 1 - begin);
    begin = end + 1;
    ListedDevice device;
    bool matched = longListing
                       ? RE2::FullMatch(piece(line), longListingLine(), &device.serial, &device.state, &device.model)
                       : RE2::FullMatch(piece(line), trackingLine(), &device.serial, &device.state);
    if (matched) {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

std::string printableBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02X}", u);
    }
  }
  return out;
}

bool listingLacksPermissions(std::string_view payload) {
  return payload.find("no permissions") != std::string_view::npos;
}

std::optional<std::string> parseForwardListing(std::string_view payload) {
  std::string port;
  if (!RE2::FullMatch(piece(payload), forwardListing(), &port)) {
    return std::nullopt;
  }
  // Digits are not yet a port.
  if (port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<InterfaceAddress> parseInterfaceAddress(std::string_view output) {
  InterfaceAddress found;
  if (!RE2::PartialMatch(piece(output), briefAddress(), &found.state, &found.address)) {
    return std::nullopt;
  }
  // Dots and digits are not yet an address.
  in_addr parsed{};
  if (::inet_pton(AF_INET, found.address.c_str(), &parsed) != 1) {
    return std::nullopt;
  }
  return found;
}

} // namespace vesk::sdk::internal::detail
