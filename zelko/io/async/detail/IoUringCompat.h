// Kernel interface values newer than the installed liburing headers. Each is
// only a number from the kernel's published ABI; whether the running kernel
// honours it is decided at run time from the ring's feature word or a probe.
#pragma once

#include <liburing.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef IORING_FEAT_LINKED_FILE
#define IORING_FEAT_LINKED_FILE (1U << 12)
#endif
#ifndef IORING_FEAT_REG_REG_RING
#define IORING_FEAT_REG_REG_RING (1U << 13)
#endif
#ifndef IORING_FEAT_RECVSEND_BUNDLE
#define IORING_FEAT_RECVSEND_BUNDLE (1U << 14)
#endif
#ifndef IORING_FEAT_NO_IOWAIT
#define IORING_FEAT_NO_IOWAIT (1U << 17)
#endif
// A completion that leaves part of its provided buffer for later data.
#ifndef IORING_CQE_F_BUF_MORE
#define IORING_CQE_F_BUF_MORE (1U << 4)
#endif
// A receive that may fill several consecutive provided buffers at once.
#ifndef IORING_RECVSEND_BUNDLE
#define IORING_RECVSEND_BUNDLE (1U << 4)
#endif
// Where a kernel-allocated provided-buffer ring is mapped from.
#ifndef IORING_OFF_PBUF_RING
#define IORING_OFF_PBUF_RING 0x80000000ULL
#endif
#ifndef IORING_OFF_PBUF_SHIFT
#define IORING_OFF_PBUF_SHIFT 16
#endif
#ifndef IOU_PBUF_RING_MMAP
#define IOU_PBUF_RING_MMAP 1
#endif
#ifndef IOU_PBUF_RING_INC
#define IOU_PBUF_RING_INC 2
#endif

namespace zelko::detail {

// The zero-copy receive opcode (newer than the installed headers).
constexpr unsigned kIoringOpRecvZc = 58;

// The installed library declares but does not export this one: register the
// opcode with the kernel directly. 0 or a negative errno.
inline int ioUringEnableRings(io_uring* ring) {
  int r = static_cast<int>(::syscall(__NR_io_uring_register, ring->ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0));
  return r < 0 ? -errno : r;
}

// Consumer head of a provided-buffer group, asked of the kernel directly
// (the installed library has no call for it). 0 or a negative errno.
inline int ioUringBufRingHead(io_uring* ring, unsigned gid, uint16_t* head) {
  struct {
    uint32_t bufGroup;
    uint32_t head;
    uint32_t resv[8];
  } status{};
  status.bufGroup = gid;
  constexpr unsigned kRegisterPbufStatus = 26;
  int r = static_cast<int>(::syscall(__NR_io_uring_register, ring->ring_fd, kRegisterPbufStatus, &status, 1));
  if (r < 0) {
    return -errno;
  }
  *head = static_cast<uint16_t>(status.head);
  return 0;
}

// Switching iowait accounting off needs a flag on every enter call, which the
// installed library cannot pass: report "not supported" (the back end treats
// that as a quiet no-op), whatever the kernel offers.
inline int ioUringSetIowait(io_uring* /* ring */, bool /* enableIowait */) {
  return -EOPNOTSUPP;
}

} // namespace zelko::detail
