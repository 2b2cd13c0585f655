#include <zelko/io/async/AsyncSocketException.h>

#include <fmt/format.h>

#include <zelko/String.h>

namespace zelko {

std::string_view AsyncSocketException::getExceptionTypeString(AsyncSocketExceptionType type) {
  static constexpr std::string_view kTexts[] = {
      "Unknown async socket exception",
      "Socket not open",
      "Socket already open",
      "Timed out",
      "End of file",
      "Interrupted",
      "Invalid arguments",
      "Corrupted Data",
      "Internal error",
      "Not supported",
      "Invalid state",
      "(Invalid exception type)",
      "SSL error",
      "Could not bind",
      "(Invalid exception type)",
      "Network error",
      "Early data rejected",
      "IO operation was canceled",
  };
  auto index = static_cast<unsigned>(type);
  if (index >= sizeof(kTexts) / sizeof(kTexts[0])) {
    return "(Invalid exception type)";
  }
  return kTexts[index];
}

std::string AsyncSocketException::getMessage(AsyncSocketExceptionType type, const std::string& message,
                                             int errnoCopy) {
  if (errnoCopy == 0) {
    return fmt::format("AsyncSocketException: {}, type = {}", message, getExceptionTypeString(type));
  }
  return fmt::format("AsyncSocketException: {}, type = {}, errno = {} ({})", message, getExceptionTypeString(type),
                     errnoCopy, errnoStr(errnoCopy));
}

} // namespace zelko
