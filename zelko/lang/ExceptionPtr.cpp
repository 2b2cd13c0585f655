#include <zelko/lang/ExceptionPtr.h>

#include <cxxabi.h>

#include <cstring>

#include <zelko/detail/ExceptionHelpers.h>

namespace zelko {

namespace {

// Exception classes of the GNU run time ("GNUCC++\0" and "GNUCC++\1").
constexpr std::uint64_t kPrimaryClass = 0x474E5543432B2B00;
constexpr std::uint64_t kDependentClass = 0x474E5543432B2B01;

// Offsets inside the run time's header, which ends where the object begins:
// the header holds the type pointer first; its unwind header (32 bytes,
// exception class first) closes it; the count precedes the whole header.
constexpr std::size_t kHeaderSize = 112;
constexpr std::size_t kUnwindHeaderSize = 32;
constexpr std::ptrdiff_t kRefCountOffset = -128;

std::exception_ptr adopt(void* object) noexcept {
  std::exception_ptr ptr;
  __builtin_memcpy(static_cast<void*>(&ptr), &object, sizeof(object));
  return ptr;
}

int* refCountOf(void* object) noexcept {
  return reinterpret_cast<int*>(static_cast<char*>(object) + kRefCountOffset);
}

} // namespace

std::exception_ptr current_exception() noexcept {
  struct Globals {
    char* caughtExceptions;
    unsigned int uncaughtExceptions;
  };
  auto* globals = static_cast<Globals*>(detail::cxa_get_globals());
  char* header = globals->caughtExceptions;
  if (header == nullptr) {
    return std::exception_ptr();
  }
  std::uint64_t cls;
  std::memcpy(&cls, header + kHeaderSize - kUnwindHeaderSize, sizeof(cls));
  void* object;
  if (cls == kPrimaryClass) {
    object = header + kHeaderSize;
  } else if (cls == kDependentClass) {
    // A dependent header holds its primary object's address first.
    std::memcpy(&object, header, sizeof(object));
  } else {
    return std::exception_ptr();
  }
  __atomic_add_fetch(refCountOf(object), 1, __ATOMIC_ACQ_REL);
  return adopt(object);
}

long exception_ptr_use_count(std::exception_ptr const& ptr) noexcept {
  return static_cast<long>(detail::exception_ptr_use_count_(ptr));
}

bool exception_ptr_unique(std::exception_ptr const& ptr) noexcept {
  return detail::exception_ptr_use_count_(ptr) == 1;
}

namespace detail {

std::exception_ptr make_exception_ptr_with_(
    make_exception_ptr_with_arg_ const& arg, void* func) noexcept {
  void* object = abi::__cxa_allocate_exception(arg.size);
  abi::__cxa_init_primary_exception(
      object, const_cast<std::type_info*>(arg.type), arg.dtor_);
  *refCountOf(object) = 1;
  try {
    arg.make(object, func);
  } catch (...) {
    abi::__cxa_free_exception(object);
    return current_exception();
  }
  return adopt(object);
}

} // namespace detail

namespace {

constexpr std::size_t kStateHeader = sizeof(exception_shared_string::state);
static_assert(kStateHeader == 16);

std::size_t stateBytes(std::size_t size) {
  return (size & ~std::size_t(7)) + 24;
}

} // namespace

exception_shared_string::state* exception_shared_string::allocate(std::size_t size) {
  void* mem = ::operator new(stateBytes(size));
  auto* st = ::new (mem) state{{0}, size};
  return st;
}

exception_shared_string::exception_shared_string(const char* text, std::size_t size) {
  state* st = allocate(size);
  std::memcpy(const_cast<char*>(from_state(st)), text, size + 1);
  tagged_what_ = reinterpret_cast<tagged_what_t>(from_state(st)) | kTag;
}

exception_shared_string::exception_shared_string(
    std::size_t size, void (*fill)(void*, char*, std::size_t), void* ctx) {
  state* st = allocate(size);
  char* buf = const_cast<char*>(from_state(st));
  try {
    fill(ctx, buf, size);
  } catch (...) {
    ::operator delete(st, stateBytes(size));
    throw;
  }
  buf[size] = '\0';
  tagged_what_ = reinterpret_cast<tagged_what_t>(buf) | kTag;
}

exception_shared_string::exception_shared_string(exception_shared_string const& that) noexcept
    : tagged_what_(that.tagged_what_) {
  addref();
}

exception_shared_string::exception_shared_string(exception_shared_string&& that) noexcept
    : tagged_what_(that.tagged_what_) {
  that.tagged_what_ = reinterpret_cast<tagged_what_t>("");
}

exception_shared_string& exception_shared_string::operator=(
    exception_shared_string const& that) noexcept {
  if (this != &that) {
    ruin_state();
    tagged_what_ = that.tagged_what_;
    addref();
  }
  return *this;
}

exception_shared_string& exception_shared_string::operator=(
    exception_shared_string&& that) noexcept {
  if (this != &that) {
    ruin_state();
    tagged_what_ = that.tagged_what_;
    that.tagged_what_ = reinterpret_cast<tagged_what_t>("");
  }
  return *this;
}

exception_shared_string::state const* exception_shared_string::to_state(
    tagged_what_t const& tagged) noexcept {
  if ((tagged & kTag) == 0) {
    return nullptr;
  }
  return reinterpret_cast<state const*>((tagged & ~kTag) - kStateHeader);
}

const char* exception_shared_string::from_state(state const* st) noexcept {
  return st == nullptr ? nullptr : reinterpret_cast<const char*>(st) + kStateHeader;
}

void exception_shared_string::addref() const noexcept {
  if (auto* st = const_cast<state*>(to_state(tagged_what_))) {
    st->refs.fetch_add(1, std::memory_order_relaxed);
  }
}

void exception_shared_string::ruin_state() noexcept {
  auto* st = const_cast<state*>(to_state(tagged_what_));
  if (st == nullptr) {
    return;
  }
  // A count of 0 means this is the sole owner: nobody else can touch it.
  if (st->refs.load(std::memory_order_acquire) == 0 ||
      st->refs.fetch_sub(1, std::memory_order_acq_rel) == 0) {
    std::size_t size = st->size;
    st->~state();
    ::operator delete(st, stateBytes(size));
  }
}

} // namespace zelko
