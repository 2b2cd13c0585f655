// Storage for a process-wide object that is built once and never destroyed,
// so that it stays usable during static destruction:
//   static zelko::Indestructible<std::mutex> m;   // built on first pass
//   std::lock_guard g(*m);
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace zelko {

template <class T>
class Indestructible final {
 public:
  template <class... Args>
    requires std::is_constructible_v<T, Args&&...>
  explicit Indestructible(Args&&... args) noexcept(
      std::is_nothrow_constructible_v<T, Args&&...>) {
    ::new (static_cast<void*>(&storage_.value)) T(static_cast<Args&&>(args)...);
  }

  Indestructible() noexcept(std::is_nothrow_default_constructible_v<T>)
    requires std::is_default_constructible_v<T>
  {
    ::new (static_cast<void*>(&storage_.value)) T();
  }

  // Intentionally empty: the held object is never destroyed.
  ~Indestructible() = default;

  Indestructible(Indestructible const&) = delete;
  Indestructible& operator=(Indestructible const&) = delete;

  T* get() noexcept { return &storage_.value; }
  T const* get() const noexcept { return &storage_.value; }
  T& operator*() noexcept { return *get(); }
  T const& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  T const* operator->() const noexcept { return get(); }

 private:
  union Storage {
    constexpr Storage() noexcept {}
    ~Storage() {}
    T value;
  } storage_;
};

} // namespace zelko
