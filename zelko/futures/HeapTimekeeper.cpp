#include <zelko/futures/HeapTimekeeper.h>

#include <glog/logging.h>

#include <limits>
#include <vector>

#include <zelko/ThreadName.h>
#include <zelko/synchronization/DistributedMutex.h>
#include <zelko/synchronization/SaturatingSemaphore.h>

namespace zelko {

namespace {
using Clock = std::chrono::steady_clock;
using Semaphore = SaturatingSemaphore<true>;
} // namespace

class HeapTimekeeper::Timeout {
 public:
  struct DecRef {
    void operator()(Timeout* t) const noexcept { t->decRef(); }
  };
  using Ref = std::unique_ptr<Timeout, DecRef>;

  static std::pair<Ref, SemiFuture<Unit>> create(std::shared_ptr<State> state, Clock::time_point deadline);

  bool tryFulfill(Try<Unit>&& t) {
    if (fulfilled_.exchange(true, std::memory_order_acq_rel)) {
      return false;
    }
    auto promise = std::move(promise_);
    promise.setTry(std::move(t));
    return true;
  }

  void decRef() noexcept {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete this;
    }
  }

  static void interruptHandler(Ref self, const std::shared_ptr<State>& state, exception_wrapper ew);

  // Heap links, used by the worker thread only.
  static Timeout* notInHeap() { return reinterpret_cast<Timeout*>(uintptr_t(1)); }
  Timeout* parent = notInHeap();
  Timeout* left = nullptr;
  Timeout* right = nullptr;
  Clock::time_point deadline;

 private:
  explicit Timeout(Clock::time_point d, Promise<Unit>&& p) : deadline(d), promise_(std::move(p)) {}

  std::atomic<uint8_t> refCount_{2};  // the heap's and the interrupt handler's
  std::atomic<bool> fulfilled_{false};
  Promise<Unit> promise_;
};

class HeapTimekeeper::State {
 public:
  struct Op {
    enum class Type : uint32_t { kInsert = 0, kCancel = 1 };
    Type type;
    Timeout::Ref timeout;
  };

  State() {
    clearAndAdjustCapacity(queue_);
  }
  ~State() {
    CHECK_EQ(queue_.size(), 0u);
    CHECK(heap_ == nullptr) << "heap_.empty() ";
  }

  void enqueue(Op::Type type, Timeout::Ref&& timeout) {
    Op op{type, std::move(timeout)};
    Semaphore* toPost = nullptr;
    bool queued = mutex_.lock_combine([&] {
      if (stop_) {
        CHECK(type == Op::Type::kCancel) << "after() called on a destroying HeapTimekeeper";
        return false;
      }
      auto deadline = op.timeout->deadline;
      queue_.push_back(std::move(op));
      if (wakeUp_ && (queue_.size() == 256 || (type == Op::Type::kInsert && deadline < nextWakeUp_))) {
        toPost = std::exchange(wakeUp_, nullptr);
      }
      return true;
    });
    if (toPost) {
      toPost->post();
    }
    (void)queued;  // an op not queued releases its reference with `op`
  }

  void shutdown() {
    Semaphore* toPost = mutex_.lock_combine([&] {
      stop_ = true;
      return std::exchange(wakeUp_, nullptr);
    });
    if (toPost) {
      toPost->post();
    }
  }

  void worker() {
    setThreadName("FutureTimekeepr");
    std::vector<Op> local;
    while (true) {
      clearAndAdjustCapacity(local);
      Semaphore wake;
      Clock::time_point until;
      bool published = false;
      bool leave = mutex_.lock_combine([&] {
        if (!queue_.empty()) {
          std::swap(queue_, local);
          return false;
        }
        if (stop_) {
          return true;
        }
        wake.reset();
        wakeUp_ = &wake;
        nextWakeUp_ = heap_ ? heap_->deadline : Clock::time_point::max();
        until = nextWakeUp_;
        published = true;
        return false;
      });
      if (leave) {
        break;
      }
      if (published) {
        auto spin = until - Clock::now() <= std::chrono::microseconds(2) ? std::chrono::microseconds(2)
                                                                         : std::chrono::microseconds(0);
        if (!wake.try_wait_until(until, WaitOptions().spin_max(spin))) {
          bool retracted = mutex_.lock_combine([&] { return std::exchange(wakeUp_, nullptr) != nullptr; });
          if (!retracted) {
            // A poster took the semaphore and is about to post it.
            wake.wait(WaitOptions().spin_max(std::chrono::microseconds(2)));
          }
        }
      }
      for (auto& op : local) {
        if (op.type == Op::Type::kInsert) {
          insert(op.timeout.release());
        } else if (op.timeout->parent != Timeout::notInHeap()) {
          remove(op.timeout.get());
          op.timeout->decRef();  // the heap's reference
        }
      }
      while (heap_ && Clock::now() >= heap_->deadline) {
        Timeout* t = heap_;
        remove(t);
        t->tryFulfill(Try<Unit>(unit));
        t->decRef();
      }
    }
    while (heap_) {
      Timeout* t = heap_;
      remove(t);
      t->tryFulfill(Try<Unit>(exception_wrapper(FutureNoTimekeeper())));
      t->decRef();
    }
    clearAndAdjustCapacity(local);
  }

 private:
  static void clearAndAdjustCapacity(std::vector<Op>& v) {
    v.clear();
    if (v.capacity() > 1024) {
      std::vector<Op>().swap(v);
    }
    if (v.capacity() < 512) {
      v.reserve(512);
    }
  }

  // Skew heap: merges a (first) and b (second) into *slot owned by parent.
  static void merge(Timeout** slot, Timeout* parent, Timeout* a, Timeout* b) {
    while (true) {
      Timeout* winner = a->deadline < b->deadline ? a : b;
      Timeout* loser = winner == a ? b : a;
      *slot = winner;
      winner->parent = parent;
      Timeout* r = winner->right;
      winner->right = winner->left;
      winner->left = nullptr;
      slot = &winner->left;
      parent = winner;
      if (!r) {
        *slot = loser;
        loser->parent = winner;
        return;
      }
      a = r;
      b = loser;
    }
  }

  void insert(Timeout* t) {
    t->left = t->right = nullptr;
    if (!heap_) {
      heap_ = t;
      t->parent = nullptr;
      return;
    }
    merge(&heap_, nullptr, heap_, t);
  }

  void remove(Timeout* t) {
    Timeout* parent = t->parent;
    Timeout** slot = parent == nullptr ? &heap_ : (parent->left == t ? &parent->left : &parent->right);
    if (t->left && t->right) {
      merge(slot, parent, t->right, t->left);
    } else if (Timeout* child = t->left ? t->left : t->right) {
      *slot = child;
      child->parent = parent;
    } else {
      *slot = nullptr;
    }
    t->left = t->right = nullptr;
    t->parent = Timeout::notInHeap();
  }

  DistributedMutex mutex_;
  bool stop_{false};                           // guarded by mutex_
  std::vector<Op> queue_;                      // guarded by mutex_
  Clock::time_point nextWakeUp_{Clock::time_point::max()};  // guarded by mutex_
  Semaphore* wakeUp_{nullptr};                 // guarded by mutex_
  Timeout* heap_{nullptr};                     // worker thread only
};

std::pair<HeapTimekeeper::Timeout::Ref, SemiFuture<Unit>> HeapTimekeeper::Timeout::create(
    std::shared_ptr<State> state, Clock::time_point deadline) {
  auto [promise, future] = makePromiseContract<Unit>();
  auto* raw = new Timeout(deadline, std::move(promise));
  Ref handlerRef(raw);
  raw->promise_.setInterruptHandler(
      [ref = std::make_shared<Ref>(std::move(handlerRef)), state = std::move(state)](const exception_wrapper& ew) {
        interruptHandler(std::move(*ref), state, ew);
      });
  return {Ref(raw), std::move(future)};
}

void HeapTimekeeper::Timeout::interruptHandler(Ref self, const std::shared_ptr<State>& state, exception_wrapper ew) {
  if (self && self->tryFulfill(Try<Unit>(std::move(ew)))) {
    state->enqueue(State::Op::Type::kCancel, std::move(self));
  }
}

HeapTimekeeper::HeapTimekeeper() : state_(std::make_shared<State>()) {
  thread_ = std::thread([this] { worker(); });
}

HeapTimekeeper::~HeapTimekeeper() {
  state_->shutdown();
  thread_.join();
}

void HeapTimekeeper::worker() const { state_->worker(); }

SemiFuture<Unit> HeapTimekeeper::after(HighResDuration dur) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(dur);
  auto [ref, future] = Timeout::create(state_, deadline);
  state_->enqueue(State::Op::Type::kInsert, std::move(ref));
  return std::move(future);
}

} // namespace zelko
