// The io_uring back end's one-shot file and message operations.
#include <zelko/io/async/IoUringBackend.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <glog/logging.h>

#include <zelko/io/async/detail/IoUringCompat.h>
#include <zelko/io/async/detail/IoUringFileOpEntries.h>

namespace zelko {

namespace {

using Fn = IoUringBackend::FileOpCallback;

// An entry whose slot is filled by a function of its own fields.
template <class Fill>
class SimpleFileOp : public IoUringBackend::FileOpIoSqe {
 public:
  SimpleFileOp(IoUringBackend* backend, int fd, Fn&& cb, Fill fill)
      : FileOpIoSqe(backend, fd, std::move(cb)), fill_(std::move(fill)) {}
  void processSubmit(io_uring_sqe* sqe) noexcept override { fill_(sqe, fd_); }

 private:
  Fill fill_;
};

template <class Fill>
IoUringBackend::FileOpIoSqe* simple(IoUringBackend* backend, int fd, Fn&& cb, Fill fill) {
  return new SimpleFileOp<Fill>(backend, fd, std::move(cb), std::move(fill));
}

enum class RwOp { READ, WRITE, READV, WRITEV };

class RwFileOp : public IoUringBackend::ReadWriteIoSqe {
 public:
  RwFileOp(IoUringBackend* backend, RwOp op, int fd, const iovec* b, const iovec* e, off_t offset, Fn&& cb)
      : ReadWriteIoSqe(backend, fd, b, e, offset, std::move(cb)), op_(op) {}
  void processSubmit(io_uring_sqe* sqe) noexcept override {
    CHECK(sqe);
    switch (op_) {
      case RwOp::READ:
        io_uring_prep_read(sqe, fd_, iov_[0].iov_base, static_cast<unsigned>(iov_[0].iov_len),
                           static_cast<uint64_t>(offset_));
        break;
      case RwOp::WRITE:
        io_uring_prep_write(sqe, fd_, iov_[0].iov_base, static_cast<unsigned>(iov_[0].iov_len),
                            static_cast<uint64_t>(offset_));
        break;
      case RwOp::READV:
        io_uring_prep_readv(sqe, fd_, iov_.data(), static_cast<unsigned>(iov_.size()), static_cast<uint64_t>(offset_));
        break;
      case RwOp::WRITEV:
        io_uring_prep_writev(sqe, fd_, iov_.data(), static_cast<unsigned>(iov_.size()),
                             static_cast<uint64_t>(offset_));
        break;
    }
  }

 private:
  RwOp op_;
};

} // namespace

void IoUringBackend::processFileOpCB(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe) {
  backend->processFileOp(entry, cqe->res);
}

void IoUringBackend::processFileOp(IoSqe* entry, int res) noexcept {
  entry->res_ = res;
  activeEvents_.pushBack(*entry);
}

void IoUringBackend::queueFileOp(IoSqe* entry) {
  if (options_.flags & (IoUringOptions::SQ_POLL | IoUringOptions::SUBMIT_IMMEDIATE)) {
    internalSubmit(*entry);
    submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT);
  } else {
    submitList_.pushBack(*entry);
  }
}

void IoUringBackend::queueRead(int fd, void* buf, size_t nbytes, off_t offset, FileOpCallback&& cb) {
  iovec v{buf, nbytes};
  queueFileOp(new RwFileOp(this, RwOp::READ, fd, &v, &v + 1, offset, std::move(cb)));
}

void IoUringBackend::queueWrite(int fd, const void* buf, size_t nbytes, off_t offset, FileOpCallback&& cb) {
  iovec v{const_cast<void*>(buf), nbytes};
  queueFileOp(new RwFileOp(this, RwOp::WRITE, fd, &v, &v + 1, offset, std::move(cb)));
}

void IoUringBackend::queueReadv(int fd, Range<const iovec*> iovecs, off_t offset, FileOpCallback&& cb) {
  queueFileOp(new RwFileOp(this, RwOp::READV, fd, iovecs.begin(), iovecs.end(), offset, std::move(cb)));
}

void IoUringBackend::queueWritev(int fd, Range<const iovec*> iovecs, off_t offset, FileOpCallback&& cb) {
  queueFileOp(new RwFileOp(this, RwOp::WRITEV, fd, iovecs.begin(), iovecs.end(), offset, std::move(cb)));
}

void IoUringBackend::queueFsync(int fd, FSyncFlags flags, FileOpCallback&& cb) {
  unsigned f = flags == FSyncFlags::DATASYNC ? IORING_FSYNC_DATASYNC : 0;
  queueFileOp(simple(this, fd, std::move(cb), [f](io_uring_sqe* sqe, int d) { io_uring_prep_fsync(sqe, d, f); }));
}

void IoUringBackend::queueOpenat(int dfd, const char* path, int flags, mode_t mode, FileOpCallback&& cb) {
  std::string copy(path); // a null path throws here, before anything is queued
  queueFileOp(simple(this, dfd, std::move(cb), [copy = std::move(copy), flags, mode](io_uring_sqe* sqe, int d) {
    io_uring_prep_openat(sqe, d, copy.c_str(), flags, mode);
  }));
}

void IoUringBackend::queueOpenat2(int dfd, const char* path, open_how* how, FileOpCallback&& cb) {
  std::string copy(path);
  open_how h = *how;
  queueFileOp(simple(this, dfd, std::move(cb), [copy = std::move(copy), h](io_uring_sqe* sqe, int d) mutable {
    // The lambda lives in the entry, so the copied structure stays put.
    io_uring_prep_openat2(sqe, d, copy.c_str(), &h);
  }));
}

void IoUringBackend::queueClose(int fd, FileOpCallback&& cb) {
  queueFileOp(simple(this, fd, std::move(cb), [](io_uring_sqe* sqe, int d) { io_uring_prep_close(sqe, d); }));
}

void IoUringBackend::queueStatx(int dfd, const char* path, int flags, unsigned int mask, struct statx* statxbuf,
                                FileOpCallback&& cb) {
  queueFileOp(simple(this, dfd, std::move(cb), [path, flags, mask, statxbuf](io_uring_sqe* sqe, int d) {
    io_uring_prep_statx(sqe, d, path, flags, mask, statxbuf);
  }));
}

void IoUringBackend::queueRename(const char* oldPath, const char* newPath, FileOpCallback&& cb) {
  queueFileOp(simple(this, -1, std::move(cb), [oldPath, newPath](io_uring_sqe* sqe, int) {
    io_uring_prep_renameat(sqe, AT_FDCWD, oldPath, AT_FDCWD, newPath, 0);
  }));
}

void IoUringBackend::queueUnlinkat(int dfd, const char* path, int flags, FileOpCallback&& cb) {
  queueFileOp(simple(this, dfd, std::move(cb),
                     [path, flags](io_uring_sqe* sqe, int d) { io_uring_prep_unlinkat(sqe, d, path, flags); }));
}

void IoUringBackend::queueFallocate(int fd, int mode, off_t offset, off_t len, FileOpCallback&& cb) {
  queueFileOp(simple(this, fd, std::move(cb), [mode, offset, len](io_uring_sqe* sqe, int d) {
    io_uring_prep_fallocate(sqe, d, mode, static_cast<uint64_t>(offset), static_cast<uint64_t>(len));
  }));
}

void IoUringBackend::queueSendmsg(int fd, const msghdr* msg, unsigned int flags, FileOpCallback&& cb) {
  queueFileOp(simple(this, fd, std::move(cb),
                     [msg, flags](io_uring_sqe* sqe, int d) { io_uring_prep_sendmsg(sqe, d, msg, flags); }));
}

void IoUringBackend::queueRecvmsg(int fd, msghdr* msg, unsigned int flags, FileOpCallback&& cb) {
  queueFileOp(simple(this, fd, std::move(cb),
                     [msg, flags](io_uring_sqe* sqe, int d) { io_uring_prep_recvmsg(sqe, d, msg, flags); }));
}

bool IoUringBackend::createZcBufferPool() {
  if (zcBufferPool_) {
    LOG(WARNING) << "Buffer pool already exists";
    return false;
  }
  try {
    IoUringZeroCopyBufferPool::Params p;
    p.ring = &ioRing_;
    p.numBuffers = options_.zeroCopyRxNumBuffers > 0 ? static_cast<size_t>(options_.zeroCopyRxNumBuffers) : 4096;
    p.bufferSize = options_.zeroCopyRxBufferSize;
    p.rqEntries = options_.zeroCopyRxRqEntries == 0xFFFFFFFFu ? 4096 : options_.zeroCopyRxRqEntries;
    p.ifindex = options_.zeroCopyRxIfindex;
    p.queueId = static_cast<uint16_t>(options_.zeroCopyRxQueueId);
    zcBufferPool_ = IoUringZeroCopyBufferPool::create(p);
  } catch (const std::exception& e) {
    LOG(WARNING) << "IoUringBackend: zero-copy receive is not available (" << e.what()
                 << "); receives use provided buffers";
  }
  return zcBufferPool_ != nullptr;
}

bool IoUringBackend::importZcBufferPool(IoUringZeroCopyBufferPool::ExportHandle handle) {
  if (zcBufferPool_) {
    LOG(WARNING) << "Buffer pool already exists";
    return false;
  }
  uint32_t napi = handle.napiId;
  uint32_t queue = handle.queueId;
  try {
    zcBufferPool_ = IoUringZeroCopyBufferPool::importHandle(std::move(handle), &ioRing_);
  } catch (const std::exception& e) {
    LOG(WARNING) << "IoUringBackend: cannot import the zero-copy receive pool: " << e.what();
    return false;
  }
  napiId_ = static_cast<int>(napi);
  options_.zeroCopyRxQueueId = queue;
  return true;
}

IoUringZeroCopyBufferPool::ExportHandle IoUringBackend::exportZcBufferPool() {
  CHECK(zcBufferPool_) << "No buffer pool to export";
  auto h = zcBufferPool_->exportHandle();
  h.napiId = static_cast<uint32_t>(napiId_);
  h.queueId = options_.zeroCopyRxQueueId;
  return h;
}

void IoUringBackend::queueRecvZc(int fd, void* buf, size_t length, Function<void(long)>&& cb) {
  auto* entry = new RecvzcIoSqe(this, fd, buf, length, std::move(cb));
  if (zcBufferPool_) {
    entry->backendCb_ = [](IoUringBackend* backend, IoSqe* e, const io_uring_cqe* cqe) {
      auto* zc = static_cast<RecvzcIoSqe*>(e);
      std::unique_ptr<IOBuf> buf;
      if (cqe->res > 0) {
        buf = backend->zcBufferPool_->getIoBuf(cqe, reinterpret_cast<const IoUringZcrxCqe*>(cqe + 1));
      }
      processRecvZc(zc, cqe, buf ? buf->data() : nullptr, buf ? buf->length() : 0);
    };
    queueFileOp(entry);
    return;
  }
  // Without a zero-copy receive pool the kernel has nowhere to put the data:
  // say so through the callback, in the loop like any completion.
  LOG_FIRST_N(WARNING, 1) << "IoUringBackend: zero-copy receive requested but no zero-copy receive pool is set up";
  processFileOp(entry, -EOPNOTSUPP);
}

void IoUringBackend::processRecvZc(RecvzcIoSqe* entry, const io_uring_cqe* cqe, const void* copyFrom,
                                   size_t available) noexcept {
  const iovec& iov = entry->iov_[0];
  if (cqe->res < 0) {
    entry->res_ = cqe->res;
    entry->zcCb_(cqe->res);
    delete entry;
    return;
  }
  if (cqe->res == 0 && cqe->flags == 0) {
    // The final completion. A peer that ended early leaves the buffer short:
    // that is a short count for the caller, not a reason to stop the process.
    entry->zcCb_(static_cast<long>(entry->offset_));
    delete entry;
    return;
  }
  // Data: never past the end of the caller's buffer, whatever the kernel says.
  size_t space = iov.iov_len - static_cast<size_t>(entry->offset_);
  size_t n = std::min({static_cast<size_t>(cqe->res), space, available});
  if (copyFrom && n > 0) {
    std::memcpy(static_cast<char*>(iov.iov_base) + entry->offset_, copyFrom, n);
  }
  entry->offset_ += static_cast<int64_t>(n);
}

} // namespace zelko
