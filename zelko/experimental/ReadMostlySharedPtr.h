// Shared pointers for objects read from many threads and replaced rarely:
// taking and dropping a strong reference touches only the calling thread's
// memory while the owner (ReadMostlyMainPtr) lives; the owner's reset
// switches the counts to shared atomics so the end of life can be seen.
//   zelko::ReadMostlyMainPtr<Config> main(std::make_shared<Config>());
//   zelko::ReadMostlySharedPtr<Config> ref(main);   // cheap copy for readers
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <zelko/Function.h>
#include <zelko/experimental/TLRefCount.h>

namespace zelko {

template <typename T, typename RefCount = TLRefCount>
class ReadMostlyMainPtr;
template <typename T, typename RefCount = TLRefCount>
class ReadMostlySharedPtr;
template <typename T, typename RefCount = TLRefCount>
class ReadMostlyWeakPtr;
template <typename RefCount = TLRefCount>
class ReadMostlyMainPtrDeleter;

namespace detail {

template <typename RefCount = TLRefCount>
class ReadMostlySharedPtrCore {
 public:
  explicit ReadMostlySharedPtrCore(std::shared_ptr<const void> ptr) : ptrRaw_(ptr.get()), ptr_(std::move(ptr)) {}

  // False when the object is already gone.
  bool incref() { return ++count_ > 0; }
  void decref() {
    if (--count_ == 0) {
      ptr_.reset();
      decrefWeak();
    }
  }
  void increfWeak() { ++weakCount_; }
  void decrefWeak() {
    if (--weakCount_ == 0) {
      delete this;
    }
  }
  RefCount& count() { return count_; }
  RefCount& weakCount() { return weakCount_; }

 private:
  const void* ptrRaw_;
  RefCount count_;
  RefCount weakCount_;
  std::shared_ptr<const void> ptr_;
};

} // namespace detail

template <typename T, typename RefCount>
class ReadMostlyMainPtr {
 public:
  ReadMostlyMainPtr() = default;
  explicit ReadMostlyMainPtr(std::shared_ptr<T> ptr) { reset(std::move(ptr)); }
  ReadMostlyMainPtr(const ReadMostlyMainPtr&) = delete;
  ReadMostlyMainPtr& operator=(const ReadMostlyMainPtr&) = delete;
  ReadMostlyMainPtr(ReadMostlyMainPtr&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)), raw_(std::exchange(o.raw_, nullptr)) {}
  ~ReadMostlyMainPtr() noexcept { reset(); }

  // Releases the current object (switching its counts to global mode) and
  // takes over `ptr`.
  void reset(std::shared_ptr<T> ptr = nullptr) {
    raw_ = nullptr;
    if (impl_) {
      RefCount::useGlobal(&impl_->count());
      RefCount::useGlobal(&impl_->weakCount());
      std::exchange(impl_, nullptr)->decref();
    }
    if (ptr) {
      raw_ = ptr.get();
      impl_ = new detail::ReadMostlySharedPtrCore<RefCount>(std::move(ptr));
    }
  }

  T* get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  friend class ReadMostlySharedPtr<T, RefCount>;
  friend class ReadMostlyWeakPtr<T, RefCount>;
  friend class ReadMostlyMainPtrDeleter<RefCount>;
  detail::ReadMostlySharedPtrCore<RefCount>* impl_{nullptr};
  T* raw_{nullptr};
};

template <typename T, typename RefCount>
class ReadMostlyWeakPtr {
 public:
  ReadMostlyWeakPtr() = default;
  explicit ReadMostlyWeakPtr(const ReadMostlyMainPtr<T, RefCount>& p) { reset(p.impl_, p.raw_); }
  ReadMostlyWeakPtr(const ReadMostlyWeakPtr& o) { reset(o.impl_, o.raw_); }
  ReadMostlyWeakPtr& operator=(const ReadMostlyWeakPtr& o) {
    reset(o.impl_, o.raw_);
    return *this;
  }
  ~ReadMostlyWeakPtr() { reset(nullptr, nullptr); }

  // A strong reference, empty when the object is gone.
  ReadMostlySharedPtr<T, RefCount> lock() const { return ReadMostlySharedPtr<T, RefCount>(*this); }

 private:
  friend class ReadMostlySharedPtr<T, RefCount>;
  void reset(detail::ReadMostlySharedPtrCore<RefCount>* impl, T* raw) {
    if (impl == impl_) {
      return;
    }
    if (impl_) {
      impl_->decrefWeak();
    }
    impl_ = impl;
    raw_ = raw;
    if (impl_) {
      impl_->increfWeak();
    }
  }
  detail::ReadMostlySharedPtrCore<RefCount>* impl_{nullptr};
  T* raw_{nullptr};
};

template <typename T, typename RefCount>
class ReadMostlySharedPtr {
 public:
  ReadMostlySharedPtr() = default;
  explicit ReadMostlySharedPtr(const ReadMostlyMainPtr<T, RefCount>& p) { reset(p.impl_, p.raw_); }
  explicit ReadMostlySharedPtr(const ReadMostlyWeakPtr<T, RefCount>& p) { reset(p.impl_, p.raw_); }
  ReadMostlySharedPtr(const ReadMostlySharedPtr& o) { reset(o.impl_, o.raw_); }
  ReadMostlySharedPtr(ReadMostlySharedPtr&& o) noexcept
      : impl_(std::exchange(o.impl_, nullptr)), raw_(std::exchange(o.raw_, nullptr)) {}
  ReadMostlySharedPtr& operator=(const ReadMostlySharedPtr& o) {
    reset(o.impl_, o.raw_);
    return *this;
  }
  ~ReadMostlySharedPtr() { reset(nullptr, nullptr); }

  T* get() const { return raw_; }
  T& operator*() const { return *raw_; }
  T* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

 private:
  void reset(detail::ReadMostlySharedPtrCore<RefCount>* impl, T* raw) {
    if (impl == impl_) {
      return;
    }
    if (impl_) {
      impl_->decref();
      impl_ = nullptr;
      raw_ = nullptr;
    }
    if (impl && impl->incref()) {
      impl_ = impl;
      raw_ = raw;
    }
  }
  detail::ReadMostlySharedPtrCore<RefCount>* impl_{nullptr};
  T* raw_{nullptr};
};

// Releases many owners with one switch of all their counts.
template <typename RefCount>
class ReadMostlyMainPtrDeleter {
 public:
  ~ReadMostlyMainPtrDeleter() noexcept {
    RefCount::useGlobal(refCounts_);
    for (auto& decref : decrefs_) {
      decref();
    }
  }

  template <typename T>
  void add(ReadMostlyMainPtr<T, RefCount> ptr) noexcept {
    if (!ptr.impl_) {
      return;
    }
    refCounts_.push_back(&ptr.impl_->count());
    refCounts_.push_back(&ptr.impl_->weakCount());
    auto* impl = std::exchange(ptr.impl_, nullptr);
    ptr.raw_ = nullptr;
    decrefs_.push_back([impl] { impl->decref(); });
  }

 private:
  std::vector<RefCount*> refCounts_;
  std::vector<Function<void()>> decrefs_;
};

} // namespace zelko
