// Helpers over std::exception_ptr that skip rethrowing: the exception being
// handled, an exception pointer's reference count, and building an exception
// pointer around a new exception object without throwing it first.
//
//   auto ep = zelko::make_exception_ptr_with(
//       std::in_place_type<std::runtime_error>, "broken promise");
//   catch (...) { auto cur = zelko::current_exception(); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <exception>
#include <new>
#include <tuple>
#include <typeinfo>
#include <utility>

namespace zelko {

// The exception this thread is handling (inside a catch); empty outside a
// handler or for a foreign exception.
std::exception_ptr current_exception() noexcept;

// Reference count of the held exception; 0 for an empty pointer.
long exception_ptr_use_count(std::exception_ptr const& ptr) noexcept;
// Whether `ptr` is the only owner of its exception (false when empty).
bool exception_ptr_unique(std::exception_ptr const& ptr) noexcept;

namespace detail {

struct make_exception_ptr_with_arg_ {
  std::size_t size = 0;
  std::type_info const* type = nullptr;
  void (*make)(void*, void*) = nullptr;
  void (*dtor_)(void*) = nullptr;

  template <typename F, typename E>
  static void make_(void* storage, void* func) {
    ::new (storage) E((*static_cast<F*>(func))());
  }
  template <typename E>
  static void dtor(void* obj) {
    static_cast<E*>(obj)->~E();
  }

  template <typename F, typename E>
  static constexpr make_exception_ptr_with_arg_ of() {
    return {sizeof(E), &typeid(E), &make_<F, E>, &dtor<E>};
  }
};

// Never throws: an exception from the constructor becomes the result.
std::exception_ptr make_exception_ptr_with_(
    make_exception_ptr_with_arg_ const& arg, void* func) noexcept;

} // namespace detail

struct make_exception_ptr_with_fn {
  // Builds E from `args` directly in the run time's exception storage.
  template <typename E, typename... A>
  std::exception_ptr operator()(std::in_place_type_t<E>, A&&... args) const noexcept {
    auto func = [&]() -> E { return E(static_cast<A&&>(args)...); };
    using F = decltype(func);
    static constexpr auto arg = detail::make_exception_ptr_with_arg_::of<F, E>();
    return detail::make_exception_ptr_with_(arg, &func);
  }
  // Builds the exception from a callable returning it.
  template <typename F>
  std::exception_ptr operator()(F func) const noexcept {
    using E = decltype(func());
    static constexpr auto arg = detail::make_exception_ptr_with_arg_::of<F, E>();
    return detail::make_exception_ptr_with_(arg, &func);
  }
};
inline constexpr make_exception_ptr_with_fn make_exception_ptr_with{};

// A one-word, reference-counted, immutable text for exception messages:
// copies share one heap text; literals are held by address.
class exception_shared_string {
 public:
  using tagged_what_t = std::uintptr_t;

  // Heap block: the text (and its NUL) follows these two words.
  struct state {
    std::atomic<std::int64_t> refs; // owners beyond the first
    std::size_t size;
  };

  // Holds a literal by address (not copied, not owned).
  explicit exception_shared_string(const char* literal) noexcept
      : tagged_what_(reinterpret_cast<tagged_what_t>(literal)) {}
  // Copies `size` bytes and the NUL at text[size].
  exception_shared_string(const char* text, std::size_t size);
  // Lets `fill(ctx, buffer, size)` write the text; the NUL is added after.
  exception_shared_string(
      std::size_t size, void (*fill)(void*, char*, std::size_t), void* ctx);

  exception_shared_string(exception_shared_string const& that) noexcept;
  exception_shared_string(exception_shared_string&& that) noexcept;
  exception_shared_string& operator=(exception_shared_string const& that) noexcept;
  exception_shared_string& operator=(exception_shared_string&& that) noexcept;
  ~exception_shared_string() { ruin_state(); }

  const char* what() const noexcept {
    return reinterpret_cast<const char*>(tagged_what_ & ~kTag);
  }

  static state const* to_state(tagged_what_t const& tagged) noexcept;
  static const char* from_state(state const* st) noexcept;

 private:
  static constexpr tagged_what_t kTag = tagged_what_t(1) << 63;

  static state* allocate(std::size_t size);
  void ruin_state() noexcept;
  void addref() const noexcept;

  tagged_what_t tagged_what_;
};

} // namespace zelko
