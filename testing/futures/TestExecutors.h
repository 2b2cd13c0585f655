// Executors for tests of asynchronous code: a queue drained by hand and one
// worker thread. Both count keep-alives the way a pool does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <zelko/Executor.h>

namespace zelko::testing {

// Tasks wait until the test drains (or drops) them.
class QueueExecutor : public Executor {
 public:
  void add(Func f) override {
    if (throwOnAdd) {
      throw std::runtime_error("add refused");
    }
    std::lock_guard g(m_);
    q_.push_back(std::move(f));
  }
  size_t drain() {
    size_t n = 0;
    while (true) {
      Func f;
      {
        std::lock_guard g(m_);
        if (q_.empty()) {
          return n;
        }
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
      ++n;
    }
  }
  size_t dropAll() {
    std::deque<Func> dropped;
    {
      std::lock_guard g(m_);
      dropped.swap(q_);
    }
    return dropped.size();
  }
  size_t size() {
    std::lock_guard g(m_);
    return q_.size();
  }
  std::atomic<int> keepAlives{0};
  std::atomic<bool> throwOnAdd{false};

 protected:
  bool keepAliveAcquire() noexcept override {
    keepAlives.fetch_add(1);
    return true;
  }
  void keepAliveRelease() noexcept override { keepAlives.fetch_sub(1); }

 private:
  std::mutex m_;
  std::deque<Func> q_;  // guarded by m_
};

// One worker thread runs tasks in order; the destructor runs what is queued.
class ThreadExecutor : public Executor {
 public:
  ThreadExecutor() : thread_([this] { run(); }) {}
  ~ThreadExecutor() override {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void add(Func f) override {
    {
      std::lock_guard g(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  std::thread::id threadId() const { return thread_.get_id(); }
  std::atomic<int> tasksRun{0};

 private:
  void run() {
    while (true) {
      Func f;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) {
          return;
        }
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
      tasksRun.fetch_add(1);
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Func> q_;  // guarded by m_
  bool stop_ = false;   // guarded by m_
  std::thread thread_;
};

} // namespace zelko::testing
