#include <zelko/ExceptionWrapper.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zelko {

namespace {

std::string demangleName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

} // namespace

namespace detail {

const std::exception* exceptionWrapperAsStd(const std::exception_ptr& p) noexcept {
  if (!p) {
    return nullptr;
  }
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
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
  return ti ? demangleName(ti->name()) : std::string();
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
