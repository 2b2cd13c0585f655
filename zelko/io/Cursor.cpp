#include <zelko/io/Cursor.h>

#include <algorithm>
#include <stdexcept>

#include <zelko/lang/SafeAssert.h>

namespace zelko::io {

namespace detail {

void throwCursorUnderflow() {
  throw std::out_of_range("underflow");
}

} // namespace detail

void QueueAppender::reset(IOBufQueue* queue, std::size_t growth, std::size_t maxGrowth) {
  // A queue that died or moved has already detached this range (attached
  // false); only an attached appender may touch its queue.
  if (queue_ != nullptr && cache_.attached && queue_->cachePtr_ == &cache_) {
    queue_->flushCache();
    queue_->takeBackCache();
  }
  queue_ = queue;
  growth_ = growth;
  maxGrowth_ = maxGrowth;
  ZELKO_SAFE_CHECK(growth_ <= maxGrowth_);
  if (queue_ != nullptr) {
    takeOverCache();
  } else {
    cache_ = {};
  }
}

void QueueAppender::takeOverCache() noexcept {
  queue_->attachCache(&cache_);
}

void QueueAppender::ensureSlow(std::size_t n) {
  if (queue_->cachePtr_ != &cache_) {
    takeOverCache();  // another writer took the range
  }
  if (length() >= n) {
    return;
  }
  auto buf = IOBuf::create(std::max(n, growth_));
  growth_ = std::min(maxGrowth_, growth_ > maxGrowth_ / 2 ? maxGrowth_ : 2 * growth_);
  queue_->append(std::move(buf), false, false);
}

void QueueAppender::ensureSlowNoinline(std::size_t n) {
  ensureSlow(n);
}

} // namespace zelko::io
