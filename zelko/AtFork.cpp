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

namespace {

thread_local bool inInstrumentedFork = false;

struct AtForkList {
  struct Task {
    void const* handle;
    Function<bool()> prepare;
    Function<void()> parent;
    Function<void()> child;

    Task(void const* h, Function<bool()> pre, Function<void()> par, Function<void()> chi)
        : handle(h), prepare(std::move(pre)), parent(std::move(par)), child(std::move(chi)) {}
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;

    // Callables go in the order child, parent, prepare.
    ~Task() {
      child = nullptr;
      parent = nullptr;
      prepare = nullptr;
    }
  };

  // The mutex guards tasks and handles, and is held across a fork.
  std::mutex mutex;
  std::list<Task> tasks;
  std::map<void const*, std::list<Task>::iterator> handles;

  void append(
      void const* handle, Function<bool()> pre, Function<void()> par, Function<void()> chi) {
    std::lock_guard<std::mutex> lg(mutex);
    if (handle && handles.count(handle)) {
      throw_exception<std::invalid_argument>("at-fork: append: duplicate");
    }
    tasks.emplace_back(handle, std::move(pre), std::move(par), std::move(chi));
    if (handle) {
      handles[handle] = std::prev(tasks.end());
    }
  }

  void remove(void const* handle) {
    if (!handle) {
      return;
    }
    std::lock_guard<std::mutex> lg(mutex);
    auto const it = handles.find(handle);
    if (it == handles.end()) {
      throw_exception<std::out_of_range>("at-fork: remove: missing");
    }
    auto const task = it->second;
    handles.erase(it);
    tasks.erase(task);
  }

  bool contains(void const* handle) {
    if (!handle) {
      return false;
    }
    std::lock_guard<std::mutex> lg(mutex);
    return handles.count(handle) != 0;
  }

  // Leaves the mutex locked. A prepare returning false undoes the ones
  // already run (their parents, newest first) and starts over.
  void prepare() noexcept {
    mutex.lock();
    for (;;) {
      bool restart = false;
      for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
        if (!task->prepare || task->prepare()) {
          continue;
        }
        for (auto undo = tasks.rbegin(); undo != task; ++undo) {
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

  void runParents() noexcept {
    for (auto& task : tasks) {
      if (task.parent) {
        task.parent();
      }
    }
  }

  void runChildren() noexcept {
    for (auto& task : tasks) {
      if (task.child) {
        task.child();
      }
    }
  }

  void parent() noexcept {
    runParents();
    mutex.unlock();
  }

  void child() noexcept {
    runChildren();
    mutex.unlock();
  }
};

AtForkList& instance() {
  static Indestructible<AtForkList> list;
  return *list;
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
