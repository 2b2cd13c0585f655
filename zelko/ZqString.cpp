#include <zelko/ZqString.h>

#include <ostream>

namespace zelko {

std::ostream& operator<<(std::ostream& os, basic_zqstring<char> const& s) {
  return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

template class basic_zqstring<char>;

} // namespace zelko
