#include <zelko/net/TcpInfo.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <glog/logging.h>

#include <zelko/String.h>

namespace zelko {

namespace {

// Present when the kernel returned the record up to the end of `field`.
#define ZELKO_TCPI_END(field) (offsetof(detail::KernelTcpInfo, field) + sizeof(detail::KernelTcpInfo::field))

constexpr const char* kCcNames[] = {"UNKNOWN", "CUBIC",       "BIC",   "DCTCP",     "DCTCP_RENO",
                                    "BBR",     "RENO",        "DCTCP_CUBIC", "VEGAS"};

TcpInfo::CongestionControlName ccFromName(const std::string& name) {
  using C = TcpInfo::CongestionControlName;
  static const std::pair<const char*, C> kMap[] = {{"cubic", C::CUBIC}, {"bic", C::BIC},
                                                   {"dctcp", C::DCTCP}, {"dctcp_reno", C::DCTCP_RENO},
                                                   {"bbr", C::BBR},     {"reno", C::RENO},
                                                   {"dctcp_cubic", C::DCTCP_CUBIC}, {"vegas", C::VEGAS}};
  for (auto& [n, c] : kMap) {
    if (name == n) {
      return c;
    }
  }
  return C::UNKNOWN;
}

} // namespace

TcpInfo::IoctlDispatcher* TcpInfo::IoctlDispatcher::getDefaultInstance() {
  static IoctlDispatcher* instance = new IoctlDispatcher();
  return instance;
}

int TcpInfo::IoctlDispatcher::ioctl(int fd, unsigned long request, void* argp) {
  return ::ioctl(fd, request, argp);
}

TcpInfoDispatcher* TcpInfoDispatcher::getInstance() {
  static TcpInfoDispatcher* instance = new TcpInfoDispatcher();
  return instance;
}

Expected<TcpInfo, int> TcpInfoDispatcher::initFromFd(NetworkSocket fd, const TcpInfo::LookupOptions& options,
                                                     netops::Dispatcher& netopsDispatcher,
                                                     TcpInfo::IoctlDispatcher& ioctlDispatcher) {
  return TcpInfo::initFromFd(fd, options, netopsDispatcher, ioctlDispatcher);
}

Expected<TcpInfo, int> TcpInfo::initFromFd(NetworkSocket fd, const LookupOptions& options,
                                           netops::Dispatcher& netopsDispatcher, IoctlDispatcher& ioctlDispatcher) {
  if (fd == NetworkSocket()) {
    return makeUnexpected(EINVAL);
  }
  TcpInfo info;
  socklen_t len = kTcpInfoBytes;
  if (netopsDispatcher.getsockopt(fd, IPPROTO_TCP, TCP_INFO, info.tcpInfoRaw_, &len) != 0) {
    int err = errno;
    VLOG(4) << "Error calling getsockopt(): " << errnoStr(err);
    return makeUnexpected(err);
  }
  info.tcpInfoBytesRead_ = len;
  if (options.withCongestionInfo) {
    initCcInfoFromFd(fd, info, netopsDispatcher);
  }
  if (options.withMemoryInfo) {
    initMemInfoFromFd(fd, info, ioctlDispatcher);
  }
  return info;
}

void TcpInfo::initCcInfoFromFd(NetworkSocket fd, TcpInfo& info, netops::Dispatcher& netopsDispatcher) {
  if (fd == NetworkSocket()) {
    return;
  }
  char name[16] = {};
  socklen_t len = sizeof(name);
  if (netopsDispatcher.getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) {
    VLOG(4) << "Error calling getsockopt(): " << errnoStr(errno);
    return;
  }
  std::string n(name, strnlen(name, sizeof(name)));
  info.ccNameEnum_ = ccFromName(n);
  info.ccNameRaw_ = n;
  switch (*info.ccNameEnum_) {
    case CongestionControlName::UNKNOWN:
    case CongestionControlName::CUBIC:
    case CongestionControlName::BIC:
    case CongestionControlName::RENO:
      return;
    case CongestionControlName::NumCcTypes:
      LOG(FATAL) << "CongestionControlName::NumCcTypes is not a valid CC type";
    default:
      break;
  }
  std::array<uint32_t, 5> cc{};
  socklen_t ccLen = sizeof(cc);
  if (netopsDispatcher.getsockopt(fd, IPPROTO_TCP, TCP_CC_INFO, cc.data(), &ccLen) != 0) {
    VLOG(4) << "Error calling getsockopt(): " << errnoStr(errno);
    return;
  }
  info.ccInfo_ = cc;
  info.ccInfoBytesRead_ = ccLen;
}

void TcpInfo::initMemInfoFromFd(NetworkSocket fd, TcpInfo& info, IoctlDispatcher& ioctlDispatcher) {
  if (fd == NetworkSocket()) {
    return;
  }
  // The kernel writes an int; the wider zeroed holder keeps the upper half 0.
  uint64_t value = 0;
  if (ioctlDispatcher.ioctl(fd.toFd(), SIOCOUTQ, &value) == 0) {
    info.sendBufInUseBytes_ = value;
  }
  value = 0;
  if (ioctlDispatcher.ioctl(fd.toFd(), SIOCINQ, &value) == 0) {
    info.recvBufInUseBytes_ = value;
  }
}

#define ZELKO_TCPI_GET(field) \
  if (tcpInfoBytesRead_ < ZELKO_TCPI_END(field)) return std::nullopt

std::optional<std::chrono::microseconds> TcpInfo::srtt() const {
  ZELKO_TCPI_GET(tcpi_rtt);
  return std::chrono::microseconds(tcpInfo_.tcpi_rtt);
}
std::optional<std::chrono::microseconds> TcpInfo::minrtt() const {
  ZELKO_TCPI_GET(tcpi_min_rtt);
  return std::chrono::microseconds(tcpInfo_.tcpi_min_rtt);
}
std::optional<uint64_t> TcpInfo::bytesSent() const {
  ZELKO_TCPI_GET(tcpi_bytes_sent);
  return tcpInfo_.tcpi_bytes_sent;
}
std::optional<uint64_t> TcpInfo::bytesReceived() const {
  ZELKO_TCPI_GET(tcpi_bytes_received);
  return tcpInfo_.tcpi_bytes_received;
}
std::optional<uint64_t> TcpInfo::bytesRetransmitted() const {
  ZELKO_TCPI_GET(tcpi_bytes_retrans);
  return tcpInfo_.tcpi_bytes_retrans;
}
std::optional<uint64_t> TcpInfo::bytesNotSent() const {
  ZELKO_TCPI_GET(tcpi_notsent_bytes);
  return tcpInfo_.tcpi_notsent_bytes;
}
std::optional<uint64_t> TcpInfo::bytesAcked() const {
  ZELKO_TCPI_GET(tcpi_bytes_acked);
  return tcpInfo_.tcpi_bytes_acked;
}
std::optional<uint64_t> TcpInfo::packetsSent() const {
  ZELKO_TCPI_GET(tcpi_segs_out);
  return tcpInfo_.tcpi_segs_out;
}
std::optional<uint64_t> TcpInfo::packetsWithDataSent() const {
  ZELKO_TCPI_GET(tcpi_data_segs_out);
  return tcpInfo_.tcpi_data_segs_out;
}
std::optional<uint64_t> TcpInfo::packetsReceived() const {
  ZELKO_TCPI_GET(tcpi_segs_in);
  return tcpInfo_.tcpi_segs_in;
}
std::optional<uint64_t> TcpInfo::packetsWithDataReceived() const {
  ZELKO_TCPI_GET(tcpi_data_segs_in);
  return tcpInfo_.tcpi_data_segs_in;
}
std::optional<uint64_t> TcpInfo::packetsRetransmitted() const {
  ZELKO_TCPI_GET(tcpi_total_retrans);
  return tcpInfo_.tcpi_total_retrans;
}
std::optional<uint64_t> TcpInfo::packetsInFlight() const {
  ZELKO_TCPI_GET(tcpi_retrans);
  return uint64_t(tcpInfo_.tcpi_unacked) + tcpInfo_.tcpi_retrans - tcpInfo_.tcpi_lost - tcpInfo_.tcpi_sacked;
}
std::optional<uint64_t> TcpInfo::packetsDelivered() const {
  ZELKO_TCPI_GET(tcpi_delivered);
  return tcpInfo_.tcpi_delivered;
}
std::optional<uint64_t> TcpInfo::packetsDeliveredWithCEMarks() const {
  ZELKO_TCPI_GET(tcpi_delivered_ce);
  return tcpInfo_.tcpi_delivered_ce;
}
std::optional<uint64_t> TcpInfo::cwndInPackets() const {
  ZELKO_TCPI_GET(tcpi_snd_cwnd);
  return tcpInfo_.tcpi_snd_cwnd;
}
std::optional<uint64_t> TcpInfo::cwndInBytes() const {
  ZELKO_TCPI_GET(tcpi_snd_cwnd);
  return uint64_t(tcpInfo_.tcpi_snd_cwnd) * tcpInfo_.tcpi_snd_mss;
}
std::optional<uint64_t> TcpInfo::ssthresh() const {
  ZELKO_TCPI_GET(tcpi_snd_ssthresh);
  return tcpInfo_.tcpi_snd_ssthresh;
}
std::optional<uint64_t> TcpInfo::deliveryRateBitsPerSecond() const {
  ZELKO_TCPI_GET(tcpi_delivery_rate);
  return tcpInfo_.tcpi_delivery_rate * 8;
}
std::optional<uint64_t> TcpInfo::deliveryRateBytesPerSecond() const {
  ZELKO_TCPI_GET(tcpi_delivery_rate);
  return tcpInfo_.tcpi_delivery_rate;
}
std::optional<bool> TcpInfo::deliveryRateAppLimited() const {
  ZELKO_TCPI_GET(tcpi_delivery_rate);
  return (tcpInfoRaw_[7] & 1) != 0;
}

std::optional<std::string> TcpInfo::ccNameEnumAsStr() const {
  if (!ccNameEnum_) {
    return std::nullopt;
  }
  auto i = static_cast<size_t>(*ccNameEnum_);
  CHECK_LT(i, sizeof(kCcNames) / sizeof(kCcNames[0]));
  return std::string(kCcNames[i]);
}

namespace {
bool isBbrWith(const std::optional<TcpInfo::CongestionControlName>& e, uint32_t have, uint32_t need) {
  return e && *e == TcpInfo::CongestionControlName::BBR && have >= need;
}
} // namespace

std::optional<uint64_t> TcpInfo::bbrBwBytesPerSecond() const {
  if (!ccInfo_ || !isBbrWith(ccNameEnum_, ccInfoBytesRead_, 8)) {
    return std::nullopt;
  }
  return (uint64_t((*ccInfo_)[1]) << 32) | (*ccInfo_)[0];
}
std::optional<uint64_t> TcpInfo::bbrBwBitsPerSecond() const {
  auto b = bbrBwBytesPerSecond();
  return b ? std::optional<uint64_t>(*b * 8) : std::nullopt;
}
std::optional<std::chrono::microseconds> TcpInfo::bbrMinrtt() const {
  if (!ccInfo_ || !isBbrWith(ccNameEnum_, ccInfoBytesRead_, 12)) {
    return std::nullopt;
  }
  return std::chrono::microseconds((*ccInfo_)[2]);
}
std::optional<uint64_t> TcpInfo::bbrPacingGain() const {
  if (!ccInfo_ || !isBbrWith(ccNameEnum_, ccInfoBytesRead_, 16)) {
    return std::nullopt;
  }
  return (*ccInfo_)[3];
}
std::optional<uint64_t> TcpInfo::bbrCwndGain() const {
  if (!ccInfo_ || !isBbrWith(ccNameEnum_, ccInfoBytesRead_, 20)) {
    return std::nullopt;
  }
  return (*ccInfo_)[4];
}

} // namespace zelko
