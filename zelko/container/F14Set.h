// Hash sets over the F14 table (see F14Map.h for the storage kinds).
//
//   zelko::F14FastSet<int> s{1, 2};
//   s.insert(3);
#pragma once

#include <zelko/container/detail/F14Table.h>

namespace zelko {

namespace f14::detail {

template <typename K, typename H, typename E, typename A, Storage S>
class F14BasicSet : public F14Table<K, void, H, E, A, S> {
  using Table = F14Table<K, void, H, E, A, S>;

  template <typename Q>
  static constexpr bool kHeterogeneous = Table::kTransparent && !std::is_same_v<std::decay_t<Q>, K>;

 public:
  using typename Table::iterator;
  using typename Table::const_iterator;
  using typename Table::value_type;

  using Table::Table;
  F14BasicSet() = default;
  F14BasicSet(std::initializer_list<K> init) {
    this->reserve(init.size());
    for (auto const& v : init) {
      this->tryEmplace(v);
    }
  }

  iterator find(K const& key) const { return Table::find(key); }
  template <typename Q>
    requires kHeterogeneous<Q>
  iterator find(Q const& key) const {
    return Table::find(key);
  }
  template <typename Q>
  bool contains(Q const& key) const {
    return find(key) != this->end();
  }
  template <typename Q>
  std::size_t count(Q const& key) const {
    return contains(key) ? 1 : 0;
  }

  std::pair<iterator, bool> insert(K const& key) { return this->tryEmplace(key); }
  std::pair<iterator, bool> insert(K&& key) { return this->tryEmplace(std::move(key)); }
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return this->emplaceValue(std::forward<Args>(args)...);
  }

  std::size_t erase(K const& key) { return this->eraseKey(key); }
  void erase(iterator pos) { Table::erase(pos); }
};

} // namespace f14::detail

template <typename K, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>, typename A = std::allocator<K>>
using F14ValueSet = f14::detail::F14BasicSet<K, H, E, A, f14::detail::Storage::Value>;
template <typename K, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>, typename A = std::allocator<K>>
using F14NodeSet = f14::detail::F14BasicSet<K, H, E, A, f14::detail::Storage::Node>;
template <typename K, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>, typename A = std::allocator<K>>
using F14VectorSet = f14::detail::F14BasicSet<K, H, E, A, f14::detail::Storage::Vector>;
template <typename K, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>, typename A = std::allocator<K>>
using F14FastSet = f14::detail::F14BasicSet<
    K, H, E, A, (sizeof(K) < 24 ? f14::detail::Storage::Value : f14::detail::Storage::Vector)>;

} // namespace zelko
