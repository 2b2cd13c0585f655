#include <zelko/Range.h>

#include <ostream>

namespace zelko {

std::ostream& operator<<(std::ostream& os, StringPiece sp) {
  return os.write(sp.data(), static_cast<std::streamsize>(sp.size()));
}

std::ostream& operator<<(std::ostream& os, MutableStringPiece sp) {
  return os.write(sp.data(), static_cast<std::streamsize>(sp.size()));
}

} // namespace zelko
