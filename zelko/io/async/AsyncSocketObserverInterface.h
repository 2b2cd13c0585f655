// What an observer of an asynchronous socket is told: closing, connect
// attempts and their results, moves between event loops and descriptors
// attached, detached or moved to a new socket object. Every notification
// runs on the socket's event-loop thread; the defaults do nothing.
//   struct Log : zelko::AsyncSocket::LegacyLifecycleObserver {
//     void onConnectSuccess(zelko::AsyncSocket*) noexcept override { ++connects; }
//   };
#pragma once

namespace zelko {

class AsyncSocket;
class AsyncSocketException;
class EventBase;

class AsyncSocketObserverInterface {
 public:
  // The socket delivers no event-filtered notification; the set exists for the container.
  enum class Events { Reserved = 0 };

  virtual ~AsyncSocketObserverInterface() = default;
  virtual void onClose(AsyncSocket*) noexcept {}
  virtual void onConnectAttempt(AsyncSocket*) noexcept {}
  virtual void onConnectSuccess(AsyncSocket*) noexcept {}
  virtual void onConnectError(AsyncSocket*, const AsyncSocketException&) noexcept {}
  virtual void onEvbAttach(AsyncSocket*, EventBase*) noexcept {}
  virtual void onEvbDetach(AsyncSocket*, EventBase*) noexcept {}
  virtual void onFdDetach(AsyncSocket*) noexcept {}
  virtual void onFdAttach(AsyncSocket*) noexcept {}
  virtual void onMove(AsyncSocket* /* oldSocket */, AsyncSocket* /* newSocket */) noexcept {}
};

} // namespace zelko
