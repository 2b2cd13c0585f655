// zqvector: a growable array on malloc'd storage for trivially copyable
// elements, so that under jemalloc a full array can often grow in place
// instead of being copied.
//
//   zelko::zqvector<iovec> iov;
//   iov.push_back({buf, len});      // grows 4, 8, 16, ... then by 1.5x
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include <zelko/Portability.h>
#include <zelko/lang/Exception.h>
#include <zelko/memory/Malloc.h>

namespace zelko {

template <class T>
class zqvector {
  static_assert(std::is_trivially_copyable_v<T>, "elements move by byte copy");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = T const*;
  using reference = T&;
  using const_reference = T const&;

  zqvector() noexcept = default;
  zqvector(std::initializer_list<T> il) {
    reserve(il.size());
    for (auto const& v : il) {
      push_back(v);
    }
  }
  zqvector(zqvector const& other) {
    reserve(other.size());
    if (other.size()) {
      std::memcpy(static_cast<void*>(b_), other.b_, other.size() * sizeof(T));
    }
    e_ = b_ + other.size();
  }
  zqvector(zqvector&& other) noexcept : b_(other.b_), e_(other.e_), z_(other.z_) {
    other.b_ = other.e_ = other.z_ = nullptr;
  }
  zqvector& operator=(zqvector other) noexcept {
    swap(other);
    return *this;
  }
  ~zqvector() { std::free(b_); }

  void swap(zqvector& o) noexcept {
    std::swap(b_, o.b_);
    std::swap(e_, o.e_);
    std::swap(z_, o.z_);
  }

  iterator begin() noexcept { return b_; }
  iterator end() noexcept { return e_; }
  const_iterator begin() const noexcept { return b_; }
  const_iterator end() const noexcept { return e_; }
  T* data() noexcept { return b_; }
  T const* data() const noexcept { return b_; }
  size_type size() const noexcept { return static_cast<size_type>(e_ - b_); }
  size_type capacity() const noexcept { return static_cast<size_type>(z_ - b_); }
  bool empty() const noexcept { return b_ == e_; }
  T& operator[](size_type i) noexcept {
    assert(i < size());
    return b_[i];
  }
  T const& operator[](size_type i) const noexcept {
    assert(i < size());
    return b_[i];
  }
  T& front() noexcept { return *b_; }
  T& back() noexcept { return *(e_ - 1); }
  void clear() noexcept { e_ = b_; }
  void pop_back() noexcept {
    assert(!empty());
    --e_;
  }

  void push_back(T const& v) { emplace_back(v); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (ZELKO_LIKELY(e_ != z_)) {
      new (e_) T(static_cast<Args&&>(args)...);
      return *e_++;
    }
    return emplace_back_aux(T(static_cast<Args&&>(args)...));
  }

  void resize(size_type n, T const& v = T()) {
    reserve(n);
    while (size() < n) {
      new (e_++) T(v);
    }
    e_ = b_ + n;
  }

  // Makes room for at least n elements: in place when the allocator allows,
  // else by moving to a new block. Throws std::bad_alloc.
  void reserve(size_type n) {
    if (n <= capacity()) {
      return;
    }
    if (b_ && reserve_in_place(n)) {
      return;
    }
    std::size_t const bytes = goodMallocSize(checkedBytes(n)) / sizeof(T) * sizeof(T);
    relocate(static_cast<T*>(checkedMalloc(bytes)), bytes);
  }

  // Tries to grow the present block in place to exactly n elements' good
  // size; only under jemalloc and for blocks of at least 4 KiB.
  bool reserve_in_place(size_type n) {
    std::size_t const capBytes = capacity() * sizeof(T);
    if (!usingJEMalloc() || capBytes < kInPlaceMinBytes) {
      return false;
    }
    std::size_t const want = goodMallocSize(checkedBytes(n));
    if (detail::xallocx(b_, want, 0) != want) {
      return false;
    }
    z_ = b_ + want / sizeof(T);
    return true;
  }

  // The capacity an append to a full array of capacity c grows to.
  static size_type computeGrowth(size_type c) noexcept {
    if (c == 0) {
      return std::max<size_type>(1, 64 / sizeof(T));
    }
    std::size_t const bytes = c * sizeof(T);
    if (bytes < kInPlaceMinBytes || bytes > kDoublingAboveBytes) {
      return 2 * c;
    }
    return (3 * c + 1) / 2;
  }

 private:
  static constexpr std::size_t kInPlaceMinBytes = 4096;
  static constexpr std::size_t kDoublingAboveBytes = 131072;

  static std::size_t checkedBytes(size_type n) {
    if (n > std::size_t(-1) / sizeof(T)) {
      throw_exception<std::bad_alloc>();
    }
    return n * sizeof(T);
  }

  void relocate(T* nb, std::size_t bytes) noexcept {
    std::size_t const sz = size();
    if (sz) {
      std::memcpy(static_cast<void*>(nb), b_, sz * sizeof(T));
    }
    std::free(b_);
    b_ = nb;
    e_ = nb + sz;
    z_ = nb + bytes / sizeof(T);
  }

  // Tries to extend the block in place to hold at least size()+1 and at most
  // newCap elements. On success *byteSz is the new usable size.
  bool emplace_back_aux_xallocx(std::size_t* byteSz, size_type sz, size_type newCap) {
    *byteSz = goodMallocSize(checkedBytes(newCap));
    if (!usingJEMalloc() || capacity() * sizeof(T) < kInPlaceMinBytes) {
      return false;
    }
    std::size_t const lower = goodMallocSize((sz + 1) * sizeof(T));
    std::size_t const got = detail::xallocx(b_, lower, *byteSz - lower);
    if (got < lower) {
      return false;
    }
    z_ = b_ + got / sizeof(T);
    return true;
  }

  ZELKO_NOINLINE T& emplace_back_aux(T v) {
    size_type const sz = size();
    size_type const newCap = computeGrowth(capacity());
    std::size_t byteSz = 0;
    if (!emplace_back_aux_xallocx(&byteSz, sz, newCap)) {
      std::size_t const bytes = byteSz / sizeof(T) * sizeof(T);
      relocate(static_cast<T*>(checkedMalloc(bytes)), bytes);
    }
    new (e_) T(v);
    return *e_++;
  }

  T* b_ = nullptr;
  T* e_ = nullptr;
  T* z_ = nullptr;
};

} // namespace zelko
