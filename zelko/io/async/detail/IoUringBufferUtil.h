// Small pieces shared by the io_uring rings, handles and socket.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zelko/io/IOBuf.h>

namespace zelko::detail {

// Appends `data` at the end of `target`, or makes it the target.
inline void appendChain(std::unique_ptr<IOBuf> data, std::unique_ptr<IOBuf>& target) {
  if (!data) {
    return;
  }
  if (target) {
    target->appendToChain(std::move(data));
  } else {
    target = std::move(data);
  }
}

// Skips `n` sent bytes of `iov` from index `start`: whole entries advance
// `start` (each reported to `onWholeEntry`), a partly sent one is trimmed.
template <class OnWholeEntry>
void consumeIovecs(std::vector<iovec>& iov, size_t& start, size_t n, OnWholeEntry onWholeEntry) {
  while (n > 0 && start < iov.size()) {
    iovec& v = iov[start];
    if (n < v.iov_len) {
      v.iov_base = static_cast<char*>(v.iov_base) + n;
      v.iov_len -= n;
      return;
    }
    n -= v.iov_len;
    ++start;
    onWholeEntry();
  }
}

// One completion that filled consecutive buffers of a ring of `count`
// (a power of two) from `first`: `room(id)` is the space left in buffer id,
// `makeOne(id, piece, finishes)` builds the piece's IOBuf and does the
// ring's own bookkeeping.
template <class Room, class MakeOne>
std::unique_ptr<IOBuf> chainAcrossBuffers(uint16_t first, size_t length, uint32_t count, Room room, MakeOne makeOne) {
  std::unique_ptr<IOBuf> head;
  size_t left = length;
  uint16_t id = first;
  while (left > 0) {
    size_t r = room(id);
    bool finishes = r >= left;
    size_t piece = finishes ? left : r;
    appendChain(makeOne(id, piece, finishes), head);
    left -= piece;
    id = static_cast<uint16_t>((id + 1) & (count - 1));
  }
  return head;
}

} // namespace zelko::detail
