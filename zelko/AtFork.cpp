#include <zelko/AtFork.h>

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <pthread.h>

#include <zelko/Indestructible.h>
#include <zelko/ScopeGuard.h>
#include <zelko/lang/Exception.h>

namespace zelko {

AtForkList::Task::Task(
    void const* h, Function<bool()> pre, Function<void()> par, Function<void()> chi)
    : handle(h), prepare(std::move(pre)), parent(std::move(par)), child(std::move(chi)) {}

AtForkList::Task::~Task() {
  // Callables go in the order child, parent, prepare.
  child = nullptr;
  parent = nullptr;
  prepare = nullptr;
}

void AtForkList::append(
    void const* handle, Function<bool()> prepare, Function<void()> parent, Function<void()> child) {
  std::lock_guard<std::mutex> lg(mutex_);
  if (handle && handles_.count(handle)) {
    throw_exception<std::invalid_argument>("at-fork: append: duplicate");
  }
  tasks_.emplace_back(handle, std::move(prepare), std::move(parent), std::move(child));
  if (handle) {
    handles_[handle] = std::prev(tasks_.end());
  }
}

void AtForkList::remove(void const* handle) {
  if (!handle) {
    return;
  }
  std::lock_guard<std::mutex> lg(mutex_);
  auto const it = handles_.find(handle);
  if (it == handles_.end()) {
    throw_exception<std::out_of_range>("at-fork: remove: missing");
  }
  auto const task = it->second;
  handles_.erase(it);
  tasks_.erase(task);
}

bool AtForkList::contains(void const* handle) {
  if (!handle) {
    return false;
  }
  std::lock_guard<std::mutex> lg(mutex_);
  return handles_.count(handle) != 0;
}

void AtForkList::prepare() noexcept {
  mutex_.lock();
  for (;;) {
    bool restart = false;
    for (auto task = tasks_.rbegin(); task != tasks_.rend(); ++task) {
      if (!task->prepare || task->prepare()) {
        continue;
      }
      for (auto undo = tasks_.rbegin(); undo != task; ++undo) {
        if (undo->parent) {
          undo->parent();
        }
      }
      restart = true;
      break;
    }
    if (!restart) {
      return;
    }
  }
}

void AtForkList::parent() noexcept {
  for (auto& task : tasks_) {
    if (task.parent) {
      task.parent();
    }
  }
  mutex_.unlock();
}

void AtForkList::child() noexcept {
  for (auto& task : tasks_) {
    if (task.child) {
      task.child();
    }
  }
  mutex_.unlock();
}

AtForkList& AtForkList::instance() {
  static Indestructible<AtForkList> list;
  return *list;
}

namespace {

thread_local bool inInstrumentedFork = false;

AtForkList& instance() {
  return AtForkList::instance();
}

void osPrepare() {
  if (!inInstrumentedFork) {
    instance().prepare();
  }
}
void osParent() {
  if (!inInstrumentedFork) {
    instance().parent();
  }
}
void osChild() {
  if (!inInstrumentedFork) {
    instance().child();
  }
}

// Registered during program load so the OS hooks exist before main.
struct AtForkInitializer {
  AtForkInitializer() { AtFork::init(); }
} gAtForkInitializer;

} // namespace

void AtFork::init() {
  static bool const registered = [] {
    instance();
    int const ret = pthread_atfork(osPrepare, osParent, osChild);
    if (ret != 0) {
      throw_exception<std::system_error>(ret, std::generic_category(), "pthread_atfork failed");
    }
    return true;
  }();
  (void)registered;
}

void AtFork::registerHandler(
    void const* handle,
    Function<bool()> prepare,
    Function<void()> parent,
    Function<void()> child) {
  init();
  instance().append(handle, std::move(prepare), std::move(parent), std::move(child));
}

void AtFork::unregisterHandler(void const* handle) {
  instance().remove(handle);
}

pid_t AtFork::forkInstrumented(Function<pid_t()> forkFn) {
  if (inInstrumentedFork) {
    return forkFn();
  }
  auto& list = instance();
  list.prepare();
  pid_t pid;
  {
    bool const prev = inInstrumentedFork;
    inInstrumentedFork = true;
    // If the fork function throws, the parents run and the lock is released
    // before the exception leaves, so the list never stays locked.
    auto restore = makeDismissibleGuard([&] {
      inInstrumentedFork = prev;
      list.parent();
    });
    pid = forkFn();
    restore.dismiss();
    inInstrumentedFork = prev;
  }
  if (pid != 0) {
    list.parent();
  } else {
    list.child();
  }
  return pid;
}

} // namespace zelko
