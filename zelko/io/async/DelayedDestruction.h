// Objects that call out to user callbacks may be asked to go away from
// inside one of those callbacks. They are never deleted directly but through
// destroy(); code that still needs the object holds a DestructorGuard, and
// the deletion happens when the last guard is released.
//   zelko::DelayedDestruction::DestructorGuard dg(this);
//   callback_->done();     // may call destroy() on us
//   useMembersSafely();    // deleted when dg goes
// Not thread-safe: guards and destroy() run on the owning loop's thread.
#pragma once

#include <cstdint>
#include <memory>

namespace zelko {

class DelayedDestructionBase {
 public:
  DelayedDestructionBase(const DelayedDestructionBase&) = delete;
  DelayedDestructionBase& operator=(const DelayedDestructionBase&) = delete;
  virtual ~DelayedDestructionBase() = default;

  class DestructorGuard {
   public:
    explicit DestructorGuard(DelayedDestructionBase* dd) : dd_(dd) {
      if (dd_) {
        ++dd_->guardCount_;
      }
    }
    DestructorGuard(const DestructorGuard& other) : DestructorGuard(other.dd_) {}
    DestructorGuard(DestructorGuard&& other) noexcept : dd_(other.dd_) { other.dd_ = nullptr; }
    DestructorGuard& operator=(DestructorGuard other) noexcept {
      std::swap(dd_, other.dd_);
      return *this;
    }
    ~DestructorGuard() {
      if (dd_) {
        if (--dd_->guardCount_ == 0) {
          dd_->onDelayedDestroy(true);
        }
      }
    }
    DelayedDestructionBase* get() const { return dd_; }

   private:
    DelayedDestructionBase* dd_;
  };

  uint32_t getDestructorGuardCount() const { return guardCount_; }

 protected:
  DelayedDestructionBase() = default;
  // Called when destruction may proceed; `delayed` is true when the last
  // guard was just released.
  virtual void onDelayedDestroy(bool delayed) = 0;

 private:
  uint32_t guardCount_{0};
};

class DelayedDestruction : public DelayedDestructionBase {
 public:
  // The deleter for smart pointers of such objects: calls destroy().
  class Destructor {
   public:
    void operator()(DelayedDestruction* dd) const { dd->destroy(); }
  };

  // Deletes now when no guard is held, else when the last guard goes.
  virtual void destroy() {
    if (getDestructorGuardCount() != 0) {
      destroyPending_ = true;
      return;
    }
    onDelayedDestroy(false);
  }

 protected:
  DelayedDestruction() = default;
  ~DelayedDestruction() override = default;

  void onDelayedDestroy(bool delayed) override {
    if (delayed && !destroyPending_) {
      return;
    }
    destroyPending_ = false;
    delete this;
  }

 private:
  bool destroyPending_{false};
};

} // namespace zelko
