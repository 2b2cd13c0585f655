#include <zelko/logging/detail/ForkHandlers.h>

#include <pthread.h>

#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace zelko::logging_detail {

namespace {

struct Entry {
  const void* key;
  Function<bool()> prepare;
  Function<void()> parent;
  Function<void()> child;
};

class ForkList {
 public:
  static ForkList& instance() {
    // Leaked on purpose: fork may happen during static destruction.
    static ForkList* list = new ForkList();
    return *list;
  }

  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key == entry.key) {
        throw std::out_of_range("at-fork: append: duplicate");
      }
    }
    entries_.push_back(std::move(entry));
  }

  void remove(const void* key) {
    if (key == nullptr) {
      return;
    }
    std::list<Entry> removed;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == key) {
        removed.splice(removed.end(), entries_, it);
        return;
      }
    }
    throw std::out_of_range("at-fork: remove: missing");
  }

 private:
  ForkList() {
    int rc = pthread_atfork(&prepareAll, &parentAll, &childAll);
    if (rc != 0) {
      throw std::system_error(rc, std::generic_category(), "pthread_atfork failed");
    }
  }

  static void prepareAll() {
    auto& self = instance();
    self.mutex_.lock();
    for (;;) {
      bool restart = false;
      for (auto it = self.entries_.rbegin(); it != self.entries_.rend(); ++it) {
        if (!it->prepare()) {
          // Undo the ones already prepared, then try the whole pass again.
          for (auto done = self.entries_.rbegin(); done != it; ++done) {
            done->parent();
          }
          restart = true;
          break;
        }
      }
      if (!restart) {
        return;
      }
    }
  }
  static void parentAll() {
    auto& self = instance();
    for (auto& e : self.entries_) {
      e.parent();
    }
    self.mutex_.unlock();
  }
  static void childAll() {
    auto& self = instance();
    for (auto& e : self.entries_) {
      e.child();
    }
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
};

} // namespace

void registerForkHandler(
    const void* key,
    Function<bool()> prepare,
    Function<void()> parent,
    Function<void()> child) {
  ForkList::instance().add(Entry{key, std::move(prepare), std::move(parent), std::move(child)});
}

void unregisterForkHandler(const void* key) {
  ForkList::instance().remove(key);
}

} // namespace zelko::logging_detail
