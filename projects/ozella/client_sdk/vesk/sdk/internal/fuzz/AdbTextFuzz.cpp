// Any bytes an ADB server or a device's shell may send, through every reader
// of the host protocol's text: nothing crashes, and what is accepted keeps
// the promises the readers make.
#include <projects/ozella/client_sdk/vesk/sdk/internal/detail/AdbText.h>

#include <cstdlib>
#include <string_view>

namespace {

bool wordChars(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace vesk::sdk::internal::detail;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto length = parseAdbLength(input.substr(0, 4))) {
    check(*length <= 0xFFFF && size >= 4);
    auto framed = frameAdbRequest(std::string(*length, 'x'));
    check(framed && parseAdbLength(std::string_view(*framed).substr(0, 4)) == length);
  }
  auto framed = frameAdbRequest(input);
  check(framed.has_value() == (size <= kMaxAdbRequestBytes));
  if (framed) {
    check(parseAdbLength(std::string_view(*framed).substr(0, 4)) == size && framed->substr(4) == input);
  }

  for (bool longListing : {true, false}) {
    for (const ListedDevice& device : parseDeviceListing(input, longListing)) {
      check(wordChars(device.serial) && wordChars(device.state));
      check(isSafeAdbWord(device.serial));
      check(longListing ? wordChars(device.model) : device.model.empty());
    }
  }
  if (auto port = parseForwardListing(input)) {
    check(!port->empty() && port->size() <= 5 && std::stoul(*port) >= 1 && std::stoul(*port) <= 65535);
  }
  if (auto address = parseInterfaceAddress(input)) {
    check(wordChars(address->state) && !address->address.empty());
  }
  std::string shown = printableBytes(input);
  for (char c : shown) {
    check(c >= 0x20 && c < 0x7F);
  }
  return 0;
}
