// Settings of an io_uring event-loop back end: ring sizes, batching, how the
// loop waits, the kernel set-up features to ask for, the fixed-file table,
// provided-buffer rings, a fixed-buffer arena and the zero-copy receive queue.
// The record is moved into the back end, which keeps it for its whole life:
//
//   IoUringOptions opts;
//   opts.capacity = 4096;
//   auto backend = std::make_unique<IoUringBackend>(std::move(opts));
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace zelko {

class IPAddress;

struct IoUringOptions {
  enum Flags : uint32_t {
    // Kernel submission-polling thread; full rings are waited out by spinning.
    SQ_POLL = 1,
    // The loop never sleeps in the kernel: it busy-polls the completion ring.
    CQ_POLL = 2,
    // Submissions made outside the loop go to the kernel at once.
    SUBMIT_IMMEDIATE = 4,
  };

  enum class ProvidedBufferRingKind : int32_t { FIXED = 0, DYNAMIC = 1 };

  IoUringOptions() = default;
  IoUringOptions(IoUringOptions&&) = default;
  IoUringOptions& operator=(IoUringOptions&&) = default;
  IoUringOptions(const IoUringOptions&) = delete;
  IoUringOptions& operator=(const IoUringOptions&) = delete;

  // Submission ring entries; <= 0 means 2 x maxSubmit.
  int32_t sqEntries{-1};
  // Completion ring entries (always asked for explicitly).
  uint32_t capacity{1024};
  // Smallest capacity ring creation may fall back to; 0 = no retry.
  uint32_t minCapacity{0};
  uint32_t maxSubmit{128};
  uint32_t maxGet{256};
  uint32_t registeredFiles{0};
  uint32_t sqPollGroupThreads{1};
  uint32_t providedBufferCount{0};
  uint32_t providedBufferSize{0};
  uint32_t providedBufferRings{1};
  ProvidedBufferRingKind providedBufferRingKind{ProvidedBufferRingKind::FIXED};
  bool recvBundles{false};
  uint32_t flags{0};
  int32_t waitBatch{0};
  bool registerRingFd{false};
  bool coopTaskrun{false};
  bool deferTaskrun{false};
  bool noIoWait{false};
  // Microseconds; used only when both it and waitBatch are > 0.
  int64_t waitTimeout{0};
  // Milliseconds; used only with SQ_POLL.
  uint32_t sqPollIdle{0};
  std::set<uint32_t> sqPollCpus;
  std::string sqPollGroup;
  bool zeroCopyRx{false};
  bool zeroCopyRxRingOnly{false};
  std::string zeroCopyRxIfname;
  uint32_t zeroCopyRxQueueId{0xFFFFFFFFu};
  int32_t zeroCopyRxIfindex{-1};
  std::function<int(int ifindex, uint32_t queueId)> resolveNapiId;
  std::function<int(const IPAddress& destination, uint16_t destinationPort, int queueId, const char* ifname,
                    uint16_t, uint16_t, uint16_t)>
      srcPortForQueueId;
  int32_t zeroCopyRxNumBuffers{-1};
  uint32_t zeroCopyRxRqEntries{0xFFFFFFFFu};
  uint32_t zeroCopyRxBufferSize{0};
  bool providedBufferIncremental{false};
  iovec fixedBufferArena{nullptr, 0};
  // Non-zero: register fixedBufferArena at the first loop iteration.
  uint32_t registerFixedBufferArena{0};
};

} // namespace zelko
