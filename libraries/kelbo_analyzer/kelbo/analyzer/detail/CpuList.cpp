#include <libraries/kelbo_analyzer/kelbo/analyzer/detail/CpuList.h>

#include <cctype>
#include <istream>
#include <limits>
#include <stdexcept>

namespace kelbo::analyzer::detail {
namespace {

// An unsigned decimal number after optional white space. A sign, a missing
// digit or a value beyond 64 bits fails: a CPU number is never negative.
bool readNumber(std::istream& in, unsigned long long& out) {
  in >> std::ws;
  int c = in.peek();
  if (c == std::char_traits<char>::eof() || !std::isdigit(c)) {
    return false;
  }
  unsigned long long value = 0;
  while ((c = in.peek()) != std::char_traits<char>::eof() && std::isdigit(c)) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
    in.get();
  }
  out = value;
  return true;
}

// The next character that is not white space, or EOF.
int nextNonSpace(std::istream& in) {
  in >> std::ws;
  return in.get();
}

void setEntry(std::vector<bool>& mask, unsigned long long i) {
  if (i >= mask.max_size()) {
    throw std::length_error("CPU number beyond the largest CPU mask");
  }
  if (mask.size() <= i) {
    mask.resize(static_cast<std::size_t>(i) + 1, false);
  }
  mask[static_cast<std::size_t>(i)] = true;
}

} // namespace

std::vector<bool> parseBitMaskFromRanges(std::istream& in) {
  std::vector<bool> mask;
  for (;;) {
    unsigned long long n = 0;
    if (!readNumber(in, n)) {
      return mask;
    }
    int c = nextNonSpace(in);
    if (c == std::char_traits<char>::eof()) {
      setEntry(mask, n);
      return mask;
    }
    if (c == '-') {
      unsigned long long m = 0;
      if (!readNumber(in, m)) {
        return mask;
      }
      if (n <= m) {
        setEntry(mask, m);
        for (unsigned long long i = n; i < m; ++i) {
          mask[static_cast<std::size_t>(i)] = true;
        }
      }
      if (nextNonSpace(in) != ',') {
        return mask;
      }
    } else if (c == ',') {
      setEntry(mask, n);
    } else {
      return mask;
    }
  }
}

} // namespace kelbo::analyzer::detail
