#include <zelko/detail/SyncStandIns.h>

#include <cxxabi.h>

#include <cstdlib>

#include <zelko/AtFork.h>

namespace zelko::sync_detail {

void atForkRegister(
    const void* handle,
    std::function<bool()> prepare,
    std::function<void()> parent,
    std::function<void()> child) {
  AtFork::registerHandler(handle, std::move(prepare), std::move(parent), std::move(child));
}

void atForkUnregister(const void* handle) {
  AtFork::unregisterHandler(handle);
}

std::string demangleName(const char* mangled) {
  if (mangled[0] == '*') {
    ++mangled;
  }
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (out == nullptr || status != 0) {
    std::free(out);
    return mangled;
  }
  std::string s(out);
  std::free(out);
  return s;
}

} // namespace zelko::sync_detail
