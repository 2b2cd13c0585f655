// Start-up check that all instantiations of a template which share their
// leading ("key") arguments also agree on their trailing ("mapped") ones.
//
// A template holds `static inline UniqueInstance unique{...}`; two
// instantiations with equal keys and different mapped arguments stop the
// process at static initialisation with a description of both.
#pragma once

#include <cstdint>
#include <typeinfo>

#include <zelko/detail/StaticSingletonManager.h>

namespace zelko::detail {

class UniqueInstance {
 public:
  template <typename...>
  struct tag_t {};

  template <template <typename...> class Z, typename... Key, typename... Mapped>
  explicit UniqueInstance(
      tag_t<Z<Key..., Mapped...>>, tag_t<Key...>, tag_t<Mapped...>) noexcept {
    static Ptr const ptrs[] = {&typeid(tag_t<Key>)..., &typeid(tag_t<Mapped>)..., nullptr};
    static Arg arg{
        {&typeid(key_t<Z>), ptrs, sizeof...(Key), sizeof...(Mapped)},
        StaticSingletonManagerWithRtti::arg<Value, key_t<Z, Key...>>()};
    enforce(arg);
  }

  UniqueInstance(UniqueInstance const&) = delete;
  UniqueInstance& operator=(UniqueInstance const&) = delete;

  using Ptr = std::type_info const*;

  struct Value {
    Ptr templateType;
    Ptr const* argTypes;
    std::uint32_t keyCount;
    std::uint32_t mappedCount;
  };

  struct Arg {
    Value local;
    StaticSingletonManagerWithRtti::Arg& global;
  };

  template <template <typename...> class Z, typename... Key>
  struct key_t {};

  static void enforce(Arg& arg) noexcept;
};

} // namespace zelko::detail
