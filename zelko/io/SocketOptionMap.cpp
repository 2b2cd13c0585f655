#include <zelko/io/SocketOptionMap.h>

#include <netinet/in.h>

#include <cerrno>
#include <ostream>

#include <zelko/net/NetOps.h>

namespace zelko {

const SocketOptionMap emptySocketOptionMap;

std::string SocketOptionValue::toString() const {
  if (hasInt()) {
    return std::to_string(asInt());
  }
  return asString();
}

void toAppend(const SocketOptionValue& val, std::string* out) {
  out->append(val.toString());
}

std::ostream& operator<<(std::ostream& os, const SocketOptionValue& val) {
  return os << val.toString();
}

int SocketOptionKey::apply(NetworkSocket fd, const SocketOptionValue& val) const {
  if (val.hasInt()) {
    int v = val.asInt();
    return netops::setsockopt(fd, level, optname, &v, sizeof(v));
  }
  std::string copy = val.asString();
  return netops::setsockopt(fd, level, optname, copy.data(), static_cast<socklen_t>(copy.size()));
}

int applySocketOptions(NetworkSocket fd, const SocketOptionMap& options, SocketOptionKey::ApplyPos pos) {
  for (const auto& [key, value] : options) {
    if (key.applyPos != pos) {
      continue;
    }
    if (key.apply(fd, value) != 0) {
      return errno;
    }
  }
  return 0;
}

SocketOptionMap validateSocketOptions(const SocketOptionMap& options, sa_family_t family,
                                      SocketOptionKey::ApplyPos pos) {
  SocketOptionMap result;
  for (const auto& [key, value] : options) {
    if (key.applyPos != pos) {
      continue;
    }
    bool allowed = false;
    switch (key.level) {
      case SOL_SOCKET:
      case IPPROTO_TCP:
      case IPPROTO_UDP:
        allowed = true;
        break;
      case IPPROTO_IP:
        allowed = family == AF_INET;
        break;
      case IPPROTO_IPV6:
        allowed = family == AF_INET6;
        break;
      default:
        break;
    }
    if (allowed) {
      result.insert({key, value});
    }
  }
  return result;
}

} // namespace zelko
