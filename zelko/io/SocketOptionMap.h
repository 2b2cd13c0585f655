// Socket options as callers hand them to connect, bind and listen: a key
// (level, option name, and whether it applies before or after bind) mapped
// to an integer or a byte-string value.
//   zelko::SocketOptionMap opts{{{SOL_SOCKET, SO_REUSEADDR}, 1}};
//   int err = zelko::applySocketOptions(fd, opts, zelko::SocketOptionKey::ApplyPos::POST_BIND);
#pragma once

#include <sys/socket.h>

#include <iosfwd>
#include <map>
#include <string>
#include <variant>

#include <zelko/net/NetworkSocket.h>

namespace zelko {

class SocketOptionValue {
 public:
  SocketOptionValue() : val_(0) {}
  SocketOptionValue(int i) : val_(i) {}                 // NOLINT
  SocketOptionValue(std::string s) : val_(std::move(s)) {} // NOLINT

  bool hasInt() const noexcept { return std::holds_alternative<int>(val_); }
  bool hasString() const noexcept { return std::holds_alternative<std::string>(val_); }
  // Raise std::bad_variant_access for the other alternative.
  int asInt() const { return std::get<int>(val_); }
  const std::string& asString() const { return std::get<std::string>(val_); }
  std::string toString() const;

  bool operator==(const SocketOptionValue& other) const { return val_ == other.val_; }
  bool operator==(int other) const { return hasInt() && asInt() == other; }
  bool operator==(const std::string& other) const { return hasString() && asString() == other; }
  bool operator!=(const SocketOptionValue& other) const { return !(*this == other); }
  bool operator!=(int other) const { return !(*this == other); }
  bool operator!=(const std::string& other) const { return !(*this == other); }

 private:
  std::variant<int, std::string> val_;
};

void toAppend(const SocketOptionValue& val, std::string* out);
std::ostream& operator<<(std::ostream& os, const SocketOptionValue& val);

struct SocketOptionKey {
  enum class ApplyPos { POST_BIND = 0, PRE_BIND = 1 };

  // Ordered by level, then option name; applyPos takes no part.
  bool operator<(const SocketOptionKey& other) const {
    if (level == other.level) {
      return optname < other.optname;
    }
    return level < other.level;
  }

  // setsockopt with the value; 0, or -1 with errno set.
  int apply(NetworkSocket fd, const SocketOptionValue& val) const;

  int level;
  int optname;
  ApplyPos applyPos{ApplyPos::POST_BIND};
};

using SocketOptionMap = std::map<SocketOptionKey, SocketOptionValue>;

extern const SocketOptionMap emptySocketOptionMap;

// Applies the options of `pos` in key order; the errno of the first failure, else 0.
int applySocketOptions(NetworkSocket fd, const SocketOptionMap& options, SocketOptionKey::ApplyPos pos);

// The options of `pos` whose level suits `family`; the rest are dropped.
SocketOptionMap validateSocketOptions(const SocketOptionMap& options, sa_family_t family,
                                      SocketOptionKey::ApplyPos pos);

} // namespace zelko
