// The errors of the IP address types: the exception raised for malformed
// address text or bytes, its subclass for an address of the wrong family,
// and the error code the `try` forms return instead of raising.
//   auto r = zelko::IPAddress::tryFromString(text);
//   if (r.hasError() && r.error() == zelko::IPAddressFormatError::BAD_FAMILY) { ... }
#pragma once

#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace zelko {

enum class IPAddressFormatError { BAD_ADDRESS = 0, BAD_FAMILY = 1, NO_SOCKADDR = 2 };

enum class CidrNetworkError { BAD_DEFAULT_CIDR = 0, BAD_SLASH_FORMAT, BAD_NETWORK_ADDRESS, BAD_CIDR, CIDR_TOO_LONG };

class IPAddressFormatException : public std::runtime_error {
 public:
  explicit IPAddressFormatException(const char* msg) : std::runtime_error(msg) {}
  explicit IPAddressFormatException(const std::string& msg) : std::runtime_error(msg) {}
};

class InvalidAddressFamilyException : public IPAddressFormatException {
 public:
  explicit InvalidAddressFamilyException(const char* msg) : IPAddressFormatException(msg) {}
  explicit InvalidAddressFamilyException(const std::string& msg) : IPAddressFormatException(msg) {}
  // "Address family <name> is not AF_INET or AF_INET6".
  explicit InvalidAddressFamilyException(sa_family_t family);
};

namespace detail {
// "AF_UNSPEC", "AF_UNIX", "AF_INET", "AF_INET6", else "sa_family_t(N)".
std::string familyNameStrDefault(sa_family_t family);
std::string familyNameStr(sa_family_t family);
} // namespace detail

} // namespace zelko
