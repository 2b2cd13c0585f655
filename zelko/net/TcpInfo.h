// A snapshot of the kernel's view of one TCP connection (tcp_info, the
// congestion-control algorithm and the socket buffer fill), where every
// value is absent when the running kernel did not supply it.
//   auto info = zelko::TcpInfo::initFromFd(fd, {true, true});
//   if (info) { auto rtt = info->srtt(); auto unsent = info->sendBufInUseBytes(); }
#pragma once


#include <chrono>
#include <cstdint>
#include <array>
#include <optional>
#include <string>

#include <zelko/Expected.h>
#include <zelko/net/NetOpsDispatcher.h>

namespace zelko {

namespace detail {
// The kernel's tcp_info record as far as tcpi_snd_wnd (232 bytes). The C
// library's own declaration stops much earlier, so the layout is spelled out.
struct KernelTcpInfo {
  uint8_t tcpi_state, tcpi_ca_state, tcpi_retransmits, tcpi_probes, tcpi_backoff, tcpi_options;
  uint8_t tcpi_wscales;
  uint8_t tcpi_app_limited_bits;
  uint32_t tcpi_rto, tcpi_ato, tcpi_snd_mss, tcpi_rcv_mss;
  uint32_t tcpi_unacked, tcpi_sacked, tcpi_lost, tcpi_retrans, tcpi_fackets;
  uint32_t tcpi_last_data_sent, tcpi_last_ack_sent, tcpi_last_data_recv, tcpi_last_ack_recv;
  uint32_t tcpi_pmtu, tcpi_rcv_ssthresh, tcpi_rtt, tcpi_rttvar, tcpi_snd_ssthresh, tcpi_snd_cwnd, tcpi_advmss,
      tcpi_reordering;
  uint32_t tcpi_rcv_rtt, tcpi_rcv_space;
  uint32_t tcpi_total_retrans;
  uint64_t tcpi_pacing_rate, tcpi_max_pacing_rate;
  uint64_t tcpi_bytes_acked, tcpi_bytes_received;
  uint32_t tcpi_segs_out, tcpi_segs_in;
  uint32_t tcpi_notsent_bytes, tcpi_min_rtt, tcpi_data_segs_in, tcpi_data_segs_out;
  uint64_t tcpi_delivery_rate;
  uint64_t tcpi_busy_time, tcpi_rwnd_limited, tcpi_sndbuf_limited;
  uint32_t tcpi_delivered, tcpi_delivered_ce;
  uint64_t tcpi_bytes_sent, tcpi_bytes_retrans;
  uint32_t tcpi_dsack_dups, tcpi_reord_seen;
  uint32_t tcpi_rcv_ooopack;
  uint32_t tcpi_snd_wnd;
};
static_assert(sizeof(KernelTcpInfo) == 232);
} // namespace detail

class TcpInfo {
 public:
  struct LookupOptions {
    bool withCongestionInfo;
    bool withMemoryInfo;
  };
  enum class CongestionControlName { UNKNOWN, CUBIC, BIC, DCTCP, DCTCP_RENO, BBR, RENO, DCTCP_CUBIC, VEGAS, NumCcTypes };

  class IoctlDispatcher {
   public:
    static IoctlDispatcher* getDefaultInstance();
    virtual int ioctl(int fd, unsigned long request, void* argp);
    virtual ~IoctlDispatcher() = default;
  };

  // The snapshot, or the errno of the failed TCP_INFO read (EINVAL for an empty socket).
  static Expected<TcpInfo, int> initFromFd(NetworkSocket fd, const LookupOptions& options = LookupOptions{false, false},
                                           netops::Dispatcher& netopsDispatcher = *netops::Dispatcher::getDefaultInstance(),
                                           IoctlDispatcher& ioctlDispatcher = *IoctlDispatcher::getDefaultInstance());
  static void initCcInfoFromFd(NetworkSocket fd, TcpInfo& wrappedInfo,
                               netops::Dispatcher& netopsDispatcher = *netops::Dispatcher::getDefaultInstance());
  static void initMemInfoFromFd(NetworkSocket fd, TcpInfo& wrappedInfo,
                                IoctlDispatcher& ioctlDispatcher = *IoctlDispatcher::getDefaultInstance());

  std::optional<std::chrono::microseconds> srtt() const;
  std::optional<std::chrono::microseconds> minrtt() const;
  std::optional<uint64_t> bytesSent() const;
  std::optional<uint64_t> bytesReceived() const;
  std::optional<uint64_t> bytesRetransmitted() const;
  std::optional<uint64_t> bytesNotSent() const;
  std::optional<uint64_t> bytesAcked() const;
  std::optional<uint64_t> packetsSent() const;
  std::optional<uint64_t> packetsWithDataSent() const;
  std::optional<uint64_t> packetsReceived() const;
  std::optional<uint64_t> packetsWithDataReceived() const;
  std::optional<uint64_t> packetsRetransmitted() const;
  std::optional<uint64_t> packetsInFlight() const;
  std::optional<uint64_t> packetsDelivered() const;
  std::optional<uint64_t> packetsDeliveredWithCEMarks() const;
  std::optional<uint64_t> cwndInPackets() const;
  std::optional<uint64_t> cwndInBytes() const;
  std::optional<uint64_t> mss() const { return tcpInfo_.tcpi_snd_mss; }
  std::optional<uint64_t> ssthresh() const;
  std::optional<uint64_t> deliveryRateBitsPerSecond() const;
  std::optional<uint64_t> deliveryRateBytesPerSecond() const;
  std::optional<bool> deliveryRateAppLimited() const;

  std::optional<std::string> ccNameRaw() const { return ccNameRaw_; }
  std::optional<CongestionControlName> ccNameEnum() const { return ccNameEnum_; }
  std::optional<std::string> ccNameEnumAsStr() const;
  std::optional<uint64_t> bbrBwBitsPerSecond() const;
  std::optional<uint64_t> bbrBwBytesPerSecond() const;
  std::optional<std::chrono::microseconds> bbrMinrtt() const;
  std::optional<uint64_t> bbrPacingGain() const;
  std::optional<uint64_t> bbrCwndGain() const;

  std::optional<uint64_t> sendBufInUseBytes() const { return sendBufInUseBytes_; }
  std::optional<uint64_t> recvBufInUseBytes() const { return recvBufInUseBytes_; }

  // Bytes of tcp_info the kernel returned.
  uint32_t tcpInfoBytesRead() const { return tcpInfoBytesRead_; }
  const detail::KernelTcpInfo& raw() const { return tcpInfo_; }

 private:
  // Room for the record as far as tcpi_snd_wnd.
  static constexpr size_t kTcpInfoBytes = 232;
  union {
    detail::KernelTcpInfo tcpInfo_;
    unsigned char tcpInfoRaw_[kTcpInfoBytes];
  };
  uint32_t tcpInfoBytesRead_{0};
  std::optional<std::string> ccNameRaw_;
  std::optional<CongestionControlName> ccNameEnum_;
  std::optional<std::array<uint32_t, 5>> ccInfo_;
  uint32_t ccInfoBytesRead_{0};
  std::optional<uint64_t> sendBufInUseBytes_;
  std::optional<uint64_t> recvBufInUseBytes_;

 public:
  TcpInfo() : tcpInfoRaw_{} {}
};

class TcpInfoDispatcher {
 public:
  static TcpInfoDispatcher* getInstance();
  virtual Expected<TcpInfo, int> initFromFd(NetworkSocket fd, const TcpInfo::LookupOptions& options,
                                            netops::Dispatcher& netopsDispatcher,
                                            TcpInfo::IoctlDispatcher& ioctlDispatcher);
  virtual ~TcpInfoDispatcher() = default;
};

} // namespace zelko
