// What an observer of an asynchronous socket is told: closing, connect
// attempts and their results, moves between event loops and descriptors
// attached, detached or moved to a new socket object. Every notification
// runs on the socket's event-loop thread; the defaults do nothing.
//   struct Log : zelko::AsyncSocket::LegacyLifecycleObserver {
//     void onConnectSuccess(zelko::AsyncSocket*) noexcept override { ++connects; }
//   };
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <zelko/io/async/AsyncTransport.h>

namespace zelko {

class AsyncSocket;
class AsyncSocketException;
class EventBase;

class AsyncSocketObserverInterface {
 public:
  // The socket delivers no event-filtered notification; the set exists for the container.
  enum class Events { Reserved = 0 };

  // When a byte of the outgoing stream reached a stage, with kernel timestamps where available.
  struct ByteEvent {
    enum class Type : uint8_t { Written = 0, Scheduled = 1, Transmitted = 2, Acknowledged = 3 };
    Type type{Type::Written};
    // Raw stream offset of the last byte covered (the first byte is 0).
    uint64_t offset{0};
    std::chrono::steady_clock::time_point time;
    std::optional<std::chrono::nanoseconds> softwareTimestamp;
    std::optional<std::chrono::nanoseconds> hardwareTimestamp;
    std::optional<uint64_t> rawBytesWritten;
    std::optional<uint64_t> rawBytesTriedToWrite;
    std::optional<WriteFlags> writeFlags;
  };

  virtual ~AsyncSocketObserverInterface() = default;
  virtual void onClose(AsyncSocket*) noexcept {}
  virtual void onConnectAttempt(AsyncSocket*) noexcept {}
  virtual void onConnectSuccess(AsyncSocket*) noexcept {}
  virtual void onConnectError(AsyncSocket*, const AsyncSocketException&) noexcept {}
  virtual void onEvbAttach(AsyncSocket*, EventBase*) noexcept {}
  virtual void onEvbDetach(AsyncSocket*, EventBase*) noexcept {}
  virtual void onByteEvent(AsyncSocket*, const ByteEvent&) noexcept {}
  virtual void onByteEventsEnabled(AsyncSocket*) noexcept {}
  virtual void onByteEventsUnavailable(AsyncSocket*, const AsyncSocketException&) noexcept {}
  virtual void onFdDetach(AsyncSocket*) noexcept {}
  virtual void onFdAttach(AsyncSocket*) noexcept {}
  virtual void onMove(AsyncSocket* /* oldSocket */, AsyncSocket* /* newSocket */) noexcept {}
};

} // namespace zelko
