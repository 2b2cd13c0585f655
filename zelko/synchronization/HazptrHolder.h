// Hazard-pointer guards: a reader takes one, protects the pointer it is
// about to dereference, and lets go when done.
//   auto h = zelko::make_hazard_pointer();
//   T* p = h.protect(src);            // p stays valid until h.reset_protection()
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include <zelko/synchronization/AsymmetricThreadFence.h>
#include <zelko/synchronization/HazptrThrLocal.h>

namespace zelko {

class hazptr_holder {
 public:
  hazptr_holder() noexcept = default;  // empty: holds no record
  explicit hazptr_holder(hazptr_rec* rec) noexcept : rec_(rec) {}
  hazptr_holder(hazptr_holder&& o) noexcept : rec_(std::exchange(o.rec_, nullptr)) {}
  hazptr_holder& operator=(hazptr_holder&& o) noexcept {
    if (this != &o) {
      release();
      rec_ = std::exchange(o.rec_, nullptr);
    }
    return *this;
  }
  ~hazptr_holder() { release(); }

  // Publishes what src holds and re-reads until stable; returns the value.
  template <typename T>
  T* protect(const std::atomic<T*>& src) noexcept {
    T* p = src.load(std::memory_order_relaxed);
    while (!try_protect(p, src)) {
    }
    return p;
  }

  template <typename T>
  bool try_protect(T*& ptr, const std::atomic<T*>& src) noexcept {
    T* p = ptr;
    rec_->reset_hazptr(p);
    // A reclamation pass issues the heavy fence, so this side only needs to
    // keep the compiler from moving the re-read above the publication.
    asymmetric_thread_fence_light(std::memory_order_seq_cst);
    T* again = src.load(std::memory_order_acquire);
    if (p != again) {
      ptr = again;
      rec_->reset_hazptr();
      return false;
    }
    return true;
  }

  template <typename T>
  void reset_protection(const T* p) noexcept {
    rec_->reset_hazptr(p);
  }
  void reset_protection(std::nullptr_t = nullptr) noexcept { rec_->reset_hazptr(); }

  hazptr_rec* hprec() const noexcept { return rec_; }
  explicit operator bool() const noexcept { return rec_ != nullptr; }

 private:
  template <size_t M>
  friend class hazptr_array;

  // Gives the record up without returning it anywhere.
  hazptr_rec* take_rec() noexcept { return std::exchange(rec_, nullptr); }

  void release() noexcept {
    if (!rec_) {
      return;
    }
    rec_->reset_hazptr();
    hazptr_domain* d = rec_->domain();
    if (d->is_default()) {
      hazptr_tc_tls().put(rec_);
    } else {
      d->release_hprec(rec_);
    }
    rec_ = nullptr;
  }

  hazptr_rec* rec_ = nullptr;
};

inline hazptr_holder make_hazard_pointer(hazptr_domain& domain = default_hazptr_domain()) {
  if (domain.is_default()) {
    if (hazptr_rec* r = hazptr_tc_tls().try_get()) {
      return hazptr_holder(r);
    }
  }
  hazptr_rec* r = domain.acquire_hprecs(1);
  r->set_next_avail(nullptr);
  return hazptr_holder(r);
}

// M guards of the default domain, taken from the thread's cache together and
// given back together. Giving back first evicts what would push the cache
// past its 16 entries, so the cache never grows for an array.
//   auto hs = zelko::make_hazard_pointer_array<3>();
//   Node* a = hs[0].protect(head);
template <size_t M>
class hazptr_array {
  static_assert(M > 0 && M <= hazptr_tc::kCapacity);

 public:
  hazptr_array() noexcept = default; // empty: holds no records
  hazptr_array(hazptr_array&& o) noexcept : h_(std::move(o.h_)) {}
  hazptr_array& operator=(hazptr_array&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~hazptr_array() { release(); }

  hazptr_holder& operator[](size_t i) noexcept { return h_[i]; }
  const hazptr_holder& operator[](size_t i) const noexcept { return h_[i]; }
  static constexpr size_t size() noexcept { return M; }

 private:
  template <size_t N>
  friend hazptr_array<N> make_hazard_pointer_array();

  void release() noexcept {
    size_t held = 0;
    for (auto& h : h_) {
      held += h ? 1 : 0;
    }
    if (held == 0) {
      return;
    }
    hazptr_tc& tc = hazptr_tc_tls();
    if (tc.count() + held > hazptr_tc::kCapacity) {
      tc.evict(tc.count() + held - hazptr_tc::kCapacity);
    }
    for (auto& h : h_) {
      if (!h) {
        continue;
      }
      hazptr_rec* rec = h.take_rec();
      rec->reset_hazptr();
      if (rec->domain()->is_default()) {
        tc.put_with_room(rec);
      } else {
        rec->domain()->release_hprec(rec);
      }
    }
  }

  std::array<hazptr_holder, M> h_;
};

// Takes M records: fills the cache with what it lacks, then takes its last M.
template <size_t M>
hazptr_array<M> make_hazard_pointer_array() {
  hazptr_array<M> a;
  hazptr_tc& tc = hazptr_tc_tls();
  if (tc.count() < M) {
    tc.fill(M - tc.count());
  }
  for (size_t i = 0; i < M; ++i) {
    a.h_[i] = hazptr_holder(tc.try_get());
  }
  return a;
}

} // namespace zelko
