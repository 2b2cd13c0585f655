// TCP Fast Open on Linux: send the first data with the SYN, enable it on a
// listening socket, ask whether the SYN carried data, and read what the
// host's sysctl allows.
//   if (zelko::detail::tfo_platform_availability().client != zelko::detail::TFOAvailabilityLevel::NONE) { ... }
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include <zelko/net/NetworkSocket.h>

namespace zelko::detail {

enum class TFOAvailabilityLevel : uint8_t { NONE = 0, COOKIES = 1, ALWAYS = 2 };

struct TFOAvailability {
  TFOAvailabilityLevel client{TFOAvailabilityLevel::NONE};
  TFOAvailabilityLevel server{TFOAvailabilityLevel::NONE};
};

// sendmsg with MSG_FASTOPEN added; the message must carry the peer address.
ssize_t tfo_sendmsg(NetworkSocket s, const msghdr* msg, int flags);
// TCP_FASTOPEN with the queue length as an 8-byte value; 0 or -1 with errno.
int tfo_enable(NetworkSocket s, size_t maxQueueSize);
// True when the connection's SYN carried data.
bool tfo_succeeded(NetworkSocket s);
// Read once from /proc/sys/net/ipv4/tcp_fastopen; NONE for both when unreadable.
TFOAvailability tfo_platform_availability();
// The levels a sysctl value stands for.
TFOAvailability tfo_availability_from_sysctl(uint64_t value);

} // namespace zelko::detail
