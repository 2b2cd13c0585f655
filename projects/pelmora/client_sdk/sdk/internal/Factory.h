// Makes objects whose constructors only their factory may reach, with one
// allocation for object and count, as std::make_shared does:
//
//   class Thing { friend class vesk::sdk::internal::Factory; Thing(int); ... };
//   auto thing = vesk::sdk::internal::Factory::make_shared<Thing>(1);
#pragma once

#include <memory>
#include <utility>

namespace vesk::sdk::internal {

class Factory {
 public:
  template <typename T>
  struct Type : T {
    template <typename... Args>
    explicit Type(Args&&... args) : T(std::forward<Args>(args)...) {}
  };

  template <typename T, typename... Args>
  static std::shared_ptr<T> make_shared(Args&&... args) {
    return std::make_shared<Type<T>>(std::forward<Args>(args)...);
  }
};

} // namespace vesk::sdk::internal
