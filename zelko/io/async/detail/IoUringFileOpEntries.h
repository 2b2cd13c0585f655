// The entries behind the io_uring back end's file and message operations
// (machinery of IoUringBackend; included by its implementation and tests).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include <zelko/Function.h>
#include <zelko/io/async/IoUringBackend.h>
#include <zelko/io/async/detail/IoUringCompat.h>

namespace zelko {

class IoUringBackend::FileOpIoSqe : public IoUringBackend::IoSqe {
 public:
  FileOpIoSqe(IoUringBackend* backend, int fd, FileOpCallback&& cb)
      : IoSqe(backend, /* fromPool */ false, /* persistent */ false), fd_(fd), cb_(std::move(cb)) {
    backendCb_ = &IoUringBackend::processFileOpCB;
  }
  void processActive() override { cb_(res_); }

  int fd_;
  FileOpCallback cb_;
};

class IoUringBackend::ReadWriteIoSqe : public IoUringBackend::FileOpIoSqe {
 public:
  ReadWriteIoSqe(IoUringBackend* backend, int fd, const iovec* begin, const iovec* end, off_t offset,
                 FileOpCallback&& cb)
      : FileOpIoSqe(backend, fd, std::move(cb)), iov_(begin, end), offset_(offset) {}

  std::vector<iovec> iov_;
  int64_t offset_;
};

class IoUringBackend::RecvzcIoSqe : public IoUringBackend::ReadWriteIoSqe {
 public:
  RecvzcIoSqe(IoUringBackend* backend, int fd, void* buf, size_t length, Function<void(long)>&& cb)
      : ReadWriteIoSqe(backend, fd, nullptr, nullptr, 0, nullptr), zcCb_(std::move(cb)) {
    iov_.push_back(iovec{buf, length});
  }
  void processSubmit(io_uring_sqe* sqe) noexcept override {
    io_uring_prep_rw(detail::kIoringOpRecvZc, sqe, fd_, nullptr, static_cast<unsigned>(iov_[0].iov_len), 0);
    sqe->ioprio |= IORING_RECV_MULTISHOT;
  }
  void processActive() override { zcCb_(res_); }

  Function<void(long)> zcCb_;
};

} // namespace zelko
