// Multi-producer, single-consumer queue of tasks. Producers push onto a
// lock-free stack; the consumer takes the whole stack at once, reverses it
// into arrival order and runs tasks from that private list. The consumer may
// "arm" the queue when it is about to sleep: the next push then reports that
// the consumer must be woken, and only that push does.
//   zelko::AtomicNotificationQueue<Task> q;
//   if (q.push(std::move(task))) { wakeConsumer(); }   // any thread
//   q.drive([](Task&& t) { run(t); return zelko::AtomicNotificationQueueTaskStatus::CONSUMED; });
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <zelko/io/async/Request.h>

namespace zelko {

enum class AtomicNotificationQueueTaskStatus : uint8_t {
  CONSUMED = 0,       // handled; counts toward the per-drive limit
  CONSUMED_STOP = 1,  // handled; this drive ends after it
  DISCARDED = 2,      // dropped; does not count toward the limit
};

template <typename Task>
class AtomicNotificationQueue {
  struct Node {
    Task task;
    std::shared_ptr<RequestContext> rctx;
    Node* next{nullptr};

    template <typename T>
    Node(std::shared_ptr<RequestContext>&& ctx, T&& t) : task(std::forward<T>(t)), rctx(std::move(ctx)) {}
  };

  static constexpr uintptr_t kEmpty = 0;
  static constexpr uintptr_t kArmed = 1;

 public:
  AtomicNotificationQueue() = default;
  AtomicNotificationQueue(const AtomicNotificationQueue&) = delete;
  AtomicNotificationQueue& operator=(const AtomicNotificationQueue&) = delete;
  // Destroys every queued task unrun.
  ~AtomicNotificationQueue() {
    freeChain(takeAll());
    freeList();
  }

  void setMaxReadAtOnce(uint32_t maxAtOnce) { maxReadAtOnce_ = maxAtOnce; }
  uint32_t getMaxReadAtOnce() const { return maxReadAtOnce_; }

  // Pushed minus executed, never below 0 (approximate).
  size_t size() const {
    int64_t n = pushCount_.load(std::memory_order_relaxed) - executeCount_.load(std::memory_order_relaxed);
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  bool empty() const { return queueHead_ == nullptr && !hasShared(); }
  // Whether the consumer has anything to take (its list or the shared stack).
  bool hasShared() const {
    auto h = head_.load(std::memory_order_relaxed);
    return h != kEmpty && h != kArmed;
  }

  // Counts one push (the event-loop layer counts before pushing).
  void countPush() { pushCount_.fetch_add(1, std::memory_order_relaxed); }
  // Bounded put's counting step: false when the estimate is at maxSize or more.
  bool tryCountPush(uint32_t maxSize) {
    int64_t c = pushCount_.load(std::memory_order_relaxed);
    while (true) {
      if (c - executeCount_.load(std::memory_order_relaxed) >= static_cast<int64_t>(maxSize)) {
        return false;
      }
      if (pushCount_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  // Pushes with the caller's request context; true when the queue was armed
  // (the caller must wake the consumer).
  template <typename T>
  bool push(T&& task) {
    return push(RequestContext::saveContext(), std::forward<T>(task));
  }
  template <typename T>
  bool push(std::shared_ptr<RequestContext> rctx, T&& task) {
    auto* node = new Node(std::move(rctx), std::forward<T>(task));
    auto h = head_.load(std::memory_order_relaxed);
    while (true) {
      node->next = h == kArmed ? nullptr : reinterpret_cast<Node*>(h);
      if (head_.compare_exchange_weak(h, reinterpret_cast<uintptr_t>(node), std::memory_order_release,
                                      std::memory_order_relaxed)) {
        return h == kArmed;
      }
    }
  }

  // Consumer: true when the queue is now armed; false when tasks wait (they
  // are moved into the private list).
  bool arm() {
    if (queueHead_) {
      return false;
    }
    auto h = head_.load(std::memory_order_relaxed);
    if (h == kEmpty &&
        head_.compare_exchange_strong(h, kArmed, std::memory_order_relaxed, std::memory_order_relaxed)) {
      return true;
    }
    Node* taken = takeAll();
    if (!taken) {
      return true;
    }
    queueHead_ = taken;
    return false;
  }

  // Consumer: hands tasks to `consumer(Task&&)` (which returns a status);
  // true when at least one task was taken.
  template <typename Consumer>
  bool drive(Consumer&& consumer) {
    auto h = head_.load(std::memory_order_relaxed);
    Node* snapshot = (h == kEmpty || h == kArmed) ? nullptr : reinterpret_cast<Node*>(h);
    uint32_t consumed = 0;
    bool fetched = false;
    bool any = false;
    while (true) {
      if (!queueHead_) {
        queueHead_ = takeAll();
        if (!queueHead_) {
          return any;
        }
        fetched = true;
      }
      Node* node = queueHead_;
      executeCount_.store(executeCount_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      AtomicNotificationQueueTaskStatus status;
      if (node->rctx.get() == RequestContext::try_get()) {
        // Already current (commonly: no context on either side): no switch,
        // but a task that changed the context must not leak it to the next.
        status = consumer(std::move(node->task));
        if (RequestContext::try_get() != node->rctx.get()) {
          RequestContext::setContext(node->rctx);
        }
      } else {
        RequestContextSaverScopeGuard rctx(std::move(node->rctx));
        status = consumer(std::move(node->task));
      }
      bool stop = (snapshot == nullptr || node == snapshot) && fetched;
      if (status == AtomicNotificationQueueTaskStatus::CONSUMED) {
        ++consumed;
      } else if (status == AtomicNotificationQueueTaskStatus::CONSUMED_STOP) {
        ++consumed;
        stop = true;
      }
      queueHead_ = node->next;
      delete node;
      any = true;
      if (stop) {
        return true;
      }
      if (static_cast<uint32_t>(maxReadAtOnce_ - 1) < consumed) {
        return true;
      }
    }
  }

 private:
  // Takes the shared stack, oldest first; null when it held nothing.
  Node* takeAll() {
    auto h = head_.exchange(kEmpty, std::memory_order_acquire);
    if (h == kEmpty || h == kArmed) {
      return nullptr;
    }
    Node* node = reinterpret_cast<Node*>(h);
    Node* reversed = nullptr;
    while (node) {
      Node* next = node->next;
      node->next = reversed;
      reversed = node;
      node = next;
    }
    return reversed;
  }
  static void freeChain(Node* node) {
    while (node) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  void freeList() {
    freeChain(queueHead_);
    queueHead_ = nullptr;
  }

  alignas(64) std::atomic<int64_t> pushCount_{0};
  alignas(64) std::atomic<uintptr_t> head_{kEmpty};
  alignas(64) Node* queueHead_{nullptr};
  std::atomic<int64_t> executeCount_{0};
  uint32_t maxReadAtOnce_{10};
};

} // namespace zelko
