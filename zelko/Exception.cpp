#include <zelko/Exception.h>

#include <zelko/lang/Exception.h>

namespace zelko {

void throwSystemErrorExplicit(int err, char const* msg) {
  detail::throw_exception_<std::system_error, int, std::error_category const&, char const*>(
      err, std::system_category(), msg);
}

void throwSystemErrorExplicit(int err, std::string const& msg) {
  throwSystemErrorExplicit(err, msg.c_str());
}

} // namespace zelko
