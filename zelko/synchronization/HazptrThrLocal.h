// The per-thread cache of default-domain hazard-pointer records, so that
// taking and giving back a record usually touches no shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <zelko/synchronization/HazptrDomain.h>

namespace zelko {

struct hazptr_tc_entry {
  hazptr_rec* hprec = nullptr;
};

class hazptr_tc {
 public:
  static constexpr size_t kCapacity = 16;

  hazptr_tc() : entries_(kCapacity) {}
  ~hazptr_tc();
  hazptr_tc(const hazptr_tc&) = delete;
  hazptr_tc& operator=(const hazptr_tc&) = delete;

  size_t count() const noexcept { return count_; }
  size_t entriesSize() const noexcept { return entries_.size(); }
  size_t entriesCapacity() const noexcept { return entries_.capacity(); }
  size_t mark() const noexcept { return mark_; }

  // A cached record, or null when the cache is empty.
  hazptr_rec* try_get() noexcept {
    if (count_ > 0) {
      return entries_[--count_].hprec;
    }
    return nullptr;
  }

  void put(hazptr_rec* rec) {
    if (count_ < entries_.size()) {
      entries_[count_++].hprec = rec;
      if (count_ > kCapacity && ++putCount_ >= 1024) {
        decay();
      }
      return;
    }
    try_put_slow(rec);
  }

  // Stores a record where the caller made room (count below the entries).
  void put_with_room(hazptr_rec* rec) noexcept { entries_[count_++].hprec = rec; }

  void fill(size_t n);
  void evict(size_t n);
  void release_hprecs(size_t from, size_t to) noexcept;
  bool try_put_slow(hazptr_rec* rec);
  void decay();
  void shrink_to(size_t keep, size_t capacity);

  hazptr_rec* entry(size_t i) const noexcept { return entries_[i].hprec; }
  void set_count(size_t c) noexcept { count_ = c; }

 private:
  size_t count_ = 0;
  size_t mark_ = 0;
  uint32_t putCount_ = 0;
  std::vector<hazptr_tc_entry> entries_;
};

// Tag of the per-thread singleton that holds each thread's cache.
struct hazptr_tc_tls_tag {};

// This thread's cache: made on first use, emptied back into the default
// domain at thread exit. Code that runs later in the thread's teardown gets a
// fresh cache, which the teardown empties again.
hazptr_tc& hazptr_tc_tls();

} // namespace zelko
