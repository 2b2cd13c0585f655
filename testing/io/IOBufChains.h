// Test helpers: IOBuf chains with chosen or random element boundaries, and
// their bytes back as a string.
//   auto chain = zelko::testing::chainOf({"ab", "", "c"});
//   auto odd = zelko::testing::chainWithRandomCuts(bytes, rng, 1, 4096);
//   EXPECT_EQ(zelko::testing::flatten(*chain), "abc");
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <zelko/io/IOBuf.h>

namespace zelko::testing {

// One element per piece (empty pieces give empty elements), each with a
// little headroom and tailroom so that off-by-one reads show under ASan.
template <class Pieces>
std::unique_ptr<IOBuf> chainOf(Pieces const& pieces) {
  std::unique_ptr<IOBuf> head;
  for (std::string_view p : pieces) {
    auto e = std::make_unique<IOBuf>(IOBuf::COPY_BUFFER, p.data(), p.size(), 3, 5);
    auto heap = std::unique_ptr<IOBuf>(new IOBuf(std::move(*e)));
    if (head) {
      head->appendToChain(std::move(heap));
    } else {
      head = std::move(heap);
    }
  }
  return head ? std::move(head) : IOBuf::create(0);
}
inline std::unique_ptr<IOBuf> chainOf(std::initializer_list<std::string_view> pieces) {
  return chainOf<std::initializer_list<std::string_view>>(pieces);
}

// The bytes cut into elements of random lengths in [minPiece, maxPiece];
// exactly sized buffers so that reading one byte past an element is caught.
template <class Rng>
std::unique_ptr<IOBuf> chainWithRandomCuts(
    std::string_view bytes, Rng& rng, std::size_t minPiece, std::size_t maxPiece) {
  std::unique_ptr<IOBuf> head;
  std::size_t pos = 0;
  do {
    std::size_t n = std::uniform_int_distribution<std::size_t>(minPiece, maxPiece)(rng);
    n = std::min(n, bytes.size() - pos);
    void* mem = std::malloc(n > 0 ? n : 1);
    if (n > 0) {
      std::memcpy(mem, bytes.data() + pos, n);
    }
    auto e = IOBuf::takeOwnership(mem, n);
    pos += n;
    if (head) {
      head->appendToChain(std::move(e));
    } else {
      head = std::move(e);
    }
  } while (pos < bytes.size());
  return head;
}

inline std::string flatten(IOBuf const& buf) {
  std::string out;
  for (ByteRange r : buf) {
    out.append(reinterpret_cast<char const*>(r.data()), r.size());
  }
  return out;
}

} // namespace zelko::testing
