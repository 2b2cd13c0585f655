// Pools of expensive library contexts (zstd compression and decompression
// contexts) that outlive the codecs using them.
//
// CompressionContextPool keeps idle contexts on a locked stack;
// CompressionCoreLocalContextPool keeps one idle context per processor
// stripe in front of it, so most takes and returns touch no lock:
//   auto ref = pool.get();        // a context, freshly reset
//   use(ref.get());               // returned to the pool when ref dies
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <zelko/concurrency/CacheLocality.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko::compression {

template <class T, class Creator, class Deleter, class Resetter, class Sizeof, class Callback>
class CompressionContextPool {
 public:
  using InternalRef = std::unique_ptr<T, Deleter>;

  class ReturnToPoolDeleter {
   public:
    ReturnToPoolDeleter() noexcept = default;
    explicit ReturnToPoolDeleter(CompressionContextPool* pool) noexcept : pool_(pool) {}
    void operator()(T* t) const {
      if (t != nullptr) {
        pool_->add(InternalRef(t, pool_->deleter_));
      }
    }
    CompressionContextPool* pool() const noexcept { return pool_; }

   private:
    CompressionContextPool* pool_{nullptr};
  };
  using Ref = std::unique_ptr<T, ReturnToPoolDeleter>;

  explicit CompressionContextPool(
      Creator creator = Creator(), Deleter deleter = Deleter(), Resetter resetter = Resetter(),
      Sizeof sizeOf = Sizeof(), Callback callback = Callback())
      : creator_(std::move(creator)),
        deleter_(std::move(deleter)),
        resetter_(std::move(resetter)),
        sizeof_(std::move(sizeOf)),
        callback_(std::move(callback)) {}

  // A context from the stack, or a new one; std::bad_alloc when none can be made.
  Ref get() {
    bool runCallback = false;
    {
      std::unique_lock<SharedMutex> lock(mutex_);
      if (stack_ && !stack_->empty()) {
        InternalRef ctx = std::move(stack_->back());
        stack_->pop_back();
        if (!ctx) {
          throw std::logic_error("A nullptr snuck into our context pool!?!?");
        }
        runCallback = numTaken_++ % 1024 == 0;
        lock.unlock();
        if (runCallback) {
          callback_();
        }
        return Ref(ctx.release(), ReturnToPoolDeleter(this));
      }
    }
    T* t = creator_();
    if (t == nullptr) {
      throw std::bad_alloc();
    }
    created_.fetch_add(1, std::memory_order_relaxed);
    return Ref(t, ReturnToPoolDeleter(this));
  }

  // Keeps a context for reuse (reset first).
  void add(InternalRef ctx) {
    if (!ctx) {
      return;
    }
    resetter_(ctx.get());
    std::unique_lock<SharedMutex> lock(mutex_);
    try {
      if (!stack_) {
        stack_ = std::make_unique<std::vector<InternalRef>>();
      }
      stack_->push_back(std::move(ctx));
    } catch (...) {
      // ctx still owns the context when the push failed: freed on return.
    }
  }

  std::uint64_t created_count() const noexcept { return created_.load(std::memory_order_relaxed); }
  std::size_t idleCount() const {
    std::unique_lock<SharedMutex> lock(mutex_);
    return stack_ ? stack_->size() : 0;
  }
  Deleter const& getDeleter() const noexcept { return deleter_; }
  Resetter const& getResetter() const noexcept { return resetter_; }
  Sizeof const& getSizeof() const noexcept { return sizeof_; }
  Callback& getCallback() noexcept { return callback_; }

 private:
  Creator creator_;
  Deleter deleter_;
  Resetter resetter_;
  Sizeof sizeof_;
  Callback callback_;
  mutable SharedMutex mutex_;
  std::unique_ptr<std::vector<InternalRef>> stack_;  // guarded by mutex_; top is back()
  std::uint64_t numTaken_{0};                         // guarded by mutex_
  std::atomic<std::uint64_t> created_{0};
};

class CompressionCoreLocalContextPoolBase {
 public:
  virtual ~CompressionCoreLocalContextPoolBase() = default;
  // Changes the number of stripes (1 to 256); std::invalid_argument for 0.
  virtual void setSize(std::size_t count) = 0;
};

template <class T, class Creator, class Deleter, class Resetter, class Sizeof, class Callback>
class CompressionCoreLocalContextPool final : public CompressionCoreLocalContextPoolBase {
 public:
  static constexpr std::size_t kMaxStripes = 256;
  using Pool = CompressionContextPool<T, Creator, Deleter, Resetter, Sizeof, Callback>;

  class ReturnToPoolDeleter {
   public:
    ReturnToPoolDeleter() noexcept = default;
    explicit ReturnToPoolDeleter(CompressionCoreLocalContextPool* pool) noexcept : pool_(pool) {}
    void operator()(T* t) const {
      if (t != nullptr) {
        pool_->store(t);
      }
    }

   private:
    CompressionCoreLocalContextPool* pool_{nullptr};
  };
  using Ref = std::unique_ptr<T, ReturnToPoolDeleter>;

  explicit CompressionCoreLocalContextPool(
      std::size_t stripes = 8, Creator creator = Creator(), Deleter deleter = Deleter(),
      Resetter resetter = Resetter(), Sizeof sizeOf = Sizeof(), Callback callback = Callback())
      : numStripes_(clamp(stripes)),
        pool_(std::move(creator), std::move(deleter), std::move(resetter), std::move(sizeOf),
              std::move(callback)) {}

  ~CompressionCoreLocalContextPool() override { flush_shallow(); }

  Ref get() {
    T* t = slot().exchange(nullptr, std::memory_order_acq_rel);
    if (t == nullptr) {
      t = pool_.get().release();
    }
    return Ref(t, ReturnToPoolDeleter(this));
  }

  // An empty handle whose later content returns to this pool.
  Ref getNull() noexcept { return Ref(nullptr, ReturnToPoolDeleter(this)); }

  void store(T* t) {
    pool_.getResetter()(t);
    T* old = slot().exchange(t, std::memory_order_acq_rel);
    if (old != nullptr) {
      pool_.add(typename Pool::InternalRef(old, pool_.getDeleter()));
    }
  }

  void setSize(std::size_t count) override {
    if (count == 0) {
      throw std::invalid_argument("CompressionCoreLocalContextPool must have at least 1 stripe");
    }
    std::size_t const old = numStripes_.exchange(clamp(count), std::memory_order_acq_rel);
    if (old != clamp(count)) {
      flush_shallow();
    }
  }

  std::size_t numStripes() const noexcept { return numStripes_.load(std::memory_order_acquire); }

  // Moves every context held in the slots to the shared pool.
  void flush_shallow() {
    for (auto& s : slots_) {
      T* t = s.ptr.exchange(nullptr, std::memory_order_acq_rel);
      if (t != nullptr) {
        pool_.add(typename Pool::InternalRef(t, pool_.getDeleter()));
      }
    }
  }

  Pool& sharedPool() noexcept { return pool_; }

 private:
  struct alignas(128) Slot {
    std::atomic<T*> ptr{nullptr};
  };

  static std::size_t clamp(std::size_t n) noexcept { return n < kMaxStripes ? n : kMaxStripes; }

  std::atomic<T*>& slot() {
    std::size_t const w = numStripes_.load(std::memory_order_acquire);
    return slots_[AccessSpreader<>::currentWithCachedCpu(w) % kMaxStripes].ptr;
  }

  std::atomic<std::size_t> numStripes_;
  Pool pool_;
  std::array<Slot, kMaxStripes> slots_;
};

} // namespace zelko::compression
