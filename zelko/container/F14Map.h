// Hash maps over the F14 table.
//
//   F14ValueMap  items in the chunk slots (small items, best locality)
//   F14NodeMap   each item in its own allocation (stable addresses)
//   F14VectorMap items in one contiguous array, slots hold 32-bit indexes
//   F14FastMap   value storage for items under 24 bytes, vector storage from 24
//                (erase from vector storage rehashes the moved last item)
//
//   zelko::F14FastMap<std::uint64_t, int> m;
//   m[7] = 1;
//   if (auto it = m.find(7); it != m.end()) { use(it->second); }
#pragma once

#include <stdexcept>

#include <zelko/container/detail/F14Table.h>

namespace zelko {

namespace f14::detail {

template <typename K, typename M, typename H, typename E, typename A, Storage S>
class F14BasicMap : public F14Table<K, M, H, E, A, S> {
  using Table = F14Table<K, M, H, E, A, S>;

  template <typename Q>
  static constexpr bool kHeterogeneous = Table::kTransparent && !std::is_same_v<std::decay_t<Q>, K>;

 public:
  using typename Table::iterator;
  using typename Table::const_iterator;
  using typename Table::value_type;
  using mapped_type = M;

  using Table::Table;
  F14BasicMap() = default;
  F14BasicMap(std::initializer_list<value_type> init) {
    this->reserve(init.size());
    for (auto const& v : init) {
      this->emplaceValue(v);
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

  M& at(K const& key) {
    auto it = find(key);
    if (it == this->end()) {
      throw std::out_of_range("F14 map at(): key not found");
    }
    return it->second;
  }
  M const& at(K const& key) const { return const_cast<F14BasicMap*>(this)->at(key); }

  M& operator[](K const& key) { return this->tryEmplace(key).first->second; }
  M& operator[](K&& key) { return this->tryEmplace(std::move(key)).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(K const& key, Args&&... args) {
    return this->tryEmplace(key, std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    return this->tryEmplace(std::move(key), std::forward<Args>(args)...);
  }
  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return this->emplaceValue(std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type const& v) { return this->tryEmplace(v.first, v.second); }
  template <typename P>
  std::pair<iterator, bool> insert(P&& p) {
    return this->emplaceValue(std::forward<P>(p));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(K const& key, V&& v) {
    auto r = this->tryEmplace(key, std::forward<V>(v));
    if (!r.second) {
      r.first->second = std::forward<V>(v);
    }
    return r;
  }

  std::size_t erase(K const& key) { return this->eraseKey(key); }
  template <typename Q>
    requires kHeterogeneous<Q>
  std::size_t erase(Q const& key) {
    return this->eraseKey(key);
  }
  void erase(iterator pos) { Table::erase(pos); }
};

} // namespace f14::detail

template <typename K, typename M, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>,
          typename A = std::allocator<std::pair<const K, M>>>
using F14ValueMap = f14::detail::F14BasicMap<K, M, H, E, A, f14::detail::Storage::Value>;

template <typename K, typename M, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>,
          typename A = std::allocator<std::pair<const K, M>>>
using F14NodeMap = f14::detail::F14BasicMap<K, M, H, E, A, f14::detail::Storage::Node>;

template <typename K, typename M, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>,
          typename A = std::allocator<std::pair<const K, M>>>
using F14VectorMap = f14::detail::F14BasicMap<K, M, H, E, A, f14::detail::Storage::Vector>;

template <typename K, typename M, typename H = f14::DefaultHasher<K>, typename E = f14::DefaultKeyEqual<K>,
          typename A = std::allocator<std::pair<const K, M>>>
using F14FastMap = f14::detail::F14BasicMap<
    K, M, H, E, A,
    (sizeof(std::pair<const K, M>) < 24 ? f14::detail::Storage::Value : f14::detail::Storage::Vector)>;

} // namespace zelko
