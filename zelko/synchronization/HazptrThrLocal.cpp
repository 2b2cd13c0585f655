#include <zelko/synchronization/HazptrThrLocal.h>

#include <algorithm>
#include <bit>

#include <zelko/SingletonThreadLocal.h>

namespace zelko {

hazptr_tc& hazptr_tc_tls() { return SingletonThreadLocal<hazptr_tc, hazptr_tc_tls_tag>::get(); }

hazptr_tc::~hazptr_tc() { release_hprecs(0, count_); count_ = 0; }

void hazptr_tc::release_hprecs(size_t from, size_t to) noexcept {
  if (from >= to) {
    return;
  }
  // Chain entries to-1 .. from, then push the chain in one step.
  hazptr_rec* head = entries_[to - 1].hprec;
  hazptr_rec* prev = head;
  prev->reset_hazptr();
  for (size_t i = to - 1; i-- > from;) {
    hazptr_rec* r = entries_[i].hprec;
    r->reset_hazptr();
    prev->set_next_avail(r);
    prev = r;
  }
  prev->set_next_avail(nullptr);
  default_hazptr_domain().release_hprecs(head, prev);
}

void hazptr_tc::fill(size_t n) {
  if (entries_.size() < count_ + n) {
    entries_.resize(std::max<size_t>(kCapacity, std::bit_ceil(count_ + n)));
  }
  hazptr_rec* r = default_hazptr_domain().acquire_hprecs(n);
  for (size_t i = 0; i < n; ++i) {
    hazptr_rec* next = r->next_avail();
    r->set_next_avail(nullptr);
    entries_[count_ + i].hprec = r;
    r = next;
  }
  count_ += n;
}

void hazptr_tc::evict(size_t n) {
  if (n == 0) {
    return;
  }
  release_hprecs(count_ - n, count_);
  count_ -= n;
}

bool hazptr_tc::try_put_slow(hazptr_rec* rec) {
  putCount_ = 0;
  size_t bits = std::bit_width(count_);
  size_t newSize = bits < 5 ? kCapacity : (size_t(1) << bits);
  entries_.resize(newSize);
  entries_[count_++].hprec = rec;
  mark_ = count_;
  return true;
}

void hazptr_tc::decay() {
  putCount_ = 0;
  size_t c = count_;
  if (c <= kCapacity) {
    return;
  }
  size_t cap = entries_.capacity();
  long taken = std::max(0L, std::max(0L, long(mark_) - long(kCapacity)) - (long(c) - long(kCapacity)));
  if (taken <= long(cap - kCapacity) / 4) {
    size_t newCap = cap / 2 >= 17 ? cap / 2 : kCapacity;
    size_t keep = kCapacity + std::min((newCap - kCapacity) / 2, c - kCapacity);
    if (keep < c || newCap < cap) {
      shrink_to(keep, newCap);
    }
  }
  mark_ = count_;
}

void hazptr_tc::shrink_to(size_t keep, size_t capacity) {
  release_hprecs(keep, count_);
  count_ = keep;
  if (capacity >= entries_.capacity()) {
    return;
  }
  std::vector<hazptr_tc_entry> fresh(entries_.begin(), entries_.begin() + static_cast<long>(keep));
  fresh.resize(capacity);
  fresh.shrink_to_fit();
  entries_.swap(fresh);
}

} // namespace zelko
