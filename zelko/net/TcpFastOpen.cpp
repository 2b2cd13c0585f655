#include <zelko/net/TcpFastOpen.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdio>

#include <zelko/net/NetOps.h>

namespace zelko::detail {

ssize_t tfo_sendmsg(NetworkSocket s, const msghdr* msg, int flags) {
  return netops::sendmsg(s, msg, flags | MSG_FASTOPEN);
}

int tfo_enable(NetworkSocket s, size_t maxQueueSize) {
  uint64_t value = maxQueueSize;
  return netops::setsockopt(s, IPPROTO_TCP, TCP_FASTOPEN, &value, sizeof(value));
}

bool tfo_succeeded(NetworkSocket s) {
  errno = 0;
  // Room for the record as far as the kernel may write it; only the options byte is read.
  unsigned char info[232] = {};
  socklen_t len = 104;
  if (netops::getsockopt(s, IPPROTO_TCP, TCP_INFO, info, &len) != 0) {
    return false;
  }
  constexpr size_t kOptionsOffset = 5; // tcpi_options
  return (info[kOptionsOffset] & TCPI_OPT_SYN_DATA) != 0;
}

TFOAvailability tfo_availability_from_sysctl(uint64_t v) {
  TFOAvailability a;
  if (v & 0x1) {
    a.client = (v & 0x4) ? TFOAvailabilityLevel::ALWAYS : TFOAvailabilityLevel::COOKIES;
  }
  if (v & 0x2) {
    a.server = (v & 0x200) ? TFOAvailabilityLevel::ALWAYS : TFOAvailabilityLevel::COOKIES;
  }
  return a;
}

TFOAvailability tfo_platform_availability() {
  static const TFOAvailability availability = [] {
    unsigned long long v = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_fastopen", "re")) {
      if (std::fscanf(f, "%llu", &v) != 1) {
        v = 0;
      }
      std::fclose(f);
    }
    return tfo_availability_from_sysctl(v);
  }();
  return availability;
}

} // namespace zelko::detail
