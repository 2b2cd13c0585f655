#include <zelko/detail/ExceptionHelpers.h>

#include <cxxabi.h>

#include <zelko/Demangle.h>
#include <zelko/detail/SyncAssert.h>

namespace zelko {

namespace detail {

namespace {

// Layout of the GNU run time: the reference count lies 128 bytes before the
// thrown object, the type information pointer 112 bytes before it.
constexpr std::ptrdiff_t kRefCountOffset = -128;
constexpr std::ptrdiff_t kTypeOffset = -112;

void* objectOf(std::exception_ptr const& ptr) noexcept {
  void* obj;
  static_assert(sizeof(ptr) == sizeof(obj));
  __builtin_memcpy(&obj, static_cast<const void*>(&ptr), sizeof(obj));
  return obj;
}

thread_local void* cachedGlobals = nullptr;

} // namespace

void* cxa_get_globals() noexcept {
  if (cachedGlobals == nullptr) {
    cachedGlobals = abi::__cxa_get_globals();
  }
  return cachedGlobals;
}

unsigned int* uncaught_exceptions_ptr() noexcept {
  struct Globals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
  };
  return &static_cast<Globals*>(cxa_get_globals())->uncaughtExceptions;
}

int exception_ptr_access_rt_cache_ = 0;

bool exception_ptr_access_rt_() noexcept {
  exception_ptr_access_rt_cache_ = 1;
  return true;
}

std::type_info const* exception_ptr_exception_typeid(std::exception const& ex) noexcept {
  return &typeid(ex);
}

std::type_info const* exception_ptr_get_type_(std::exception_ptr const& ptr) noexcept {
  void* obj = objectOf(ptr);
  if (obj == nullptr) {
    return nullptr;
  }
  return *reinterpret_cast<std::type_info const**>(static_cast<char*>(obj) + kTypeOffset);
}

void* exception_ptr_get_object_(
    std::exception_ptr const& ptr, std::type_info const* target) noexcept {
  void* obj = objectOf(ptr);
  if (obj == nullptr || target == nullptr) {
    return obj;
  }
  auto const* held = exception_ptr_get_type_(ptr);
  // A thrown pointer is caught by its value, anything else by address.
  void* adjusted = obj;
  return target->__do_catch(held, &adjusted, 1) ? adjusted : nullptr;
}

std::int64_t exception_ptr_use_count_(std::exception_ptr const& ptr) noexcept {
  void* obj = objectOf(ptr);
  if (obj == nullptr) {
    return 0;
  }
  return __atomic_load_n(
      reinterpret_cast<int*>(static_cast<char*>(obj) + kRefCountOffset), __ATOMIC_RELAXED);
}

} // namespace detail

zqstring exceptionStr(std::exception const& ex) {
  auto const* type = &typeid(ex);
  std::string out =
      type != nullptr ? detail::demangleTypeName(type->name()) : "<unknown exception>";
  out += ": ";
  out += ex.what();
  return zqstring(out);
}

zqstring exceptionStr(std::exception_ptr const& ptr) {
  if (auto* ex = detail::exception_ptr_get_object<std::exception>(ptr)) {
    return exceptionStr(*ex);
  }
  if (auto const* type = detail::exception_ptr_get_type_(ptr)) {
    return zqstring(detail::demangleTypeName(type->name()));
  }
  return zqstring(std::string_view("<unknown exception>"));
}

} // namespace zelko
