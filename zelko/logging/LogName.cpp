#include <zelko/logging/LogName.h>

#include <cstdint>

namespace zelko {

namespace {

constexpr bool isSep(char c) {
  return c == '.' || c == '/' || c == '\\';
}

std::string_view stripTrailing(std::string_view s) {
  while (!s.empty() && isSep(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

} // namespace

std::string LogName::canonicalize(StringPiece input) {
  std::string_view name = logging_detail::sv(input);
  std::string result;
  result.reserve(name.size());
  name = stripTrailing(name);
  bool lastWasSep = true;
  for (char c : name) {
    if (isSep(c)) {
      if (!lastWasSep) {
        result.push_back('.');
        lastWasSep = true;
      }
    } else {
      result.push_back(c);
      lastWasSep = false;
    }
  }
  return result;
}

size_t LogName::hash(StringPiece input) {
  std::string_view name = stripTrailing(logging_detail::sv(input));
  uint32_t h = 5381;
  bool lastWasSep = true;
  for (char c : name) {
    if (isSep(c)) {
      if (!lastWasSep) {
        h = h * 33 + '.';
        lastWasSep = true;
      }
    } else {
      h = h * 33 + static_cast<unsigned char>(c);
      lastWasSep = false;
    }
  }
  return h;
}

int LogName::cmp(StringPiece aIn, StringPiece bIn) {
  std::string_view a = stripTrailing(logging_detail::sv(aIn));
  std::string_view b = stripTrailing(logging_detail::sv(bIn));
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    while (i < a.size() && isSep(a[i])) {
      ++i;
    }
    while (j < b.size() && isSep(b[j])) {
      ++j;
    }
    for (;;) {
      if (i == a.size()) {
        return j == b.size() ? 0 : -1;
      }
      if (j == b.size()) {
        return 1;
      }
      if (isSep(a[i]) && isSep(b[j])) {
        ++i;
        ++j;
        break;
      }
      auto ca = static_cast<signed char>(isSep(a[i]) ? '.' : a[i]);
      auto cb = static_cast<signed char>(isSep(b[j]) ? '.' : b[j]);
      if (ca != cb) {
        return ca - cb;
      }
      ++i;
      ++j;
    }
  }
}

StringPiece LogName::getParent(StringPiece input) {
  std::string_view name = logging_detail::sv(input);
  if (name.empty()) {
    return input;
  }
  std::string_view rest = stripTrailing(name);
  if (rest.empty()) {
    return StringPiece(name.data(), size_t{0});
  }
  size_t idx = rest.size();
  while (idx > 0 && !isSep(rest[idx - 1])) {
    --idx;
  }
  if (idx == 0) {
    return StringPiece(name.data(), size_t{0});
  }
  // idx is one past the last separator; step back over the separator run.
  while (idx > 0 && isSep(rest[idx - 1])) {
    --idx;
  }
  return StringPiece(name.data(), idx);
}

} // namespace zelko
