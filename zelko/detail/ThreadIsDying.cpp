#include <zelko/detail/ThreadIsDying.h>

#include <pthread.h>

#include <system_error>

#include <zelko/detail/StaticSingletonManager.h>

namespace zelko::detail {

namespace {

struct thread_is_dying_global {
  pthread_key_t key;
  thread_is_dying_global() {
    int r = pthread_key_create(&key, nullptr);
    if (r != 0) {
      throw std::system_error(r, std::generic_category(), "pthread_key_create failed");
    }
  }
};

thread_is_dying_global& dyingKey() {
  return StaticSingletonManager::create<thread_is_dying_global, void>();
}

} // namespace

bool thread_is_dying() {
  return pthread_getspecific(dyingKey().key) != nullptr;
}

void thread_is_dying_mark() {
  auto& g = dyingKey();
  if (pthread_getspecific(g.key) == nullptr) {
    pthread_setspecific(g.key, &g);
  }
}

} // namespace zelko::detail
