// The exception through which asynchronous sockets, pipes and transports
// report failure, usually handed to a callback rather than thrown. what()
// reads "AsyncSocketException: <message>, type = <type text>[, errno = N (text)]".
//   cb->readErr(zelko::AsyncSocketException(
//       zelko::AsyncSocketException::INTERNAL_ERROR, "read failed", errno));
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelko {

class AsyncSocketException : public std::runtime_error {
 public:
  enum AsyncSocketExceptionType : uint32_t {
    UNKNOWN = 0,
    NOT_OPEN = 1,
    ALREADY_OPEN = 2,
    TIMED_OUT = 3,
    END_OF_FILE = 4,
    INTERRUPTED = 5,
    INVALID_ARGUMENTS = 6,
    CORRUPTED_DATA = 7,
    INTERNAL_ERROR = 8,
    NOT_SUPPORTED = 9,
    INVALID_STATE = 10,
    SSL_ERROR = 12,
    COULD_NOT_BIND = 13,
    NETWORK_ERROR = 15,
    EARLY_DATA_REJECTED = 16,
    OPERATION_CANCELED = 17,
  };

  AsyncSocketException(AsyncSocketExceptionType type, const std::string& message, int errnoCopy = 0)
      : std::runtime_error(getMessage(type, message, errnoCopy)), type_(type), errno_(errnoCopy) {}

  AsyncSocketExceptionType getType() const noexcept { return type_; }
  int getErrno() const noexcept { return errno_; }

  // The fixed text of a type; "(Invalid exception type)" for unassigned codes.
  static std::string_view getExceptionTypeString(AsyncSocketExceptionType type);
  static std::string getMessage(AsyncSocketExceptionType type, const std::string& message, int errnoCopy);

 private:
  AsyncSocketExceptionType type_;
  int errno_;
};

} // namespace zelko
