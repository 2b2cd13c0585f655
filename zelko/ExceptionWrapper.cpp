#include <zelko/ExceptionWrapper.h>

#include <zelko/Demangle.h>
#include <zelko/detail/ExceptionHelpers.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zelko {

namespace detail {

const std::exception* exceptionWrapperAsStd(const std::exception_ptr& p) noexcept {
  if (!p) {
    return nullptr;
  }
  // Inspecting the held object avoids a rethrow per query.
  return exception_ptr_get_object<std::exception>(p);
}

} // namespace detail

void exception_wrapper::throw_exception() const {
  if (!ptr_) {
    onNoExceptionError("throw_exception");
  }
  std::rethrow_exception(ptr_);
}

const std::type_info* exception_wrapper::type() const noexcept {
  if (!ptr_) {
    return nullptr;
  }
  return ptr_.__cxa_exception_type();
}

std::string exception_wrapper::class_name() const {
  const std::type_info* ti = type();
  return ti ? detail::demangleTypeName(ti->name()) : std::string();
}

std::string exception_wrapper::what() const {
  if (!ptr_) {
    return std::string();
  }
  std::string name = class_name();
  if (const std::exception* e = detail::exceptionWrapperAsStd(ptr_)) {
    name += ": ";
    name += e->what();
  }
  return name;
}

void exception_wrapper::onNoExceptionError(const char* name) {
  std::fprintf(stderr, "Cannot use `%s` with an empty zelko::exception_wrapper\n", name);
  std::fflush(stderr);
  std::terminate();
}

std::string exceptionStr(const exception_wrapper& ew) { return ew.what(); }

} // namespace zelko
