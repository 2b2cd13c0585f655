// The asynchronous byte-stream contract: the reader and writer halves, the
// transport classes every socket implements (AsyncTransport and
// AsyncSocketTransport), the callbacks through which a transport hands back
// data, completions and connection results, and the flags that qualify a
// write. All calls happen on the thread of the event loop the transport is
// attached to.
//   struct Sink : zelko::AsyncReader::ReadCallback { ... };
//   transport->setReadCB(&sink);
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <glog/logging.h>

#include <zelko/Range.h>
#include <zelko/SocketAddress.h>
#include <zelko/io/SocketOptionMap.h>
#include <zelko/io/async/AsyncSocketException.h>
#include <zelko/io/async/DelayedDestruction.h>

namespace zelko {

class IOBuf;
class EventBase;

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
    enum class ReadMode : uint8_t { SingleBuffer = 0, BufferVector = 1, IoUringZeroCopy = 2 };

    virtual ~ReadCallback() = default;
    // Read afresh by the transport at each read event.
    ReadMode getReadMode() const noexcept { return readMode_; }
    void setReadMode(ReadMode mode) noexcept { readMode_ = mode; }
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

   private:
    ReadMode readMode_{ReadMode::SingleBuffer};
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

class AsyncSocketBase {
 public:
  virtual EventBase* getEventBase() const = 0;
  virtual ~AsyncSocketBase() = default;
  virtual void getAddress(SocketAddress* address) const = 0;
};

// A certificate as a TLS layer above a transport describes it; this layer
// only owns and destroys such objects.
class AsyncTransportCertificate {
 public:
  virtual ~AsyncTransportCertificate() = default;
};

class AsyncTransport : public DelayedDestruction, public AsyncSocketBase, public AsyncReader, public AsyncWriter {
 public:
  using UniquePtr = std::unique_ptr<AsyncTransport, Destructor>;

  class BufferCallback {
   public:
    virtual ~BufferCallback() = default;
    virtual void onEgressBuffered() = 0;
    virtual void onEgressBufferCleared() = 0;
  };

  class ReplaySafetyCallback {
   public:
    virtual ~ReplaySafetyCallback() = default;
    virtual void onReplaySafe() = 0;
  };

  // Closes after pending writes are flushed.
  virtual void close() = 0;
  // Closes at once, failing pending writes.
  virtual void closeNow() = 0;
  // Closes at once and makes the peer see a reset.
  virtual void closeWithReset() { closeNow(); }
  virtual void shutdownWrite() = 0;
  virtual void shutdownWriteNow() = 0;
  virtual bool good() const = 0;
  virtual bool readable() const = 0;
  virtual bool writable() const { return good(); }
  virtual bool isPending() const { return readable(); }
  virtual bool connecting() const = 0;
  virtual bool error() const = 0;
  virtual void attachEventBase(EventBase* eventBase) = 0;
  virtual void detachEventBase() = 0;
  virtual bool isDetachable() const = 0;
  virtual void setSendTimeout(uint32_t milliseconds) = 0;
  virtual uint32_t getSendTimeout() const = 0;
  virtual void getLocalAddress(SocketAddress* address) const = 0;
  void getAddress(SocketAddress* address) const override { getLocalAddress(address); }
  virtual void getPeerAddress(SocketAddress* address) const = 0;
  virtual const AsyncTransportCertificate* getPeerCertificate() const { return nullptr; }
  virtual void dropPeerCertificate() noexcept {}
  virtual void dropSelfCertificate() noexcept {}
  virtual const AsyncTransportCertificate* getSelfCertificate() const { return nullptr; }
  virtual std::string getApplicationProtocol() const noexcept { return ""; }
  virtual std::string getSecurityProtocol() const { return ""; }
  virtual std::unique_ptr<IOBuf> getExportedKeyingMaterial(StringPiece /* label */,
                                                           std::unique_ptr<IOBuf> /* context */,
                                                           uint16_t /* length */) const {
    return nullptr;
  }
  virtual bool isEorTrackingEnabled() const = 0;
  virtual void setEorTracking(bool track) = 0;
  virtual size_t getAppBytesWritten() const = 0;
  virtual size_t getRawBytesWritten() const = 0;
  virtual size_t getAppBytesReceived() const = 0;
  virtual size_t getRawBytesReceived() const = 0;
  virtual size_t getAppBytesBuffered() const { return 0; }
  virtual size_t getRawBytesBuffered() const { return 0; }
  virtual size_t getAllocatedBytesBuffered() const { return 0; }
  virtual bool isReplaySafe() const { return true; }
  virtual void setReplaySafetyCallback(ReplaySafetyCallback* callback) {
    if (callback) {
      CHECK(false) << "setReplaySafetyCallback() not supported";
    }
  }
  virtual int getNapiId() const { return -1; }
  virtual const AsyncTransport* getWrappedTransport() const { return nullptr; }
  virtual UniquePtr tryExchangeWrappedTransport(UniquePtr& /* transport */) { return UniquePtr(); }

 protected:
  ~AsyncTransport() override = default;
};

class AsyncSocketTransport : public AsyncTransport {
 public:
  using UniquePtr = std::unique_ptr<AsyncSocketTransport, Destructor>;
  using BindAddress = std::variant<SocketAddress, NetworkSocket>;

  class ConnectCallback {
   public:
    virtual ~ConnectCallback() = default;
    virtual void connectSuccess() noexcept = 0;
    virtual void connectErr(const AsyncSocketException& ex) noexcept = 0;
    // Once per connect, with the new socket, just before the attempt starts.
    virtual void preConnect(NetworkSocket /* fd */) {}
  };

  // 0.0.0.0 port 0: "do not bind". Built once, never destroyed.
  static const SocketAddress& anyAddress();

  const AsyncTransportCertificate* getPeerCertificate() const override { return peerCertificate_.get(); }
  void dropPeerCertificate() noexcept override {
    auto old = std::move(peerCertificate_);
    peerCertificate_.reset();
  }
  void dropSelfCertificate() noexcept override {
    auto old = std::move(selfCertificate_);
    selfCertificate_.reset();
  }
  const AsyncTransportCertificate* getSelfCertificate() const override { return selfCertificate_.get(); }
  void setPeerCertificate(std::unique_ptr<const AsyncTransportCertificate> cert) { peerCertificate_ = std::move(cert); }
  void setSelfCertificate(std::unique_ptr<const AsyncTransportCertificate> cert) { selfCertificate_ = std::move(cert); }
  // SO_INCOMING_NAPI_ID of the socket, or -1.
  int getNapiId() const override;

  // 0, or an error number.
  virtual int setNoDelay(bool noDelay) = 0;
  virtual int setSockOpt(int level, int optname, const void* optval, socklen_t optsize) = 0;
  virtual void setPreReceivedData(std::unique_ptr<IOBuf> data) = 0;
  virtual void cacheAddresses() = 0;
  virtual void connect(ConnectCallback* callback, const SocketAddress& address, int timeout,
                       const SocketOptionMap& options, const BindAddress& bindAddr, const std::string& ifName) = 0;
  virtual bool hangup() const = 0;
  virtual void cancelConnect() = 0;
  virtual NetworkSocket getNetworkSocket() const = 0;
  virtual bool getTFOSucceeded() const = 0;
  virtual void enableTFO() = 0;
  virtual void disableTransparentTls() {}

 protected:
  ~AsyncSocketTransport() override {
    selfCertificate_.reset();
    peerCertificate_.reset();
  }

 private:
  std::unique_ptr<const AsyncTransportCertificate> peerCertificate_;
  std::unique_ptr<const AsyncTransportCertificate> selfCertificate_;
};

} // namespace zelko
