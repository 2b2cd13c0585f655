// Text-to-number parsers on arbitrary bytes: never crash, never read outside
// the input, and agree between throwing and non-throwing forms.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <zelko/Conv.h>

namespace {

template <class T>
void check(zelko::StringPiece sp) {
  auto const r = zelko::tryTo<T>(sp);
  try {
    T const v = zelko::to<T>(sp);
    if (!r.hasValue()) {
      std::abort();
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (!(std::isnan(v) && std::isnan(*r)) && std::memcmp(&v, &*r, sizeof(T)) != 0) {
        std::abort();
      }
    } else if (v != *r) {
      std::abort();
    }
  } catch (zelko::ConversionError const& e) {
    if (r.hasValue() || e.errorCode() != r.error()) {
      std::abort();
    }
  }
  zelko::StringPiece front = sp;
  auto const p = zelko::tryTo<T>(&front);
  if (front.begin() < sp.begin() || front.end() != sp.end()) {
    std::abort();
  }
  (void)p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  // An exact-size copy: a read past the end is an ASan report.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  std::memcpy(buf.get(), data, size);
  zelko::StringPiece const sp(buf.get(), size);
  check<int>(sp);
  check<long>(sp);
  check<unsigned char>(sp);
  check<unsigned long>(sp);
  check<__int128>(sp);
  check<double>(sp);
  check<float>(sp);
  check<bool>(sp);
  // Integers that parse must print back to the same value.
  auto const l = zelko::tryTo<long>(sp);
  if (l.hasValue() && zelko::to<long>(zelko::to<std::string>(*l)) != *l) {
    std::abort();
  }
  return 0;
}
