// Retirable objects that other retirable objects link to. The count word
// holds links (upper 32 bits) and references (lower 32 bits); the last
// unlink retires the object, and reclaiming an object releases what it links
// to. T provides push_links(bool mutable, Stack&) listing its targets.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <zelko/synchronization/HazptrDomain.h>

namespace zelko {

template <typename T, typename D = std::default_delete<T>>
class hazptr_obj_base_linked : public hazptr_obj {
 public:
  using Stack = std::vector<T*>;
  static constexpr uint64_t kLink = uint64_t(1) << 32;
  static constexpr uint64_t kRef = 1;

  uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }
  void acquire_link_safe() noexcept { count_.fetch_add(kLink, std::memory_order_acq_rel); }
  void acquire_ref_safe() noexcept { count_.fetch_add(kRef, std::memory_order_acq_rel); }
  void set_count(uint64_t v) noexcept { count_.store(v, std::memory_order_release); }

  // Removes one link without retiring anything; true when that was the last
  // link and no reference is left (the count is then 0 and the caller owns
  // the object). For owners tearing down a structure no reader can reach.
  bool release_link() noexcept {
    uint64_t c = count_.load(std::memory_order_acquire);
    while (c != kLink) {
      if (count_.compare_exchange_weak(c, c - kLink, std::memory_order_acq_rel)) {
        return false;
      }
    }
    count_.store(0, std::memory_order_release);
    return true;
  }

  // Removes one link; the last link (with no references) retires the object.
  void unlink() {
    uint64_t c = count_.load(std::memory_order_acquire);
    while (c != kLink) {
      if (count_.compare_exchange_weak(c, c - kLink, std::memory_order_acq_rel)) {
        return;
      }
    }
    count_.store(0, std::memory_order_release);
    downgrade_retire_immutable_descendants();
    retire_this();
  }

  // Stores the linked reclaim function and hands the object on.
  void retire_this() {
    pre_retire_check();
    set_reclaim(&reclaim_linked);
    push_obj(default_hazptr_domain());
  }

  void downgrade_retire_immutable_descendants() {
    Stack s;
    static_cast<T*>(this)->push_links(false, s);
    while (!s.empty()) {
      T* p = s.back();
      s.pop_back();
      uint64_t c = p->count_.load(std::memory_order_acquire);
      if (c == kLink) {
        p->count_.store(kRef, std::memory_order_release);
        p->retire_this();
        continue;
      }
      while (true) {
        if (p->count_.compare_exchange_weak(c, c - kLink + kRef, std::memory_order_acq_rel)) {
          if ((c >> 32) == 1) {
            p->retire_this();
          }
          break;
        }
      }
    }
  }

  void release_delete_immutable_descendants() {
    Stack s;
    static_cast<T*>(this)->push_links(false, s);
    while (!s.empty()) {
      T* p = s.back();
      s.pop_back();
      uint64_t c = p->count_.load(std::memory_order_acquire);
      bool released = false;
      while (c != 0) {
        if (p->count_.compare_exchange_weak(c, c - kRef, std::memory_order_acq_rel)) {
          released = true;
          break;
        }
      }
      if (!released) {
        p->push_links(false, s);
        D()(p);
      }
    }
  }

  void release_retire_mutable_children(hazptr_obj_list& children) {
    Stack s;
    static_cast<T*>(this)->push_links(true, s);
    while (!s.empty()) {
      T* p = s.back();
      s.pop_back();
      uint64_t c = p->count_.load(std::memory_order_acquire);
      bool left = false;
      while (c != kLink) {
        if (p->count_.compare_exchange_weak(c, c - kLink, std::memory_order_acq_rel)) {
          left = true;
          break;
        }
      }
      if (left) {
        continue;
      }
      p->count_.store(0, std::memory_order_release);
      p->pre_retire_check();
      p->set_reclaim(&reclaim_linked);
      children.push(p);
    }
  }

 private:
  static void reclaim_linked(hazptr_obj* obj, hazptr_obj_list& children) {
    auto* self = static_cast<T*>(static_cast<hazptr_obj_base_linked*>(obj));
    uint64_t c = self->count_.load(std::memory_order_acquire);
    while (c != 0) {
      if (self->count_.compare_exchange_weak(c, c - kRef, std::memory_order_acq_rel)) {
        // A reference holder still needs it; it will be deleted later.
        return;
      }
    }
    self->release_delete_immutable_descendants();
    self->release_retire_mutable_children(children);
    D()(self);
  }

  std::atomic<uint64_t> count_{0};
};

} // namespace zelko
