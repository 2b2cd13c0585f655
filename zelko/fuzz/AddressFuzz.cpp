// Address parsers on arbitrary bytes: never crash, never read past the
// input, and agree between throwing and non-throwing forms; whatever parses
// prints to text that parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zelko/IPAddress.h>
#include <zelko/MacAddress.h>
#include <zelko/SocketAddress.h>

namespace {

void checkText(zelko::StringPiece sp) {
  auto ip = zelko::IPAddress::tryFromString(sp);
  bool threw = false;
  try {
    zelko::IPAddress parsed(sp);
    if (!ip.hasValue() || !(parsed == ip.value())) {
      std::abort();
    }
  } catch (const zelko::IPAddressFormatException&) {
    threw = true;
  }
  if (threw == ip.hasValue()) {
    std::abort();
  }
  if (ip.hasValue()) {
    const auto& a = ip.value();
    // A zone prints as its interface name, which the platform parses back
    // only for link-local addresses; compare the others without it.
    bool zoneByName = a.isV6() && a.asV6().getScopeId() != 0 && !a.asV6().isLinkLocal();
    zelko::IPAddress plain = zoneByName ? zelko::IPAddress(zelko::IPAddressV6(a.asV6().toByteArray())) : a;
    auto again = zelko::IPAddress::tryFromString(plain.str());
    if (!again.hasValue() || !(again.value() == plain)) {
      std::abort();
    }
    if (a.isV6()) {
      (void)zelko::IPAddressV6::fromInverseArpaName(a.asV6().toInverseArpaName());
    } else {
      (void)zelko::IPAddressV4::fromInverseArpaName(a.asV4().toInverseArpaName());
    }
  }
  auto net = zelko::IPAddress::tryCreateNetwork(sp, -1, true);
  try {
    auto n = zelko::IPAddress::createNetwork(sp, -1, true);
    if (!net.hasValue() || !(n == net.value())) {
      std::abort();
    }
  } catch (const std::exception&) {
    if (net.hasValue()) {
      std::abort();
    }
  }
  zelko::MacAddress mac;
  bool macOk = mac.trySetFromString(sp).hasValue();
  try {
    zelko::MacAddress m2(sp);
    if (!macOk || !(m2 == mac)) {
      std::abort();
    }
  } catch (const std::invalid_argument&) {
    if (macOk) {
      std::abort();
    }
  }
  try {
    (void)zelko::IPAddressV6::fromInverseArpaName(std::string(sp.begin(), sp.end()));
  } catch (const std::exception&) {
  }
  try {
    (void)zelko::IPAddressV4::fromInverseArpaName(std::string(sp.begin(), sp.end()));
  } catch (const std::exception&) {
  }
}

// The bytes as a socket record of exactly their own length, in a block of
// exactly that size, so any read past the record is caught by the sanitizer.
void checkRecord(const uint8_t* data, size_t size) {
  if (size > 256) {
    return;
  }
  std::vector<uint8_t> block(data, data + size);
  zelko::SocketAddress a;
  try {
    a.setFromSockaddr(reinterpret_cast<const sockaddr*>(block.data()), static_cast<socklen_t>(size));
  } catch (const std::exception&) {
    return;
  }
  (void)a.describe();
  (void)a.hash();
  if (a.getFamily() != AF_UNSPEC) {
    sockaddr_storage ss;
    try {
      socklen_t len = a.getAddress(&ss);
      zelko::SocketAddress b;
      b.setFromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
      if (a.getFamily() != AF_UNIX && !(a == b)) {
        std::abort();
      }
    } catch (const std::bad_variant_access&) {
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size); // exactly sized, never terminated
  checkText(zelko::StringPiece(copy.data(), copy.size()));
  checkRecord(data, size);
  return 0;
}
