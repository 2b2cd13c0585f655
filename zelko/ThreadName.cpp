#include <zelko/ThreadName.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace zelko {

namespace {

static_assert(sizeof(std::thread::native_handle_type) == sizeof(pthread_t));

pthread_t handleOf(std::thread::id id) {
  // std::thread::id holds the pthread_t on this platform.
  static_assert(sizeof(id) == sizeof(pthread_t));
  pthread_t h;
  std::memcpy(&h, &id, sizeof(h));
  return h;
}

bool setName(pthread_t handle, StringPiece nameIn) {
  std::string_view name = logging_detail::sv(nameIn);
  char buf[16] = {};
  std::memcpy(buf, name.data(), std::min<size_t>(name.size(), 15));
  return pthread_setname_np(handle, buf) == 0;
}

std::optional<std::string> getName(pthread_t handle) {
  char buf[16] = {};
  if (pthread_getname_np(handle, buf, sizeof(buf)) != 0) {
    return std::nullopt;
  }
  buf[15] = '\0';
  return std::string(buf);
}

} // namespace

bool canSetCurrentThreadName() {
  return true;
}
bool canSetOtherThreadName() {
  return true;
}

std::optional<std::string> getThreadName(std::thread::id id) {
  if (id == std::thread::id()) {
    return std::nullopt;
  }
  return getName(handleOf(id));
}

std::optional<std::string> getCurrentThreadName() {
  return getName(pthread_self());
}

bool setThreadName(std::thread::id id, StringPiece name) {
  if (id == std::thread::id()) {
    return false;
  }
  return setName(handleOf(id), name);
}

bool setThreadName(uint64_t pthreadHandle, StringPiece name) {
  return setName(static_cast<pthread_t>(pthreadHandle), name);
}

bool setThreadName(StringPiece name) {
  return setName(pthread_self(), name);
}

} // namespace zelko
