// A lock-free unbounded FIFO made of fixed-size segments; retired segments
// are reclaimed through hazard pointers. Producers and consumers each take
// tickets with one atomic add; an entry's flag hands the item over.
//   zelko::UMPMCQueue<int, false> q;
//   q.enqueue(1);
//   int v = q.dequeue();                 // waits for an item
//   std::optional<int> w = q.try_dequeue();
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include <zelko/synchronization/Hazptr.h>
#include <zelko/synchronization/SaturatingSemaphore.h>
#include <zelko/synchronization/WaitOptions.h>

namespace zelko {

template <typename T, bool SingleProducer, bool SingleConsumer, bool MayBlock, size_t LgSegmentSize = 8,
          size_t LgAlign = 7, template <typename> class Atom = std::atomic>
class UnboundedQueue {
  using Ticket = uint64_t;
  class Entry;
  class Segment;

  static constexpr size_t SegmentSize = size_t(1) << LgSegmentSize;
  static constexpr size_t Align = size_t(1) << LgAlign;
  static constexpr size_t Stride = SingleProducer && SingleConsumer ? 1 : 27;

  static_assert(LgSegmentSize < 32);

 public:
  UnboundedQueue() {
    Segment* s = new Segment(0);
    s->set_cohort_tag(&c_.cohort);
    c_.head.store(s, std::memory_order_relaxed);
    p_.tail.store(s, std::memory_order_relaxed);
  }
  UnboundedQueue(const UnboundedQueue&) = delete;
  UnboundedQueue& operator=(const UnboundedQueue&) = delete;

  // No thread may use the queue any more.
  ~UnboundedQueue() {
    cleanUpRemainingItems();
    Segment* head = c_.head.load(std::memory_order_relaxed);
    Segment* next = head->nextSegment();
    head->set_next_segment(nullptr);
    reclaimSegment(head);
    while (next) {
      Segment* n = next->nextSegment();
      next->set_next_segment(nullptr);
      delete next;
      next = n;
    }
    c_.cohort.shutdown_and_reclaim();
  }

  void enqueue(const T& v) { enqueueImpl(T(v)); }
  void enqueue(T&& v) { enqueueImpl(std::move(v)); }

  // Waits until an item is there.
  T dequeue() {
    if constexpr (SingleConsumer) {
      // Only this thread moves the head, so the segment stays alive and the
      // ticket needs no atomic add.
      Segment* s = c_.head.load(std::memory_order_relaxed);
      Ticket t = c_.ticket.load(std::memory_order_relaxed);
      c_.ticket.store(t + 1, std::memory_order_release);
      return takeSingleConsumer(s, t);
    }
    auto h = make_hazard_pointer();
    Segment* s = h.protect(c_.head);
    Ticket t = c_.ticket.fetch_add(1, std::memory_order_acq_rel);
    while (t >= s->minTicket() + SegmentSize) {
      s = getAllocNextSegment(s, t);
    }
    Entry& e = s->entry(index(t));
    e.waitReady();
    T item = e.takeItem();
    if (responsibleForAdvance(t)) {
      advanceHead(s);
    }
    return item;
  }

  // An item if one is there now (or a producer is about to fill the next ticket).
  std::optional<T> try_dequeue() {
    if constexpr (SingleConsumer) {
      Segment* s = c_.head.load(std::memory_order_relaxed);
      Ticket t = c_.ticket.load(std::memory_order_relaxed);
      Entry& e = s->entry(index(t));
      if (!e.isReady() && !e.tryWaitBriefly() && t >= p_.ticket.load(std::memory_order_acquire)) {
        return std::nullopt;
      }
      c_.ticket.store(t + 1, std::memory_order_release);
      return takeSingleConsumer(s, t);
    }
    auto h = make_hazard_pointer();
    Segment* s = h.protect(c_.head);
    while (true) {
      Ticket t = c_.ticket.load(std::memory_order_acquire);
      if (t >= s->minTicket() + SegmentSize) {
        s = getAllocNextSegment(s, t);
        continue;
      }
      Entry& e = s->entry(index(t));
      if (!e.isReady() && !e.tryWaitBriefly() && t >= p_.ticket.load(std::memory_order_acquire)) {
        return std::nullopt;
      }
      if (!c_.ticket.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        continue;
      }
      e.waitReady();
      T item = e.takeItem();
      if (responsibleForAdvance(t)) {
        advanceHead(s);
      }
      return item;
    }
  }

  // Single consumer only: an item once one is there, or none at the deadline.
  std::optional<T> try_dequeue_until(std::chrono::steady_clock::time_point deadline)
    requires SingleConsumer
  {
    auto h = make_hazard_pointer();
    Segment* s = h.protect(c_.head);
    Ticket t = c_.ticket.load(std::memory_order_acquire);
    while (t >= s->minTicket() + SegmentSize) {
      s = getAllocNextSegment(s, t);
    }
    Entry& e = s->entry(index(t));
    if (!e.tryWaitUntil(deadline)) {
      return std::nullopt;
    }
    c_.ticket.store(t + 1, std::memory_order_release);
    T item = e.takeItem();
    if (responsibleForAdvance(t)) {
      advanceHead(s);
    }
    return item;
  }

  bool empty() const {
    return c_.ticket.load(std::memory_order_acquire) >= p_.ticket.load(std::memory_order_acquire);
  }
  size_t size() const {
    Ticket p = p_.ticket.load(std::memory_order_acquire);
    Ticket c = c_.ticket.load(std::memory_order_acquire);
    return p > c ? size_t(p - c) : 0;
  }

 private:
  class Entry {
   public:
    void putItem(T&& v) {
      ::new (&storage_) T(std::move(v));
      flag_.post();
    }
    void waitReady() { flag_.wait(WaitOptions().spin_max(std::chrono::nanoseconds(2000))); }
    bool isReady() const { return flag_.ready(); }
    bool tryWaitBriefly() {
      return flag_.try_wait_until(std::chrono::steady_clock::time_point::min(),
                                  WaitOptions().spin_max(std::chrono::nanoseconds(10000)));
    }
    bool tryWaitUntil(std::chrono::steady_clock::time_point deadline) {
      return flag_.try_wait_until(deadline, WaitOptions().spin_max(std::chrono::nanoseconds(10000)));
    }
    T takeItem() {
      T* p = std::launder(reinterpret_cast<T*>(&storage_));
      T v(std::move(*p));
      p->~T();
      return v;
    }
    void destroyItem() { std::launder(reinterpret_cast<T*>(&storage_))->~T(); }

   private:
    SaturatingSemaphore<MayBlock> flag_;
    alignas(alignof(T) > 16 ? alignof(T) : 16) unsigned char storage_[sizeof(T)];
  };

  class alignas(Align) Segment : public hazptr_obj_base_linked<Segment> {
   public:
    explicit Segment(Ticket t) : min_(t) {}
    Segment* nextSegment() const { return next_.load(std::memory_order_acquire); }
    void set_next_segment(Segment* s) { next_.store(s, std::memory_order_release); }
    bool casNextSegment(Segment* s) {
      Segment* expected = nullptr;
      return next_.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
    }
    Ticket minTicket() const { return min_; }
    Entry& entry(size_t i) { return entries_[i]; }
    void push_links(bool m, std::vector<Segment*>& s) {
      if (!m) {
        if (Segment* n = nextSegment()) {
          s.push_back(n);
        }
      }
    }

   private:
    Atom<Segment*> next_{nullptr};
    const Ticket min_;
    alignas(Align) Entry entries_[SegmentSize];
  };

  static size_t index(Ticket t) { return (t * Stride) & (SegmentSize - 1); }
  static bool responsibleForAlloc(Ticket t) { return (t & (SegmentSize - 1)) == 0; }
  static bool responsibleForAdvance(Ticket t) { return (t & (SegmentSize - 1)) == SegmentSize - 1; }

  void enqueueImpl(T&& v) {
    if constexpr (SingleProducer) {
      // Only this thread moves the tail: the segment holding the next ticket
      // is the tail, and no hazard pointer is needed while it has an entry
      // left to fill (no consumer can finish it before that).
      Segment* s = p_.tail.load(std::memory_order_relaxed);
      Ticket t = p_.ticket.load(std::memory_order_relaxed);
      p_.ticket.store(t + 1, std::memory_order_release);
      if (responsibleForAdvance(t)) {
        // Move the tail before the last entry becomes visible: once it is,
        // a consumer may finish and retire this segment.
        Segment* next = s->nextSegment();
        p_.tail.store(next ? next : allocNextSegment(s), std::memory_order_release);
      }
      s->entry(index(t)).putItem(std::move(v));
      if (responsibleForAlloc(t)) {
        allocNextSegment(s);
      }
      return;
    }
    auto h = make_hazard_pointer();
    Segment* s = h.protect(p_.tail);
    Ticket t = p_.ticket.fetch_add(1, std::memory_order_acq_rel);
    while (t >= s->minTicket() + SegmentSize) {
      s = getAllocNextSegment(s, t);
    }
    s->entry(index(t)).putItem(std::move(v));
    if (responsibleForAlloc(t)) {
      allocNextSegment(s);
    }
    if (responsibleForAdvance(t)) {
      advanceTail(s);
    }
  }

  Segment* getAllocNextSegment(Segment* s, Ticket t) {
    Segment* next = s->nextSegment();
    if (!next) {
      Ticket diff = t - (s->minTicket() + SegmentSize);
      if (diff > 0) {
        // Another thread is responsible for allocating it; give it a moment.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(diff);
        while (std::chrono::steady_clock::now() < deadline) {
          if ((next = s->nextSegment())) {
            return next;
          }
          detail::asm_pause();
        }
      }
      next = allocNextSegment(s);
    }
    return next;
  }

  Segment* allocNextSegment(Segment* s) {
    Segment* next = new Segment(s->minTicket() + SegmentSize);
    next->set_cohort_tag(&c_.cohort);
    next->acquire_ref_safe();  // the reference held through s's next link
    if (!s->casNextSegment(next)) {
      delete next;
      next = s->nextSegment();
    }
    return next;
  }

  void advanceTail(Segment* s) {
    Ticket bound = s->minTicket() + SegmentSize;
    while (true) {
      Segment* tail = p_.tail.load(std::memory_order_acquire);
      if (tail->minTicket() >= bound) {
        return;
      }
      Segment* next = tail->nextSegment();
      if (!next) {
        next = allocNextSegment(tail);
      }
      p_.tail.compare_exchange_strong(tail, next, std::memory_order_acq_rel);
    }
  }

  void advanceHead(Segment* s) {
    advanceTail(s);
    Ticket bound = s->minTicket() + SegmentSize;
    while (true) {
      Segment* head = c_.head.load(std::memory_order_acquire);
      if (head->minTicket() >= bound) {
        return;
      }
      Segment* next = head->nextSegment();
      if (c_.head.compare_exchange_strong(head, next, std::memory_order_acq_rel)) {
        reclaimSegment(head);
      }
    }
  }

  // The single consumer's take: the head segment holds ticket t. After the
  // last entry of a segment, the head moves on (advanceHeadToTicket).
  T takeSingleConsumer(Segment* s, Ticket t) {
    Entry& e = s->entry(index(t));
    e.waitReady();
    T item = e.takeItem();
    if (responsibleForAdvance(t)) {
      advanceHeadToTicket(s, s->minTicket() + SegmentSize);
    }
    return item;
  }

  // The single consumer finished `head`: every ticket below `bound` is taken.
  void advanceHeadToTicket(Segment* head, Ticket bound) {
    advanceTail(head);  // the tail is past `bound` now, so `next` exists
    Segment* next = head->nextSegment();
    assert(next != nullptr && next->minTicket() == bound);
    (void)bound;
    c_.head.store(next, std::memory_order_release);
    reclaimSegment(head);
  }

  void reclaimSegment(Segment* s) { s->retire_this(); }

  void cleanUpRemainingItems() {
    Ticket end = p_.ticket.load(std::memory_order_acquire);
    Ticket t = c_.ticket.load(std::memory_order_acquire);
    Segment* s = c_.head.load(std::memory_order_acquire);
    for (; t < end; ++t) {
      while (t >= s->minTicket() + SegmentSize) {
        s = s->nextSegment();
      }
      s->entry(index(t)).destroyItem();
    }
  }

  struct alignas(Align) Consumer {
    Atom<Segment*> head{nullptr};
    Atom<Ticket> ticket{0};
    hazptr_obj_cohort cohort;
  };
  struct alignas(Align) Producer {
    Atom<Segment*> tail{nullptr};
    Atom<Ticket> ticket{0};
  };

  Consumer c_;
  Producer p_;
};

template <typename T, bool MayBlock, size_t LgSegmentSize = 8, size_t LgAlign = 7,
          template <typename> class Atom = std::atomic>
using UMPMCQueue = UnboundedQueue<T, false, false, MayBlock, LgSegmentSize, LgAlign, Atom>;

template <typename T, bool MayBlock, size_t LgSegmentSize = 8, size_t LgAlign = 7,
          template <typename> class Atom = std::atomic>
using USPSCQueue = UnboundedQueue<T, true, true, MayBlock, LgSegmentSize, LgAlign, Atom>;

} // namespace zelko
