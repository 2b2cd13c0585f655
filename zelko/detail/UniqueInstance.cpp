#include <zelko/detail/UniqueInstance.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <zelko/Demangle.h>
#include <zelko/lang/Exception.h>
#include <zelko/detail/SyncAssert.h>

namespace zelko::detail {

namespace {

// The demangled name of a wrapper type cut down to what is inside its
// outermost angle brackets: tag_t<int> gives "int".
std::string innerName(std::type_info const& type) {
  std::string name = demangleTypeName(type.name());
  auto open = name.find('<');
  if (open == std::string::npos || name.size() < open + 2) {
    return name;
  }
  std::string inner = name.substr(open + 1, name.size() - open - 2);
  while (!inner.empty() && inner.back() == ' ') {
    inner.pop_back();
  }
  return inner;
}

std::string joinArgs(UniqueInstance::Ptr const* types, std::uint32_t n) {
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += innerName(*types[i]);
  }
  return out;
}

std::string describe(UniqueInstance::Value const& v) {
  return innerName(*v.templateType) + "<" + joinArgs(v.argTypes, v.keyCount) + ", " +
      joinArgs(v.argTypes + v.keyCount, v.mappedCount) + ">";
}

bool equal(UniqueInstance::Ptr a, UniqueInstance::Ptr b) {
  return *a == *b;
}

// Cannot happen for a correct key; ends the process with the error as the
// reason given to std::terminate.
[[noreturn]] void mismatchedKey() noexcept {
  terminate_with<std::logic_error>("mismatched unique instance");
}

} // namespace

void UniqueInstance::enforce(Arg& arg) noexcept {
  auto& global = *static_cast<Value*>(StaticSingletonManagerWithRtti::create_<true>(arg.global));
  auto const& local = arg.local;
  if (global.templateType == nullptr) {
    global = local;
    return;
  }
  if (!equal(global.templateType, local.templateType) || global.keyCount != local.keyCount) {
    mismatchedKey();
  }
  for (std::uint32_t i = 0; i < local.keyCount; ++i) {
    if (!equal(global.argTypes[i], local.argTypes[i])) {
      mismatchedKey();
    }
  }
  bool same = global.mappedCount == local.mappedCount;
  for (std::uint32_t i = 0; same && i < local.mappedCount; ++i) {
    same = equal(global.argTypes[local.keyCount + i], local.argTypes[local.keyCount + i]);
  }
  if (same) {
    return;
  }
  std::ios_base::Init streams;
  std::cerr << "Overloaded unique instance over <" << joinArgs(local.argTypes, local.keyCount)
            << ", ...> with differing trailing arguments:\n"
            << "  " << describe(global) << "\n"
            << "  " << describe(local) << "\n";
  std::cerr.flush();
  std::abort();
}

} // namespace zelko::detail
