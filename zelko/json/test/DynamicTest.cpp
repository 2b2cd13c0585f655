#include <zelko/json/dynamic.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <zelko/Conv.h>
#include <zelko/hash/SpookyHashV2.h>
#include <zelko/json/json.h>

namespace zelko {
namespace {

using D = dynamic;

template <class F>
std::string typeErrorOf(F&& f) {
  try {
    f();
  } catch (TypeError const& e) {
    return e.what();
  }
  return "<no TypeError>";
}

template <class F>
std::string outOfRangeOf(F&& f) {
  try {
    f();
  } catch (std::out_of_range const& e) {
    return e.what();
  }
  return "<no out_of_range>";
}

template <class F>
int conversionCodeOf(F&& f) {
  try {
    f();
  } catch (ConversionError const& e) {
    return static_cast<int>(e.errorCode());
  }
  return -1;
}

std::string typeMsg(char const* expected, char const* actual) {
  return std::string("TypeError: expected dynamic type '") + expected + "', but had type '" + actual + "'";
}

TEST(Dynamic, TypeNamesOfTheSevenKinds) {
  struct Case {
    D value;
    D::Type type;
    char const* name;
  } const cases[] = {
      {D(), D::Null, "null"},
      {D::array(), D::Array, "array"},
      {D(true), D::Bool, "boolean"},
      {D(1.5), D::Double, "double"},
      {D(7), D::Int64, "int64"},
      {D::object(), D::Object, "object"},
      {D("s"), D::String, "string"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.value.type(), c.type);
    EXPECT_STREQ(c.value.typeName(), c.name);
    EXPECT_STREQ(D::typeName(c.type), c.name);
  }
  EXPECT_EQ(D::Null, 0);
  EXPECT_EQ(D::String, 6);
  EXPECT_STREQ(D::TypeInfo<std::int64_t>::name, "int64");
}

TEST(Dynamic, EqualityAndOrderingAcrossKinds) {
  struct Case {
    D a;
    D b;
    bool equal;
    bool less;
  } const cases[] = {
      {D(1), D(1.0), true, false},
      {D(1), D(1.5), false, true},
      {D(2), D(1.5), false, false},
      {D(true), D(1), false, true},   // kind order: boolean before int64
      {D(true), D(0), false, true},
      {D(), D(false), false, true},
      {D(""), D("a"), false, true},
      {D("ab"), D("b"), false, true},
      {D("\xff"), D("a"), false, false}, // bytes compare unsigned
      {D::array(1, 2), D::array(1, 3), false, true},
      {D::array(1), D::array(1, 0), false, true},
      {D::array(), D::array(0), false, true},
      {D::array(1, 2), D::array(1, 2), true, false},
      {D(std::numeric_limits<std::int64_t>::min()), D(-1), false, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(toJson(c.a) + " vs " + toJson(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  D const nan(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan < D(1.0));
  EXPECT_FALSE(D(1.0) < nan);
}

TEST(Dynamic, ObjectsHaveNoOrder) {
  EXPECT_EQ(typeErrorOf([] { (void)(D::array(D::object()) < D::array(D::object())); }),
            typeMsg("object", "object"));
  EXPECT_EQ(typeErrorOf([] { (void)(D::object() < D(3)); }), typeMsg("object", "int64"));
  EXPECT_EQ(typeErrorOf([] { (void)(D(3) < D::object()); }), typeMsg("object", "int64"));
}

TEST(Dynamic, HashesOfTheSpecialValues) {
  EXPECT_EQ(D().hash(), 0xBAAAAAADu);
  EXPECT_EQ(D(false).hash(), 0u);
  EXPECT_EQ(D(true).hash(), ~std::size_t(0));
  EXPECT_EQ(D::array().hash(), 0u);
  EXPECT_EQ(D(D::object()).hash(), 0xB1EC7u);
  EXPECT_EQ(D(2.0).hash(), D(2).hash());
  EXPECT_EQ(D(-0.0).hash(), D(0.0).hash());
  EXPECT_EQ(D(-0.0).hash(), D(0).hash());
  EXPECT_NE(D(2.5).hash(), D(2).hash());
  EXPECT_NE(D(2.5).hash(), D(3).hash());
  // Beyond int64 the bit pattern is hashed, never an out-of-range cast.
  EXPECT_NE(D(1e19).hash(), D(std::numeric_limits<std::int64_t>::max()).hash());
  D ab = D::object("a", 1)("b", 2);
  D ba = D::object("b", 2)("a", 1);
  EXPECT_EQ(ab.hash(), ba.hash());
  EXPECT_EQ(D("abc").hash(), detail::DynamicHasher()(StringPiece("abc")));
  for (std::string const& text : {std::string(), std::string("abc"), std::string(300, 'x')}) {
    std::uint64_t h1 = 0;
    std::uint64_t h2 = 0;
    hash::SpookyHashV2::Hash128(text.data(), text.size(), &h1, &h2);
    EXPECT_EQ(D(text).hash(), h1);
  }
}

TEST(Dynamic, LookupByValueKeyAndByText) {
  D obj = D::object(1, "one");
  EXPECT_EQ(obj.at(D(1.0)), D("one"));
  EXPECT_EQ(obj.get_ptr("1"), nullptr);
  obj["1"] = "text one";
  EXPECT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.at(D(1)), D("one"));
  EXPECT_EQ(obj.at("1"), D("text one"));
}

TEST(Dynamic, ArrayAccessErrors) {
  D arr = D::array(10, 20, 30);
  for (int i : {-1, 3}) {
    EXPECT_EQ(outOfRangeOf([&] { arr.at(D(i)); }), "out of range in dynamic array");
    EXPECT_EQ(outOfRangeOf([&] { arr[D(i)]; }), "out of range in dynamic array");
    EXPECT_EQ(arr.get_ptr(D(i)), nullptr);
  }
  EXPECT_EQ(arr[D(1)], D(20));
  EXPECT_EQ(typeErrorOf([&] { arr.at(D(1.0)); }), typeMsg("int64", "double"));
  EXPECT_EQ(typeErrorOf([&] { arr.at(D("1")); }), typeMsg("int64", "string"));
  EXPECT_EQ(typeErrorOf([&] { arr["k"]; }), typeMsg("object", "array"));
  EXPECT_EQ(typeErrorOf([] { D(5)[D(0)]; }), typeMsg("object/array", "int64"));
  EXPECT_EQ(typeErrorOf([&] { arr.getDefault("k", D(7)); }), typeMsg("object", "array"));
}

TEST(Dynamic, ObjectAccessErrorsNameTheKey) {
  D obj = D::object("a", 1);
  EXPECT_EQ(outOfRangeOf([&] { obj.at("missing"); }), "couldn't find key missing in dynamic object");
  EXPECT_EQ(outOfRangeOf([&] { obj.at(D(5)); }), "couldn't find key 5 in dynamic object");
  // A key without a text form cannot be named.
  EXPECT_EQ(typeErrorOf([&] { obj.at(D()); }), typeMsg("int/double/bool/string", "null"));
  EXPECT_EQ(typeErrorOf([] { D(3).size(); }), typeMsg("array/object/string", "int64"));
  EXPECT_EQ(typeErrorOf([] { D(3).insert("a", 1); }), typeMsg("object", "int64"));
  EXPECT_EQ(D("h\xC3\xA9llo").size(), 6u);
}

TEST(Dynamic, IndexingInsertsNullMember) {
  D obj = D::object();
  EXPECT_TRUE(obj["k"].isNull());
  EXPECT_EQ(obj.size(), 1u);
  obj[D(4)] = true;
  EXPECT_EQ(obj.size(), 2u);
  D const def = obj.getDefault("absent", D(7));
  EXPECT_EQ(def, D(7));
  EXPECT_EQ(obj.size(), 2u);
}

TEST(Dynamic, MemberReferencesSurviveGrowth) {
  D obj = D::object();
  D& first = obj["first"];
  first = "kept";
  for (int i = 0; i < 1000; ++i) {
    obj[to<std::string>("k", i)] = i;
  }
  EXPECT_EQ(&first, obj.get_ptr("first"));
  EXPECT_EQ(first, D("kept"));
}

TEST(Dynamic, ConversionsToText) {
  struct Case {
    D value;
    char const* text;
  } const cases[] = {
      {D(true), "1"},  {D(false), "0"},   {D(0.1), "0.1"},  {D(1e16), "1e+16"},
      {D(-5), "-5"},   {D(""), ""},       {D(std::numeric_limits<double>::infinity()), "Infinity"},
      {D(std::numeric_limits<double>::quiet_NaN()), "NaN"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.value.asString(), c.text);
  }
}

TEST(Dynamic, ConversionsToInteger) {
  EXPECT_EQ(D(3.0).asInt(), 3);
  EXPECT_EQ(D(" 42 ").asInt(), 42);
  EXPECT_EQ(D(true).asInt(), 1);
  struct Case {
    D value;
    int code;
  } const cases[] = {
      {D(3.5), 13},
      {D(std::numeric_limits<double>::quiet_NaN()), 13},
      {D(1e19), 13},
      {D(9223372036854775808.0), 13},
      {D("42abc"), 10},
      {D(""), 1},
      {D("9223372036854775808"), 7},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value.asString());
    EXPECT_EQ(conversionCodeOf([&] { c.value.asInt(); }), c.code);
  }
  try {
    D(3.5).asInt();
  } catch (ConversionError const& e) {
    EXPECT_EQ(std::string(e.what()), "Loss of precision during arithmetic conversion: (long) 3.5");
  }
}

TEST(Dynamic, ConversionsToDouble) {
  EXPECT_EQ(D(true).asDouble(), 1.0);
  EXPECT_EQ(D(" 2.5 ").asDouble(), 2.5);
  EXPECT_TRUE(std::isinf(D("1e400").asDouble()));
  EXPECT_EQ(D(9007199254740992).asDouble(), 9007199254740992.0);
  EXPECT_EQ(conversionCodeOf([] { D(9007199254740993).asDouble(); }), 13);
}

TEST(Dynamic, ContainersAndNullHaveNoScalarForm) {
  for (D const& v : {D(), D::array(), D(D::object())}) {
    auto const expected = typeMsg("int/double/bool/string", v.typeName());
    EXPECT_EQ(typeErrorOf([&] { v.asString(); }), expected);
    EXPECT_EQ(typeErrorOf([&] { v.asInt(); }), expected);
    EXPECT_EQ(typeErrorOf([&] { v.asDouble(); }), expected);
    EXPECT_EQ(typeErrorOf([&] { v.asBool(); }), expected);
  }
}

TEST(Dynamic, InsertByTextOnlyMatchesStringKeys) {
  D obj = D::object("a", 1);
  auto& impl = obj.getObject();
  auto r = impl.tryEmplace(StringPiece("a"));
  EXPECT_FALSE(r.second);
  EXPECT_EQ(r.first->second, D(1));
  impl.tryEmplace(D(1));
  auto r2 = impl.tryEmplace(StringPiece("1"));
  EXPECT_TRUE(r2.second);
  EXPECT_EQ(obj.size(), 3u);
}

TEST(Dynamic, MergeDiff) {
  struct Case {
    D source;
    D target;
    D diff;
  } const cases[] = {
      {D::object("a", 1)("b", 2), D::object("a", 1)("b", 3)("c", 4), D::object("b", 3)("c", 4)},
      {D::object("a", 1), D::object(), D::object("a", nullptr)},
      {D::object("a", D::object("x", 1)), D::object("a", D::object("x", 1)), D::object()},
      {D::object("a", D::object("x", 1)("z", 0)), D::object("a", D::object("x", 2)),
       D::object("a", D::object("x", 2)("z", nullptr))},
      {D::object("a", D::array(1)), D::object("a", D::array(2)), D::object("a", D::array(2))},
      {D(1), D("s"), D("s")},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(D::merge_diff(c.source, c.target), c.diff) << toJson(c.source) << " " << toJson(c.target);
  }
}

TEST(Dynamic, MovedFromKeepsItsKind) {
  D arr = D::array(1, 2);
  D obj = D::object("a", 1);
  D str = "text";
  D num = 42;
  D sink;
  sink = std::move(arr);
  sink = std::move(obj);
  sink = std::move(str);
  sink = std::move(num);
  EXPECT_TRUE(arr.isArray() && arr.empty());
  EXPECT_TRUE(obj.isObject() && obj.empty());
  EXPECT_TRUE(str.isString() && str.empty());
  EXPECT_EQ(num, D(42));
}

TEST(Dynamic, AssigningFromOwnElement) {
  D d = D::array(D::array(1, 2), 3);
  d = std::move(d.getArray()[0]);
  EXPECT_EQ(d, D::array(1, 2));
  D e = D::object("inner", D::object("x", 1));
  e = e["inner"];
  EXPECT_EQ(e, D::object("x", 1));
  D f = D::object("inner", D::object("y", 2))("other", 3);
  f = std::move(f["inner"]);
  EXPECT_EQ(f, D::object("y", 2));
  D g = D::array(D::array(1), 5);
  g = g[D(0)];
  EXPECT_EQ(g, D::array(1));
  D& self = e;
  e = self;
  EXPECT_EQ(e, D::object("x", 1));
}

TEST(Dynamic, CopyIsDeep) {
  D a = D::object("list", D::array(1, D::object("k", "v")));
  D b = a;
  b["list"][D(1)]["k"] = "changed";
  EXPECT_EQ(a["list"][D(1)]["k"], D("v"));
  EXPECT_NE(a, b);
}

TEST(Dynamic, ArrayFromAStandardVectorTakesItsElements) {
  std::vector<D> v{D(1), D("a string too long for inline storage"), D::object("k", D::array(2))};
  D arr(std::move(v));
  EXPECT_EQ(arr, D::array(1, "a string too long for inline storage", D::object("k", D::array(2))));
  arr.push_back(3);
  EXPECT_EQ(arr.size(), 4u);
}

TEST(Dynamic, EraseArrayRange) {
  D arr = D::array(0, 1, 2, 3);
  auto it = arr.erase(arr.begin() + 1, arr.begin() + 3);
  EXPECT_EQ(arr, D::array(0, 3));
  EXPECT_EQ(*it, D(3));
  arr.erase(arr.begin(), arr.begin());
  EXPECT_EQ(arr.size(), 2u);
  EXPECT_EQ(typeErrorOf([] {
              D o = D::object();
              D a = D::array();
              o.erase(a.begin(), a.end());
            }),
            typeMsg("array", "object"));
}

} // namespace
} // namespace zelko
