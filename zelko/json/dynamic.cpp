#include <zelko/json/dynamic.h>

#include <cmath>
#include <cstring>
#include <ostream>

#include <glog/logging.h>

#include <zelko/Conv.h>
#include <zelko/Format.h>
#include <zelko/hash/IntegerHash.h>
#include <zelko/hash/SpookyHashV2.h>
#include <zelko/lang/Exception.h>

namespace zelko {

namespace {

std::uint64_t combine(std::uint64_t hi, std::uint64_t lo) noexcept {
  constexpr std::uint64_t m = 0x9ddfea08eb382d69ULL;
  std::uint64_t a = (lo ^ hi) * m;
  a ^= (a >> 47);
  std::uint64_t b = (hi ^ a) * m;
  b ^= (b >> 47);
  b *= m;
  return b;
}

// The integer a double equals exactly, if any (-0.0 included).
bool exactInt64(double d, std::int64_t& out) noexcept {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return false;
  }
  auto i = static_cast<std::int64_t>(d);
  if (static_cast<double>(i) != d) {
    return false;
  }
  out = i;
  return true;
}

[[noreturn]] void badType(int t) {
  LOG(FATAL) << "Bad type " << t;
  std::abort();
}

} // namespace

namespace detail {

double int64ToDoubleExact(std::int64_t v) {
  double const r = static_cast<double>(v);
  if (r >= 9223372036854775808.0 || static_cast<std::int64_t>(r) != v) {
    throwArithmeticError<double>(ConversionCode::ARITHMETIC_PRECISION_LOSS, v);
  }
  return r;
}

std::int64_t doubleToInt64Exact(double v) {
  std::int64_t r;
  if (!exactInt64(v, r)) {
    throwArithmeticError<long>(ConversionCode::ARITHMETIC_PRECISION_LOSS, v);
  }
  return r;
}

std::uint64_t dynamicStringHash(char const* data, std::size_t size) noexcept {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  hash::SpookyHashV2::Hash128(data, size, &h1, &h2);
  return h1;
}

std::size_t DynamicHasher::operator()(dynamic const& d) const {
  return d.hash();
}
std::size_t DynamicHasher::operator()(StringPiece s) const {
  return dynamicStringHash(s.data(), s.size());
}
bool DynamicKeyEqual::operator()(dynamic const& a, dynamic const& b) const {
  return a == b;
}
bool DynamicKeyEqual::operator()(dynamic const& a, StringPiece b) const {
  return a.isString() && a.getString().size() == b.size() &&
      (b.empty() || std::memcmp(a.getString().data(), b.data(), b.size()) == 0);
}

} // namespace detail

TypeError::TypeError(std::string const& expected, int actual)
    : std::runtime_error(sformat(
          "TypeError: expected dynamic type '{}', but had type '{}'",
          expected,
          dynamic::typeName(static_cast<dynamic::Type>(actual)))) {}

TypeError::TypeError(std::string const& expected, int actual1, int actual2)
    : std::runtime_error(sformat(
          "TypeError: expected dynamic types '{}', but had types '{}' and '{}'",
          expected,
          dynamic::typeName(static_cast<dynamic::Type>(actual1)),
          dynamic::typeName(static_cast<dynamic::Type>(actual2)))) {}

char const* dynamic::typeName(Type t) noexcept {
  switch (t) {
    case Null: return "null";
    case Array: return "array";
    case Bool: return "boolean";
    case Double: return "double";
    case Int64: return "int64";
    case Object: return "object";
    case String: return "string";
  }
  return "unknown";
}

void dynamic::throwType(char const* expected) const {
  detail::throw_exception_<TypeError, char const*, int>(expected, static_cast<int>(type_));
}

// ---- lifetime ----

void dynamic::destroy() noexcept {
  switch (type_) {
    case Array: u_.array.~Array_t(); break;
    case Object: u_.object.~ObjectImpl(); break;
    case String: u_.string.~basic_string(); break;
    default: break;
  }
  type_ = Null;
  u_.nul = nullptr;
}

// Builds this value's payload from o's, copying or moving it; type_ is set.
template <class Src>
void dynamic::constructFrom(Src&& o) {
  constexpr bool kMove = !std::is_lvalue_reference_v<Src>;
  auto from = [](auto& member) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(member);
    } else {
      return std::as_const(member);
    }
  };
  switch (o.type_) {
    case Null: u_.nul = nullptr; break;
    case Bool:
    case Double:
    case Int64: u_.integer = o.u_.integer; break;
    case Array: new (&u_.array) Array_t(from(o.u_.array)); break;
    case Object: new (&u_.object) ObjectImpl(from(o.u_.object)); break;
    case String: new (&u_.string) std::string(from(o.u_.string)); break;
    default: badType(o.type_);
  }
}

dynamic::dynamic(dynamic const& o) : type_(o.type_) {
  constructFrom(o);
}

void dynamic::moveFrom(dynamic&& o) noexcept {
  constructFrom(std::move(o));
}

dynamic& dynamic::operator=(dynamic const& o) {
  if (this == &o) {
    return *this;
  }
  if (type_ == o.type_) {
    switch (type_) {
      case Null: break;
      case Bool: u_.boolean = o.u_.boolean; break;
      case Double: u_.doubl = o.u_.doubl; break;
      case Int64: u_.integer = o.u_.integer; break;
      case Array: u_.array = o.u_.array; break;
      case Object: {
        ObjectImpl copy(o.u_.object);
        u_.object.clear();
        u_.object.swap(copy);
        break;
      }
      case String: u_.string = o.u_.string; break;
      default: badType(type_);
    }
    return *this;
  }
  dynamic copy(o);
  destroy();
  new (this) dynamic(std::move(copy));
  return *this;
}

dynamic& dynamic::operator=(dynamic&& o) noexcept {
  if (this == &o) {
    return *this;
  }
  if (type_ == o.type_) {
    switch (type_) {
      case Null: break;
      case Bool: u_.boolean = o.u_.boolean; break;
      case Double: u_.doubl = o.u_.doubl; break;
      case Int64: u_.integer = o.u_.integer; break;
      case Array: u_.array = std::move(o.u_.array); break;
      case Object: {
        // o may be a member of this object (d = std::move(d["k"])): take
        // its table before this one's members go.
        ObjectImpl taken;
        taken.swap(o.u_.object);
        u_.object.swap(taken);
        break;
      }
      case String: u_.string = std::move(o.u_.string); break;
      default: badType(type_);
    }
    return *this;
  }
  // o may live inside this value's own payload (d = std::move(d[0])):
  // take it over before releasing what this value holds.
  dynamic taken(std::move(o));
  destroy();
  new (this) dynamic(std::move(taken));
  return *this;
}

dynamic& dynamic::operator=(std::nullptr_t) noexcept {
  destroy();
  return *this;
}

// ---- payload access ----

// ---- conversions ----

template <>
std::string dynamic::asImpl<std::string>() const {
  switch (type_) {
    case Bool: {
      std::string s;
      s.reserve(1);
      toAppend(u_.boolean, &s);
      return s;
    }
    case Double: return to<std::string>(u_.doubl);
    case Int64: return to<std::string>(u_.integer);
    case String: return u_.string;
    default:
      detail::throw_exception_<TypeError, char const*, int>("int/double/bool/string", type_);
  }
}

template <>
double dynamic::asImpl<double>() const {
  switch (type_) {
    case Bool: return u_.boolean ? 1.0 : 0.0;
    case Double: return u_.doubl;
    case Int64: return detail::int64ToDoubleExact(u_.integer);
    case String: return to<double>(StringPiece(u_.string));
    default:
      detail::throw_exception_<TypeError, char const*, int>("int/double/bool/string", type_);
  }
}

std::string dynamic::asString() const {
  return asImpl<std::string>();
}

double dynamic::asDouble() const {
  return asImpl<double>();
}

std::int64_t dynamic::asInt() const {
  switch (type_) {
    case Bool: return u_.boolean ? 1 : 0;
    case Double: return detail::doubleToInt64Exact(u_.doubl);
    case Int64: return u_.integer;
    case String: return to<long>(StringPiece(u_.string));
    default:
      detail::throw_exception_<TypeError, char const*, int>("int/double/bool/string", type_);
  }
}

bool dynamic::asBool() const {
  switch (type_) {
    case Bool: return u_.boolean;
    case Double: return u_.doubl != 0.0;
    case Int64: return u_.integer != 0;
    case String: return to<bool>(StringPiece(u_.string));
    default:
      detail::throw_exception_<TypeError, char const*, int>("int/double/bool/string", type_);
  }
}

// ---- comparison and hashing ----

bool operator==(dynamic const& a, dynamic const& b) {
  using T = dynamic::Type;
  if (a.type_ != b.type_) {
    if (a.type_ == T::Int64 && b.type_ == T::Double) {
      return static_cast<double>(a.u_.integer) == b.u_.doubl;
    }
    if (a.type_ == T::Double && b.type_ == T::Int64) {
      return a.u_.doubl == static_cast<double>(b.u_.integer);
    }
    return false;
  }
  switch (a.type_) {
    case T::Null: return true;
    case T::Bool: return a.u_.boolean == b.u_.boolean;
    case T::Double: return a.u_.doubl == b.u_.doubl;
    case T::Int64: return a.u_.integer == b.u_.integer;
    case T::String: return a.u_.string == b.u_.string;
    case T::Array: return a.u_.array == b.u_.array;
    case T::Object: {
      if (a.u_.object.size() != b.u_.object.size()) {
        return false;
      }
      for (auto const& kv : a.u_.object) {
        auto it = b.u_.object.find(kv.first);
        if (it == b.u_.object.end() || !(it->second == kv.second)) {
          return false;
        }
      }
      return true;
    }
    default: badType(a.type_);
  }
}

bool operator<(dynamic const& a, dynamic const& b) {
  using T = dynamic::Type;
  if (a.type_ == T::Object || b.type_ == T::Object) {
    int other = a.type_ == T::Object ? b.type_ : a.type_;
    detail::throw_exception_<TypeError, char const*, int>("object", other);
  }
  if (a.type_ != b.type_) {
    if (a.type_ == T::Int64 && b.type_ == T::Double) {
      return static_cast<double>(a.u_.integer) < b.u_.doubl;
    }
    if (a.type_ == T::Double && b.type_ == T::Int64) {
      return a.u_.doubl < static_cast<double>(b.u_.integer);
    }
    return a.type_ < b.type_;
  }
  switch (a.type_) {
    case T::Null: return false;
    case T::Bool: return a.u_.boolean < b.u_.boolean;
    case T::Double: return a.u_.doubl < b.u_.doubl;
    case T::Int64: return a.u_.integer < b.u_.integer;
    case T::String: return a.u_.string < b.u_.string;
    case T::Array: {
      auto const& x = a.u_.array;
      auto const& y = b.u_.array;
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (x[i] < y[i]) {
          return true;
        }
        if (y[i] < x[i]) {
          return false;
        }
      }
      return x.size() < y.size();
    }
    default: badType(a.type_);
  }
}

std::size_t dynamic::hash() const {
  switch (type_) {
    case Null: return 0xBAAAAAADu;
    case Bool: return u_.boolean ? ~std::uint64_t(0) : 0;
    case Int64: return hash::twang_mix64(static_cast<std::uint64_t>(u_.integer));
    case Double: {
      std::int64_t i;
      if (exactInt64(u_.doubl, i)) {
        return hash::twang_mix64(static_cast<std::uint64_t>(i));
      }
      std::uint64_t bits;
      std::memcpy(&bits, &u_.doubl, sizeof(bits));
      return hash::twang_mix64(bits);
    }
    case String: return detail::dynamicStringHash(u_.string.data(), u_.string.size());
    case Array: {
      std::uint64_t h = 0;
      for (auto const& e : u_.array) {
        h = combine(h, e.hash());
      }
      return h;
    }
    case Object: {
      std::uint64_t h = 0xB1EC7;
      for (auto const& kv : u_.object) {
        h += combine(kv.first.hash(), kv.second.hash());
      }
      return h;
    }
    default: badType(type_);
  }
}

// ---- arrays ----

dynamic::iterator dynamic::erase(const_iterator first, const_iterator last) {
  auto& arr = getArray();
  return arr.erase(first, last);
}

// ---- objects ----

dynamic::const_item_iterator dynamic::find(dynamic const& key) const {
  return getObject().find(key);
}
dynamic::const_item_iterator dynamic::find(StringPiece key) const {
  return getObject().find(key);
}
std::size_t dynamic::erase(dynamic const& key) {
  return getObject().erase(key);
}
std::size_t dynamic::erase(StringPiece key) {
  return getObject().erase(key);
}

// ---- access ----

std::size_t dynamic::size() const {
  switch (type_) {
    case Array: return u_.array.size();
    case Object: return u_.object.size();
    case String: return u_.string.size();
    default: throwType("array/object/string");
  }
}

void dynamic::reserve(std::size_t n) {
  switch (type_) {
    case Array: u_.array.reserve(n); break;
    case Object: u_.object.reserve(n); break;
    case String: u_.string.reserve(n); break;
    default: throwType("array/object/string");
  }
}

dynamic const& dynamic::atImpl(dynamic const& key) const& {
  if (type_ == Object) {
    auto it = u_.object.find(key);
    if (it == u_.object.end()) {
      throw_exception<std::out_of_range>(
          sformat("couldn't find key {} in dynamic object", key.asString()));
    }
    return it->second;
  }
  if (type_ != Array) {
    throwType("object/array");
  }
  if (key.type_ != Int64) {
    detail::throw_exception_<TypeError, char const*, int>("int64", key.type_);
  }
  if (key.u_.integer < 0 || static_cast<std::uint64_t>(key.u_.integer) >= u_.array.size()) {
    throw_exception<std::out_of_range>("out of range in dynamic array");
  }
  return u_.array[static_cast<std::size_t>(key.u_.integer)];
}

dynamic const& dynamic::at(StringPiece key) const& {
  auto const& obj = getObject();
  auto it = obj.find(key);
  if (it == obj.end()) {
    throw_exception<std::out_of_range>(sformat("couldn't find key {} in dynamic object", key));
  }
  return it->second;
}

dynamic& dynamic::operator[](dynamic const& key) & {
  if (type_ == Object) {
    return u_.object.try_emplace(key).first->second;
  }
  if (type_ == Array) {
    return const_cast<dynamic&>(atImpl(key));
  }
  throwType("object/array");
}

dynamic& dynamic::operator[](StringPiece key) & {
  auto& obj = getObject();
  return obj.tryEmplace(key).first->second;
}

dynamic dynamic::getDefault(StringPiece key, dynamic const& v) const& {
  auto const& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? v : it->second;
}
dynamic dynamic::getDefault(StringPiece key, dynamic&& v) const& {
  auto const& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? std::move(v) : it->second;
}
dynamic dynamic::getDefault(StringPiece key, dynamic const& v) && {
  auto& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? v : std::move(it->second);
}
dynamic dynamic::getDefault(StringPiece key, dynamic&& v) && {
  auto& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? std::move(v) : std::move(it->second);
}

dynamic const* dynamic::get_ptr(StringPiece key) const& {
  auto const& obj = getObject();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

dynamic const* dynamic::get_ptrImpl(dynamic const& key) const& {
  if (type_ == Object) {
    auto it = u_.object.find(key);
    return it == u_.object.end() ? nullptr : &it->second;
  }
  if (type_ != Array) {
    throwType("object/array");
  }
  if (key.type_ != Int64) {
    detail::throw_exception_<TypeError, char const*, int>("int64", key.type_);
  }
  if (key.u_.integer < 0 || static_cast<std::uint64_t>(key.u_.integer) >= u_.array.size()) {
    return nullptr;
  }
  return &u_.array[static_cast<std::size_t>(key.u_.integer)];
}

dynamic dynamic::merge_diff(dynamic const& source, dynamic const& target) {
  if (!source.isObject() || !target.isObject()) {
    return target;
  }
  dynamic diff = object();
  for (auto const& kv : target.items()) {
    auto it = source.find(kv.first);
    if (it == source.items().end()) {
      diff.insert(kv.first, kv.second);
      continue;
    }
    auto const& sv = it->second;
    auto const& tv = kv.second;
    if (sv.isObject() && tv.isObject()) {
      auto sub = merge_diff(sv, tv);
      if (!sub.empty()) {
        diff.insert(kv.first, std::move(sub));
      }
    } else if (sv != tv) {
      diff.insert(kv.first, merge_diff(sv, tv));
    }
  }
  for (auto const& kv : source.items()) {
    if (target.find(kv.first) == target.items().end()) {
      diff.insert(kv.first, nullptr);
    }
  }
  return diff;
}

} // namespace zelko
