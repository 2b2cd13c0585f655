// One object per type in the whole process, created on first use.
//
// The store is keyed by type information compared by name, so several shared
// objects that each instantiate the same accessor still agree on one object.
// It works during static initialisation and its bookkeeping never touches the
// general heap.
//
//   auto& registry = zelko::detail::createGlobal<Registry, MyTag>();
#pragma once

#include <atomic>
#include <typeinfo>

namespace zelko::detail {

class StaticSingletonManagerWithRtti {
 public:
  // The instance of T for Tag, created (value-initialised) on first call.
  template <typename T, typename Tag>
  static T& create() {
    return *static_cast<T*>(global<T, Tag, false>());
  }
  // Same, ending the process if the constructor throws.
  template <typename T, typename Tag>
  static T& create_noexcept() noexcept {
    return *static_cast<T*>(global<T, Tag, true>());
  }
  // The instance if it already exists, else null; never creates.
  template <typename T, typename Tag>
  static T* get_existing() {
    auto& a = arg<T, Tag>();
    void* p = a.cachedInstance.load(std::memory_order_acquire);
    return static_cast<T*>(p ? p : get_existing_(a));
  }

  // Receives each instance when it is created, for debuggers.
  template <typename T, typename Tag>
  static inline void* debug = nullptr;

  struct Arg {
    std::atomic<void*> cachedInstance;
    std::type_info const* typeKey;
    void* (*creator)();
    void** debugSlot;
  };

  template <bool Noexcept>
  static void* create_(Arg& arg) noexcept(Noexcept);
  static void* get_existing_(Arg& arg);

  template <typename T, typename Tag>
  static Arg& arg() noexcept {
    // Constant-initialised: usable from any static initialiser.
    static constinit Arg a{
        {nullptr},
        &typeid(Src<T, Tag>),
        &makeInstance<T>,
        &debug<T, Tag>};
    return a;
  }

 private:
  template <typename T, typename Tag>
  struct Src {};

  template <typename T>
  static void* makeInstance() {
    return new T();
  }

  template <typename T, typename Tag, bool Noexcept>
  static void* global() noexcept(Noexcept) {
    auto& a = arg<T, Tag>();
    void* p = a.cachedInstance.load(std::memory_order_acquire);
    return p ? p : create_<Noexcept>(a);
  }
};

extern template void* StaticSingletonManagerWithRtti::create_<false>(Arg&);
extern template void* StaticSingletonManagerWithRtti::create_<true>(Arg&) noexcept;

using StaticSingletonManager = StaticSingletonManagerWithRtti;

template <typename T, typename Tag = void>
T& createGlobal() {
  return StaticSingletonManager::create<T, Tag>();
}

} // namespace zelko::detail
