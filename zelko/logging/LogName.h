// Names of log categories: dotted paths where ".", "/" and "\" all separate
// parts, runs of separators count as one and leading/trailing ones are
// ignored. "a/b", "a.b" and "..a...b.." all name the same category.
//   zelko::LogName::canonicalize("a//b.") == "a.b"
#pragma once

#include <cstddef>
#include <string>

#include <zelko/logging/detail/Vocab.h>

namespace zelko {

class LogName {
 public:
  // The canonical form: "." as the only separator, none leading, trailing or doubled.
  static std::string canonicalize(StringPiece name);
  // Equal for all equivalent names.
  static size_t hash(StringPiece name);
  // 0 exactly when the names are equivalent.
  static int cmp(StringPiece a, StringPiece b);
  // The parent's name as a prefix of `name` (not canonicalised), or empty for the root.
  static StringPiece getParent(StringPiece name);

  struct Hash {
    size_t operator()(StringPiece name) const { return hash(name); }
  };
  struct Equals {
    bool operator()(StringPiece a, StringPiece b) const { return cmp(a, b) == 0; }
  };
};

} // namespace zelko
