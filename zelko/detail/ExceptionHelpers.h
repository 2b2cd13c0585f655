// Looking inside exceptions without rethrowing them, and describing them in
// one line for logs.
//
//   catch (...) { LOG(ERROR) << zelko::exceptionStr(std::current_exception()); }
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>

#include <zelko/Exception.h>
#include <zelko/ZqString.h>

namespace zelko {

namespace detail {

// The calling thread's exception globals of the C++ run time (cached).
void* cxa_get_globals() noexcept;
// Address of the calling thread's uncaught-exception count.
unsigned int* uncaught_exceptions_ptr() noexcept;

extern int exception_ptr_access_rt_cache_;
bool exception_ptr_access_rt_() noexcept;
inline constexpr bool exception_ptr_access_rt_v_ = true;

std::type_info const* exception_ptr_exception_typeid(std::exception const& ex) noexcept;
// Type of the held exception, or null when empty.
std::type_info const* exception_ptr_get_type_(std::exception_ptr const& ptr) noexcept;
// Address of the held object (adjusted to `target` when it can be caught as
// that type; null if it cannot); null for an empty pointer.
void* exception_ptr_get_object_(
    std::exception_ptr const& ptr, std::type_info const* target) noexcept;
// Reference count of the held exception; 0 when empty.
std::int64_t exception_ptr_use_count_(std::exception_ptr const& ptr) noexcept;

template <typename T>
T* exception_ptr_get_object(std::exception_ptr const& ptr) noexcept {
  return static_cast<T*>(exception_ptr_get_object_(ptr, &typeid(T)));
}

} // namespace detail

// "<demangled type>: <what()>"
zqstring exceptionStr(std::exception const& ex);
// The same for a held std::exception; the held type's name otherwise;
// "<unknown exception>" for an empty pointer.
zqstring exceptionStr(std::exception_ptr const& ptr);

} // namespace zelko
