// Objects that can be retired to a hazard-pointer domain, lists of them, and
// cohorts (groups of objects owned by one structure that must all be
// reclaimed when it goes away).
//   struct Node : zelko::hazptr_obj_base<Node> { int v; };
//   node->retire();   // freed once no hazard pointer protects it
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelko {

class hazptr_domain;
class hazptr_obj_list;
class hazptr_obj_cohort;

hazptr_domain& default_hazptr_domain();

// The base of every retirable object.
class hazptr_obj {
 public:
  using ReclaimFnPtr = void (*)(hazptr_obj*, hazptr_obj_list&);

  hazptr_obj() noexcept : reclaim_(nullptr), next_(this), cohort_tag_(0) {}
  hazptr_obj(const hazptr_obj&) noexcept : hazptr_obj() {}
  hazptr_obj(hazptr_obj&&) noexcept : hazptr_obj() {}
  hazptr_obj& operator=(const hazptr_obj&) { return *this; }
  hazptr_obj& operator=(hazptr_obj&&) { return *this; }

  // The cohort this object will be retired into (set before retiring).
  void set_cohort_tag(hazptr_obj_cohort* cohort) noexcept;
  void set_cohort_no_tag(hazptr_obj_cohort* cohort) noexcept;

  hazptr_obj* next() const noexcept { return next_; }
  void set_next(hazptr_obj* o) noexcept { next_ = o; }
  ReclaimFnPtr reclaim() const noexcept { return reclaim_; }
  void set_reclaim(ReclaimFnPtr f) noexcept { reclaim_ = f; }
  uintptr_t cohort_tag() const noexcept { return cohort_tag_; }
  hazptr_obj_cohort* cohort() const noexcept {
    return reinterpret_cast<hazptr_obj_cohort*>(cohort_tag_ & ~uintptr_t(1));
  }
  bool tagged() const noexcept { return cohort_tag_ & 1; }

  // Fatal unless the object was never retired.
  void pre_retire_check() noexcept {
    if (next_ != this) {
      pre_retire_check_fail();
    }
  }
  [[noreturn]] void pre_retire_check_fail() noexcept;

  // Hands the retired object to its cohort, or to the default domain.
  void push_obj(hazptr_domain& domain);

 private:
  ReclaimFnPtr reclaim_;
  hazptr_obj* next_;
  uintptr_t cohort_tag_;
};

// A singly linked chain of retired objects.
class hazptr_obj_list {
 public:
  hazptr_obj_list() noexcept = default;
  explicit hazptr_obj_list(hazptr_obj* obj) noexcept : head_(obj), tail_(obj), count_(1) {}
  hazptr_obj_list(hazptr_obj* head, hazptr_obj* tail, int count) noexcept : head_(head), tail_(tail), count_(count) {}

  hazptr_obj* head() const noexcept { return head_; }
  hazptr_obj* tail() const noexcept { return tail_; }
  int count() const noexcept { return count_; }
  bool empty() const noexcept { return head_ == nullptr; }

  void push(hazptr_obj* obj) noexcept {
    obj->set_next(nullptr);
    if (tail_) {
      tail_->set_next(obj);
    } else {
      head_ = obj;
    }
    tail_ = obj;
    ++count_;
  }
  void splice(hazptr_obj_list& l) noexcept {
    if (l.empty()) {
      return;
    }
    if (tail_) {
      tail_->set_next(l.head_);
    } else {
      head_ = l.head_;
    }
    tail_ = l.tail_;
    count_ += l.count_;
    l.clear();
  }
  void clear() noexcept {
    head_ = tail_ = nullptr;
    count_ = 0;
  }

 private:
  hazptr_obj* head_ = nullptr;
  hazptr_obj* tail_ = nullptr;
  int count_ = 0;
};

// Reclaims a chain now; children go to the default domain while `cohort`
// is active, else are reclaimed at once too.
void hazptr_reclaim_chain(hazptr_obj* head, hazptr_obj_cohort* cohort);

// A group of retired objects owned by one structure. Its destructor reclaims
// everything still retired into it.
class hazptr_obj_cohort {
 public:
  hazptr_obj_cohort() noexcept = default;
  hazptr_obj_cohort(const hazptr_obj_cohort&) = delete;
  hazptr_obj_cohort& operator=(const hazptr_obj_cohort&) = delete;
  ~hazptr_obj_cohort();

  void push_obj(hazptr_obj* obj);
  void shutdown_and_reclaim();
  bool active() const noexcept { return active_.load(std::memory_order_acquire); }

 private:
  friend class hazptr_domain;
  void push_safe_obj(hazptr_obj* obj) noexcept;
  void reclaim_safe_list();

  static constexpr int kThreshold = 20;

  std::atomic<hazptr_obj*> l_head_{nullptr};
  std::atomic<hazptr_obj*> l_tail_{nullptr};
  std::atomic<int> count_{0};
  std::atomic<bool> active_{true};
  std::atomic<bool> pushed_to_domain_tagged_{false};
  std::atomic<hazptr_obj*> safe_list_top_{nullptr};
};

// Typed base: reclaimed by destroying the object with D.
template <typename T, typename D = std::default_delete<T>>
class hazptr_obj_base : public hazptr_obj {
 public:
  // Retires the object (into its cohort, or the default domain).
  void retire(D deleter = {}) {
    prepare_retire(std::move(deleter));
    push_obj(default_hazptr_domain());
  }
  // Retires into a given domain (objects without a cohort only).
  void retire(hazptr_domain& domain, D deleter = {});

 private:
  void prepare_retire(D deleter) {
    pre_retire_check();
    deleter_ = std::move(deleter);
    set_reclaim([](hazptr_obj* p, hazptr_obj_list&) {
      auto* obj = static_cast<T*>(static_cast<hazptr_obj_base*>(p));
      D d = std::move(static_cast<hazptr_obj_base*>(p)->deleter_);
      d(obj);
    });
  }

  [[no_unique_address]] D deleter_;
};

} // namespace zelko
