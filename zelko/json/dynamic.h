// A dynamically typed value: null, array, boolean, double, 64-bit integer,
// object (a hash map from values to values) or byte string. It is the
// in-memory form of JSON documents (see zelko/json/json.h) and of structured
// configuration.
//
//   zelko::dynamic d = zelko::dynamic::object("name", "x")("sizes", zelko::dynamic::array(1, 2));
//   d["sizes"].push_back(3);
//   int64_t n = d["sizes"][2].asInt();          // 3
//   if (auto* p = d.get_ptr("missing")) { ... } // null: no member
//
// Kind mismatches throw zelko::TypeError; missing members and indexes
// throw std::out_of_range from `at`. Object members never move, so
// references to member values stay valid while other members are inserted.
// The members and array elements of a parsed document are cut from one
// arena, whose memory returns when the last of them is released
// (zelko/json/detail/DocumentArena.h).
// Object iteration follows the hash table: no order is promised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelko/Expected.h>
#include <zelko/Portability.h>
#include <zelko/Range.h>
#include <zelko/container/F14Map.h>

namespace zelko {

struct dynamic;
class json_pointer;
struct JsonPointerResolution;
struct JsonPointerResolutionError;

namespace detail {
struct DynamicHasher {
  using is_transparent = void;
  std::size_t operator()(dynamic const& d) const;
  std::size_t operator()(StringPiece s) const;
};
struct DynamicKeyEqual {
  using is_transparent = void;
  bool operator()(dynamic const& a, dynamic const& b) const;
  bool operator()(dynamic const& a, StringPiece b) const;
  bool operator()(StringPiece a, dynamic const& b) const { return (*this)(b, a); }
};
// Exact conversions between int64 and double; ConversionError with the
// precision-loss code when the value has no exact counterpart.
double int64ToDoubleExact(std::int64_t v);
std::int64_t doubleToInt64Exact(double v);
// The hash of a string value with these bytes.
std::uint64_t dynamicStringHash(char const* data, std::size_t size) noexcept;

// Storage of object members, tables and array elements: from the heap, or
// from the arena of the document being parsed on this thread
// (zelko/json/detail/DocumentArena.h).
// Either way each allocation stays where it is until it is released.
void* allocateObjectStorage(std::size_t bytes, std::size_t align);
void releaseObjectStorage(void* p, std::size_t bytes) noexcept;

template <class T>
struct ObjectAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  ObjectAllocator() noexcept = default;
  template <class U>
  ObjectAllocator(ObjectAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    return static_cast<T*>(allocateObjectStorage(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { releaseObjectStorage(p, n * sizeof(T)); }

  template <class U>
  bool operator==(ObjectAllocator<U> const&) const noexcept {
    return true;
  }
};
} // namespace detail

// Every kind mismatch of a dynamic operation.
struct TypeError : std::runtime_error {
  explicit TypeError(std::string const& expected, int actual);
  TypeError(std::string const& expected, int actual1, int actual2);
};

struct dynamic {
  enum Type : std::uint8_t {
    Null = 0,
    Array = 1,
    Bool = 2,
    Double = 3,
    Int64 = 4,
    Object = 5,
    String = 6,
  };

  // Elements of a parsed array come from the document's arena, like members.
  using Array_t = std::vector<dynamic, detail::ObjectAllocator<dynamic>>;
  using ObjectImpl = F14NodeMap<
      dynamic, dynamic, detail::DynamicHasher, detail::DynamicKeyEqual,
      detail::ObjectAllocator<std::pair<dynamic const, dynamic>>>;
  using const_iterator = Array_t::const_iterator;
  using iterator = Array_t::iterator;
  using const_item_iterator = ObjectImpl::const_iterator;
  using item_iterator = ObjectImpl::iterator;
  using value_type = dynamic;

  template <class T>
  struct TypeInfo;

  // Builds an object member by member: dynamic::object("a", 1)("b", 2).
  struct ObjectMaker;
  static ObjectMaker object();
  static ObjectMaker object(dynamic key, dynamic value);

  // An array of the given values: dynamic::array(1, "two", 3.0).
  template <class... Args>
  static dynamic array(Args&&... args) {
    Array_t v;
    v.reserve(sizeof...(Args));
    (v.emplace_back(std::forward<Args>(args)), ...);
    return dynamic(std::move(v));
  }

  dynamic() noexcept : type_(Null) { u_.nul = nullptr; }
  dynamic(std::nullptr_t) noexcept : dynamic() {}
  dynamic(ObjectMaker (*)());
  dynamic(ObjectMaker&& maker);
  dynamic(ObjectMaker const& maker);
  dynamic(bool b) noexcept : type_(Bool) {
    u_.integer = 0; // scalars move as one whole word
    u_.boolean = b;
  }
  dynamic(double d) noexcept : type_(Double) { u_.doubl = d; }
  dynamic(float f) noexcept : dynamic(static_cast<double>(f)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  dynamic(T i) noexcept : type_(Int64) {
    u_.integer = static_cast<std::int64_t>(i);
  }
  dynamic(char const* s) : type_(String) { new (&u_.string) std::string(s); }
  dynamic(std::string s) : type_(String) { new (&u_.string) std::string(std::move(s)); }
  dynamic(std::string_view s) : type_(String) { new (&u_.string) std::string(s); }
  dynamic(StringPiece s) : type_(String) { new (&u_.string) std::string(s.data(), s.size()); }
  dynamic(Array_t a) : type_(Array) { new (&u_.array) Array_t(std::move(a)); }
  // An array from a vector with the standard allocator: the elements move in.
  dynamic(std::vector<dynamic> v) : type_(Array) {
    new (&u_.array) Array_t(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
  dynamic(ObjectImpl o) : type_(Object) { new (&u_.object) ObjectImpl(std::move(o)); }

  dynamic(dynamic const& o);
  // Scalars move as one word here; containers and strings out of line.
  dynamic(dynamic&& o) noexcept : type_(o.type_) {
    if (ZELKO_LIKELY(!ownsMemory(type_))) {
      u_.integer = o.u_.integer;
    } else {
      moveFrom(std::move(o));
    }
  }
  ~dynamic() noexcept {
    if (ownsMemory(type_)) {
      destroy();
    }
  }

  dynamic& operator=(dynamic const& o);
  dynamic& operator=(dynamic&& o) noexcept;
  dynamic& operator=(std::nullptr_t) noexcept;

  // ---- kinds ----
  Type type() const noexcept { return type_; }
  char const* typeName() const noexcept { return typeName(type_); }
  static char const* typeName(Type t) noexcept;

  bool isNull() const noexcept { return type_ == Null; }
  bool isArray() const noexcept { return type_ == Array; }
  bool isBool() const noexcept { return type_ == Bool; }
  bool isDouble() const noexcept { return type_ == Double; }
  bool isInt() const noexcept { return type_ == Int64; }
  bool isObject() const noexcept { return type_ == Object; }
  bool isString() const noexcept { return type_ == String; }
  bool isNumber() const noexcept { return type_ == Int64 || type_ == Double; }

  // ---- payload access; TypeError with the kind's name on a mismatch ----
  std::string const& getString() const&;
  std::string& getString() &;
  std::string getString() && { return std::move(getString()); }
  double getDouble() const;
  std::int64_t getInt() const;
  bool getBool() const;
  Array_t const& getArray() const;
  Array_t& getArray();
  ObjectImpl const& getObject() const;
  ObjectImpl& getObject();
  StringPiece stringPiece() const { return StringPiece(getString()); }

  // ---- conversions of scalars (TypeError for null, array and object) ----
  template <class T>
  T asImpl() const;
  std::string asString() const;
  double asDouble() const;
  std::int64_t asInt() const;
  bool asBool() const;

  // ---- comparison and hashing ----
  friend bool operator==(dynamic const& a, dynamic const& b);
  friend bool operator<(dynamic const& a, dynamic const& b);
  friend bool operator!=(dynamic const& a, dynamic const& b) { return !(a == b); }
  friend bool operator>(dynamic const& a, dynamic const& b) { return b < a; }
  friend bool operator<=(dynamic const& a, dynamic const& b) { return !(b < a); }
  friend bool operator>=(dynamic const& a, dynamic const& b) { return !(a < b); }
  std::size_t hash() const;

  // ---- arrays ----
  const_iterator begin() const { return getArray().begin(); }
  const_iterator end() const { return getArray().end(); }
  iterator begin() { return getArray().begin(); }
  iterator end() { return getArray().end(); }
  void push_back(dynamic const& v) { getArray().push_back(v); }
  void push_back(dynamic&& v) { getArray().push_back(std::move(v)); }
  void resize(std::size_t n, dynamic const& fill = dynamic()) { getArray().resize(n, fill); }
  // Removes [first, last) of an array; returns the position of the first.
  iterator erase(const_iterator first, const_iterator last);

  // ---- objects ----
  struct ItemsRange {
    ObjectImpl const* obj;
    const_item_iterator begin() const { return obj->begin(); }
    const_item_iterator end() const { return obj->end(); }
  };
  ItemsRange items() const { return ItemsRange{&getObject()}; }
  const_item_iterator find(dynamic const& key) const;
  const_item_iterator find(StringPiece key) const;
  // Inserts or overwrites the member.
  template <class K, class V>
  void insert(K&& key, V&& value);
  // Removes the member; returns how many were removed (0 or 1).
  std::size_t erase(dynamic const& key);
  std::size_t erase(StringPiece key);

  // ---- access ----
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void reserve(std::size_t n);

  dynamic const& at(dynamic const& key) const& { return atImpl(key); }
  dynamic& at(dynamic const& key) & { return const_cast<dynamic&>(atImpl(key)); }
  dynamic at(dynamic const& key) && { return std::move(at(key)); }
  dynamic const& at(StringPiece key) const&;
  dynamic& at(StringPiece key) & { return const_cast<dynamic&>(std::as_const(*this).at(key)); }
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic const& at(K const& key) const& {
    return at(StringPiece(key));
  }
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic& at(K const& key) & {
    return at(StringPiece(key));
  }

  dynamic const& operator[](dynamic const& key) const& { return atImpl(key); }
  dynamic& operator[](dynamic const& key) &;
  dynamic const& operator[](StringPiece key) const& { return at(key); }
  dynamic& operator[](StringPiece key) &;
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic const& operator[](K const& key) const& {
    return at(StringPiece(key));
  }
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic& operator[](K const& key) & {
    return (*this)[StringPiece(key)];
  }

  dynamic getDefault(StringPiece key, dynamic const& v = dynamic()) const&;
  dynamic getDefault(StringPiece key, dynamic&& v) const&;
  dynamic getDefault(StringPiece key, dynamic const& v = dynamic()) &&;
  dynamic getDefault(StringPiece key, dynamic&& v) &&;

  dynamic const* get_ptr(StringPiece key) const&;
  dynamic* get_ptr(StringPiece key) & { return const_cast<dynamic*>(std::as_const(*this).get_ptr(key)); }
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic const* get_ptr(K const& key) const& {
    return get_ptr(StringPiece(key));
  }
  template <class K>
    requires(std::is_convertible_v<K const&, StringPiece> && !std::is_same_v<K, dynamic>)
  dynamic* get_ptr(K const& key) & {
    return get_ptr(StringPiece(key));
  }
  dynamic const* get_ptr(dynamic const& key) const& { return get_ptrImpl(key); }
  dynamic* get_ptr(dynamic const& key) & { return const_cast<dynamic*>(get_ptrImpl(key)); }

  // JSON pointers (zelko/json/json_pointer.h).
  using resolved_json_pointer = Expected<JsonPointerResolution, JsonPointerResolutionError>;
  resolved_json_pointer try_get_ptr(json_pointer const& ptr) const&;
  dynamic const* get_ptr(json_pointer const& ptr) const&;
  dynamic* get_ptr(json_pointer const& ptr) & {
    return const_cast<dynamic*>(std::as_const(*this).get_ptr(ptr));
  }

  // The members that turn `source` into `target`: changed and added members,
  // removed ones as null, nested objects recursively; non-objects give `target`.
  static dynamic merge_diff(dynamic const& source, dynamic const& target);

  // Writes compact JSON that also shows non-string keys and NaN/infinities.
  void print_as_pseudo_json(std::ostream& out) const;

  dynamic const& atImpl(dynamic const& key) const&;
  dynamic const* get_ptrImpl(dynamic const& key) const&;

 private:
  static constexpr bool ownsMemory(Type t) noexcept { return t == Array || t == Object || t == String; }
  void moveFrom(dynamic&& o) noexcept;
  template <class Src>
  void constructFrom(Src&& o);
  void destroy() noexcept;
  template <class T>
  T const& payload() const;
  [[noreturn]] void throwType(char const* expected) const;

  Type type_;
  union Data {
    Data() noexcept {}
    ~Data() noexcept {}
    std::nullptr_t nul;
    bool boolean;
    double doubl;
    std::int64_t integer;
    std::string string;
    Array_t array;
    ObjectImpl object;
  } u_;
};

struct dynamic::ObjectMaker {
  ObjectMaker() : val_(ObjectImpl()) {}
  ObjectMaker(ObjectMaker&&) = default;
  ObjectMaker(ObjectMaker const&) = delete;
  ObjectMaker& operator=(ObjectMaker const&) = delete;
  ObjectMaker& operator=(ObjectMaker&&) = delete;

  ObjectMaker& operator()(dynamic key, dynamic value) & {
    val_.insert(std::move(key), std::move(value));
    return *this;
  }
  ObjectMaker&& operator()(dynamic key, dynamic value) && {
    val_.insert(std::move(key), std::move(value));
    return std::move(*this);
  }

 private:
  friend struct dynamic;
  dynamic val_;
};

inline dynamic::ObjectMaker dynamic::object() {
  return ObjectMaker();
}
inline dynamic::ObjectMaker dynamic::object(dynamic key, dynamic value) {
  return std::move(ObjectMaker()(std::move(key), std::move(value)));
}
inline dynamic::dynamic(ObjectMaker (*)()) : type_(Object) {
  new (&u_.object) ObjectImpl();
}
inline dynamic::dynamic(ObjectMaker&& maker) : dynamic(std::move(maker.val_)) {}
inline dynamic::dynamic(ObjectMaker const& maker) : dynamic(maker.val_) {}

// Payload access is inline: the writer and reader call it for every value.
inline std::string const& dynamic::getString() const& {
  if (ZELKO_UNLIKELY(type_ != String)) {
    throwType("string");
  }
  return u_.string;
}
inline std::string& dynamic::getString() & {
  if (ZELKO_UNLIKELY(type_ != String)) {
    throwType("string");
  }
  return u_.string;
}
inline double dynamic::getDouble() const {
  if (ZELKO_UNLIKELY(type_ != Double)) {
    throwType("double");
  }
  return u_.doubl;
}
inline std::int64_t dynamic::getInt() const {
  if (ZELKO_UNLIKELY(type_ != Int64)) {
    throwType("int64");
  }
  return u_.integer;
}
inline bool dynamic::getBool() const {
  if (ZELKO_UNLIKELY(type_ != Bool)) {
    throwType("boolean");
  }
  return u_.boolean;
}
inline dynamic::Array_t const& dynamic::getArray() const {
  if (ZELKO_UNLIKELY(type_ != Array)) {
    throwType("array");
  }
  return u_.array;
}
inline dynamic::Array_t& dynamic::getArray() {
  if (ZELKO_UNLIKELY(type_ != Array)) {
    throwType("array");
  }
  return u_.array;
}
inline dynamic::ObjectImpl const& dynamic::getObject() const {
  if (ZELKO_UNLIKELY(type_ != Object)) {
    throwType("object");
  }
  return u_.object;
}
inline dynamic::ObjectImpl& dynamic::getObject() {
  if (ZELKO_UNLIKELY(type_ != Object)) {
    throwType("object");
  }
  return u_.object;
}

template <class K, class V>
void dynamic::insert(K&& key, V&& value) {
  auto& obj = getObject();
  auto r = obj.try_emplace(dynamic(std::forward<K>(key)), std::forward<V>(value));
  if (!r.second) {
    r.first->second = std::forward<V>(value);
  }
}

template <>
std::string dynamic::asImpl<std::string>() const;
template <>
double dynamic::asImpl<double>() const;

template <> struct dynamic::TypeInfo<std::nullptr_t> { static constexpr char const* name = "null"; };
template <> struct dynamic::TypeInfo<dynamic::Array_t> { static constexpr char const* name = "array"; };
template <> struct dynamic::TypeInfo<bool> { static constexpr char const* name = "boolean"; };
template <> struct dynamic::TypeInfo<double> { static constexpr char const* name = "double"; };
template <> struct dynamic::TypeInfo<std::int64_t> { static constexpr char const* name = "int64"; };
template <> struct dynamic::TypeInfo<dynamic::ObjectImpl> { static constexpr char const* name = "object"; };
template <> struct dynamic::TypeInfo<std::string> { static constexpr char const* name = "string"; };

// Lets a test framework show a value (indented, sorted keys).
void PrintTo(dynamic const& value, std::ostream* out);
std::ostream& operator<<(std::ostream& out, dynamic const& value);

} // namespace zelko

template <>
struct std::hash<zelko::dynamic> {
  std::size_t operator()(zelko::dynamic const& d) const { return d.hash(); }
};
