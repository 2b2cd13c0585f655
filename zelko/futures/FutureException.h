// The errors of futures and promises. Each has a fixed text and derives from
// std::logic_error, so callers can catch the family or one kind:
//   try { std::move(sf).get(std::chrono::seconds(1)); }
//   catch (const zelko::FutureTimeout&) { /* "Timed out" */ }
#pragma once

#include <array>
#include <stdexcept>
#include <string_view>

namespace zelko {

class FutureException : public std::logic_error {
 public:
  FutureException() : std::logic_error("") {}
};

#define ZELKO_FUTURE_EXCEPTION(Name, Base, Text)           \
  class Name : public Base {                               \
   public:                                                 \
    const char* what() const noexcept override { return Text; } \
  }

ZELKO_FUTURE_EXCEPTION(FutureInvalid, FutureException, "Future invalid");
ZELKO_FUTURE_EXCEPTION(FutureNotReady, FutureException, "Future not ready");
ZELKO_FUTURE_EXCEPTION(FutureAlreadyContinued, FutureException, "Future already continued");
ZELKO_FUTURE_EXCEPTION(FutureNoExecutor, FutureException, "No executor provided to via");
ZELKO_FUTURE_EXCEPTION(FutureTimeout, FutureException, "Timed out");
ZELKO_FUTURE_EXCEPTION(FutureCancellation, FutureException, "Future was cancelled");
ZELKO_FUTURE_EXCEPTION(FutureNoTimekeeper, FutureException, "No timekeeper available");

class PromiseException : public std::logic_error {
 public:
  PromiseException() : std::logic_error("") {}
};

ZELKO_FUTURE_EXCEPTION(PromiseInvalid, PromiseException, "Promise invalid");
ZELKO_FUTURE_EXCEPTION(PromiseAlreadySatisfied, PromiseException, "Promise already satisfied");
ZELKO_FUTURE_EXCEPTION(FutureAlreadyRetrieved, PromiseException, "Future already retrieved");

#undef ZELKO_FUTURE_EXCEPTION

namespace futures::detail {

// The compiler's own spelling of T, cut out of the signature at build time.
template <typename T>
constexpr std::string_view typeNameOf() {
  std::string_view sig = __PRETTY_FUNCTION__;
  auto begin = sig.find("T = ") + 4;
  auto end = sig.find_first_of(";]", begin);
  return sig.substr(begin, end - begin);
}

template <typename T>
struct BrokenPromiseText {
  static constexpr std::string_view kPrefix = "Broken promise for type name `";
  static constexpr std::string_view kName = typeNameOf<T>();
  static constexpr auto kText = [] {
    std::array<char, kPrefix.size() + kName.size() + 2> out{};
    size_t i = 0;
    for (char c : kPrefix) out[i++] = c;
    for (char c : kName) out[i++] = c;
    out[i++] = '`';
    out[i] = '\0';
    return out;
  }();
};

} // namespace futures::detail

// The result a consumer gets when its promise was dropped unfulfilled. The
// text is a per-type constant, so making one allocates only the object.
class BrokenPromise : public PromiseException {
 public:
  explicit BrokenPromise(const char* text) noexcept : text_(text) {}
  template <typename T>
  static BrokenPromise forType() noexcept {
    return BrokenPromise(futures::detail::BrokenPromiseText<T>::kText.data());
  }
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

} // namespace zelko
