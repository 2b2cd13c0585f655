// A hazard-pointer domain: the records in which readers publish what they
// are about to dereference, and the retired objects waiting until no record
// holds them. One process-wide default domain serves everything; other
// domains reclaim all their objects when destroyed.
//   auto h = zelko::make_hazard_pointer();
//   Node* n = h.protect(head_);      // safe to read until h is reset
//   old->retire();                   // freed by a later reclamation pass
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <pthread.h>

#include <zelko/Function.h>
#include <zelko/concurrency/container/AtomicGrowArray.h>
#include <zelko/synchronization/HazptrObj.h>

namespace zelko {

// One record, alone on its 128-byte line.
class alignas(128) hazptr_rec {
 public:
  const void* hazptr() const noexcept { return hazptr_.load(std::memory_order_acquire); }
  // Release, so that a reclamation pass reading the new value also sees
  // every access made under the previous protection.
  void reset_hazptr(const void* p = nullptr) noexcept { hazptr_.store(p, std::memory_order_release); }
  hazptr_domain* domain() const noexcept { return domain_; }
  hazptr_rec* next_avail() const noexcept { return nextAvail_; }
  void set_next_avail(hazptr_rec* r) noexcept { nextAvail_ = r; }

 private:
  friend class hazptr_domain;
  std::atomic<const void*> hazptr_{nullptr};
  hazptr_domain* domain_ = nullptr;
  hazptr_rec* nextAvail_ = nullptr;
};

// Whether the default domain may hand reclamation to its executor function.
bool hazptr_use_executor();

namespace detail {
// Runs the task now, or after the inline run already in progress on this thread.
void hazptr_inline_executor_add(Function<void()> task);
} // namespace detail

class hazptr_domain {
 public:
  using ExecFn = bool (*)(Function<void()>&&);

  explicit hazptr_domain(bool isDefault = false) noexcept : isDefault_(isDefault) {}
  hazptr_domain(const hazptr_domain&) = delete;
  hazptr_domain& operator=(const hazptr_domain&) = delete;
  // Reclaims every retired object and frees the records (unless default).
  ~hazptr_domain();

  static bool no_executor(Function<void()>&&) { return false; }
  void set_executor(ExecFn fn) { exec_.store(fn, std::memory_order_release); }

  hazptr_rec* acquire_hprecs(size_t n);
  void release_hprec(hazptr_rec* rec) noexcept;
  void release_hprecs(hazptr_rec* head, hazptr_rec* tail) noexcept;

  void push_list(hazptr_obj_list& l);
  // Runs a reclamation pass now on this thread (for tests and shutdown).
  void cleanup();

  int hprec_count() const noexcept { return hcount_.load(std::memory_order_acquire); }
  int retired_count() const noexcept { return count_.load(std::memory_order_acquire); }
  bool is_default() const noexcept { return isDefault_; }
  bool tearing_down() const noexcept { return tearingDown_; }

  void cleanup_cohort_tag(const hazptr_obj_cohort* cohort) noexcept;

 private:
  static constexpr int kNumShards = 8;
  static constexpr int kThreshold = 1000;
  static constexpr uint64_t kSyncTimePeriodNs = 2000000000ull;

  struct TaggedList {
    std::atomic<uintptr_t> head{0};
    std::atomic<pthread_t> owner{};
    int reentrance = 0;
  };


  int threshold() const noexcept { return std::max(kThreshold, 2 * hprec_count()); }
  void schedule_reclamation(int count);
  void do_reclamation(int count);
  bool extract_retired_objects(hazptr_obj* untagged[kNumShards], hazptr_obj* tagged[kNumShards]);
  struct HazptrSet;  // the protected values of one pass
  void load_hazptr_vals(HazptrSet& hs) const;
  int match_tagged(hazptr_obj* tagged[kNumShards], HazptrSet& hs);
  int match_reclaim_untagged(hazptr_obj* untagged[kNumShards], HazptrSet& hs, bool& done);
  void push_untagged(hazptr_obj* head, hazptr_obj* tail);
  void push_tagged(int shard, hazptr_obj* head, hazptr_obj* tail);
  hazptr_obj* lock_tagged(int shard);
  void unlock_tagged(int shard, hazptr_obj* head, hazptr_obj* tail);
  void reclaim_all_objects();
  void free_hazptr_recs();
  hazptr_rec* create_rec();
  void lock_free_list_wait() const noexcept;

  // Records are created in place by the array and never move or die while
  // the domain lives, so a pass may read any block it finds.
  using HazptrRecArray = atomic_grow_array<hazptr_rec>;
  HazptrRecArray& get_or_create_hprecs_slow();
  HazptrRecArray& hprecs() {
    HazptrRecArray* a = hprecs_.load(std::memory_order_acquire);
    return a != nullptr ? *a : get_or_create_hprecs_slow();
  }

  std::atomic<HazptrRecArray*> hprecs_{nullptr};
  std::atomic<uintptr_t> avail_{0};
  std::atomic<int> hcount_{0};
  std::atomic<hazptr_obj*> untagged_[kNumShards]{};
  TaggedList tagged_[kNumShards];
  std::atomic<int> count_{0};
  std::atomic<uint64_t> due_time_{0};
  std::atomic<ExecFn> exec_{&hazptr_domain::no_executor};
  std::atomic<int> exec_backlog_{0};
  bool tearingDown_ = false;
  alignas(128) const bool isDefault_;
};

// A plain domain with process lifetime, built at static initialisation.
extern hazptr_domain default_domain;

template <typename T, typename D>
void hazptr_obj_base<T, D>::retire(hazptr_domain& domain, D deleter) {
  prepare_retire(std::move(deleter));
  push_obj(domain);
}

} // namespace zelko
