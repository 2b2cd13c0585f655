// The reader and writer halves of the asynchronous byte-stream contract:
// the callbacks through which a transport hands back data and completions,
// and the flags that qualify a write. All calls happen on the thread of the
// event loop the transport is attached to.
//   struct Sink : zelko::AsyncReader::ReadCallback { ... };
//   pipeReader->setReadCB(&sink);
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glog/logging.h>

#include <zelko/io/async/AsyncSocketException.h>

namespace zelko {

class IOBuf;

enum class WriteFlags : uint32_t {
  NONE = 0x00,
  MORE_FOLLOWS = 0x01,
  END_OF_RECORD = 0x02,
  ZERO_COPY = 0x08,
  TX_TIMESTAMP = 0x10,
  ACK_TIMESTAMP = 0x20,
  SCHED_TIMESTAMP = 0x40,
  WRITE_TIMESTAMP = 0x80,
};

constexpr WriteFlags operator|(WriteFlags a, WriteFlags b) {
  return static_cast<WriteFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr WriteFlags operator&(WriteFlags a, WriteFlags b) {
  return static_cast<WriteFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr WriteFlags operator~(WriteFlags a) {
  return static_cast<WriteFlags>(~static_cast<uint32_t>(a));
}
constexpr bool isSet(WriteFlags a, WriteFlags b) {
  return (a & b) == b;
}

class AsyncReader {
 public:
  class ReadCallback {
   public:
    enum class ReadMode : uint8_t { SingleBuffer = 0, BufferVector = 1 };

    virtual ~ReadCallback() = default;
    // One writable buffer for the next read.
    virtual void getReadBuffer(void** bufReturn, size_t* lenReturn) = 0;
    virtual void getReadBuffers(std::vector<iovec>& iovs) { iovs.clear(); }
    // `len` bytes were placed in the buffer just handed out.
    virtual void readDataAvailable(size_t len) noexcept = 0;
    virtual bool readZeroCopyEnabled() noexcept { return false; }
    virtual void getZeroCopyFallbackBuffer(void** /* bufReturn */, size_t* /* lenReturn */) noexcept {
      LOG(FATAL) << "getZeroCopyFallbackBuffer() not supported";
    }
    virtual void readZeroCopyDataAvailable(std::unique_ptr<IOBuf>&& /* zeroCopyData */,
                                           size_t /* additionalBytes */) noexcept {
      LOG(FATAL) << "readZeroCopyDataAvailable() not supported";
    }
    // Whole buffers through readBufferAvailable() instead of getReadBuffer().
    virtual bool isBufferMovable() noexcept { return false; }
    virtual size_t maxBufferSize() const { return 64 * 1024; }
    virtual void readBufferAvailable(std::unique_ptr<IOBuf> /* readBuf */) noexcept {}
    virtual void readEOF() noexcept = 0;
    virtual void readErr(const AsyncSocketException& ex) noexcept = 0;
  };

  virtual ~AsyncReader() = default;
  virtual void setReadCB(ReadCallback* callback) = 0;
  virtual ReadCallback* getReadCallback() const = 0;
  virtual std::unique_ptr<IOBuf> takePreReceivedData();
};

class AsyncWriter {
 public:
  class ReleaseIOBufCallback {
   public:
    virtual ~ReleaseIOBufCallback() = default;
    virtual void releaseIOBuf(std::unique_ptr<IOBuf>) noexcept = 0;
  };

  class WriteCallback {
   public:
    virtual ~WriteCallback() = default;
    virtual void writeStarting() noexcept {}
    virtual void writeSuccess() noexcept = 0;
    virtual void writeErr(size_t bytesWritten, const AsyncSocketException& ex) noexcept = 0;
    virtual ReleaseIOBufCallback* getReleaseIOBufCallback() noexcept { return nullptr; }
  };

  struct RXZerocopyParams {
    bool enable{false};
    size_t mapSize{0};
  };

  virtual ~AsyncWriter() = default;
  // The buffer must stay valid until the callback reports.
  virtual void write(WriteCallback* callback, const void* buf, size_t bytes, WriteFlags flags = WriteFlags::NONE) = 0;
  virtual void writev(WriteCallback* callback, const iovec* vec, size_t count,
                      WriteFlags flags = WriteFlags::NONE) = 0;
  virtual void writeChain(WriteCallback* callback, std::unique_ptr<IOBuf>&& buf,
                          WriteFlags flags = WriteFlags::NONE) = 0;
  virtual bool setZeroCopy(bool /* enable */) { return false; }
  virtual bool getZeroCopy() const { return false; }
  virtual bool setRXZeroCopy(RXZerocopyParams /* params */) { return false; }
  virtual bool getRXZeroCopy() const { return false; }
  virtual void setZeroCopyEnableFunc(std::function<bool(const std::unique_ptr<IOBuf>&)> /* func */) {}
  virtual void setZeroCopyEnableThreshold(size_t /* threshold */) {}
};

} // namespace zelko
