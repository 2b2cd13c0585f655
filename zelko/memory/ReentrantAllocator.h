// An arena allocator that never touches the general heap and never locks.
//
// Usable inside static initialisation, signal handlers and code that runs
// while the heap's own lock is held. Memory comes from the kernel in fixed
// blocks handed out by an atomic bump pointer; large pieces are mapped on
// their own. Small pieces are given back only when the last copy of the
// allocator goes away.
//
//   zelko::reentrant_allocator<int> alloc{zelko::reentrant_allocator_options{}};
//   std::vector<int, zelko::reentrant_allocator<int>> v(alloc);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zelko {

class reentrant_allocator_options {
 public:
  // log2 of the block size (default 16: 64 KiB blocks).
  constexpr reentrant_allocator_options& block_size_lg(std::size_t v) noexcept {
    block_size_lg_ = v;
    return *this;
  }
  constexpr std::size_t block_size_lg() const noexcept { return block_size_lg_; }

  // log2 of the size from which a piece gets a mapping of its own (default 12).
  constexpr reentrant_allocator_options& large_size_lg(std::size_t v) noexcept {
    large_size_lg_ = v;
    return *this;
  }
  constexpr std::size_t large_size_lg() const noexcept { return large_size_lg_; }

 private:
  std::size_t block_size_lg_ = 16;
  std::size_t large_size_lg_ = 12;
};

namespace detail {

class reentrant_allocator_base {
 public:
  explicit reentrant_allocator_base(reentrant_allocator_options const& options) noexcept;
  reentrant_allocator_base(reentrant_allocator_base const& that) noexcept;
  reentrant_allocator_base& operator=(reentrant_allocator_base const& that) noexcept;
  ~reentrant_allocator_base();

  // `n` bytes aligned to `a` (a power of two); never null, fatal on failure.
  void* allocate(std::size_t n, std::size_t a) noexcept;
  // Unmaps large pieces; small ones stay until the arena is destroyed.
  void deallocate(void* p, std::size_t n) noexcept;

  std::size_t max_size() const noexcept { return std::size_t(-1); }

  friend bool operator==(
      reentrant_allocator_base const& a, reentrant_allocator_base const& b) noexcept {
    return a.meta_ == b.meta_;
  }
  friend bool operator!=(
      reentrant_allocator_base const& a, reentrant_allocator_base const& b) noexcept {
    return a.meta_ != b.meta_;
  }

  // Address of the process-wide byte returned for zero-size requests.
  static void* zeroSizeDummy() noexcept;

 private:
  // Both live in mappings of their own, at the start of the mapping.
  struct node_t {
    node_t* next = nullptr;
    std::atomic<std::size_t> size{sizeof(node_t)};
  };
  struct meta_t {
    std::size_t block_size{};
    std::size_t large_size{};
    std::atomic<std::size_t> refs{1};
    std::atomic<node_t*> head{nullptr};
  };

  void obliterate() noexcept;

  meta_t* meta_;
};

} // namespace detail

template <typename T>
class reentrant_allocator : private detail::reentrant_allocator_base {
  template <typename>
  friend class reentrant_allocator;

 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  explicit reentrant_allocator(reentrant_allocator_options const& options) noexcept
      : reentrant_allocator_base(options) {}

  template <typename U>
  reentrant_allocator(reentrant_allocator<U> const& that) noexcept
      : reentrant_allocator_base(static_cast<reentrant_allocator_base const&>(that)) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(reentrant_allocator_base::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    reentrant_allocator_base::deallocate(p, n * sizeof(T));
  }
  std::size_t max_size() const noexcept { return std::size_t(-1) / sizeof(T); }

  template <typename A, typename B>
  friend bool operator==(reentrant_allocator<A> const& a, reentrant_allocator<B> const& b) noexcept;
};

template <typename A, typename B>
bool operator==(reentrant_allocator<A> const& a, reentrant_allocator<B> const& b) noexcept {
  return static_cast<detail::reentrant_allocator_base const&>(a) ==
      static_cast<detail::reentrant_allocator_base const&>(b);
}
template <typename A, typename B>
bool operator!=(reentrant_allocator<A> const& a, reentrant_allocator<B> const& b) noexcept {
  return !(a == b);
}

} // namespace zelko
