// What the JSON fuzz targets check of every value they read.
#pragma once

#include <cstdlib>
#include <string>

#include <zelko/json/json.h>

namespace zelko::json::fuzz {

inline void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Written as strict JSON (NaN and infinities allowed, whole doubles with a
// point so that they stay doubles), the value reads back to the same text.
inline void checkRoundTrip(dynamic const& value) {
  serialization_opts out;
  out.sorted_keys = true;
  out.write_nan_inf = true;
  out.double_format = serialization_opts::double_mode_t::shortest_with_point;
  std::string const once = serialize(value, out);
  check(serialize(parseJson(once), out) == once);
}

} // namespace zelko::json::fuzz
