#include <zelko/json/json_pointer.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/json/dynamic.h>
#include <zelko/json/json.h>

namespace zelko {
namespace {

using D = dynamic;
using Code = JsonPointerResolutionErrorCode;

TEST(JsonPointer, ParsesAndUnescapesTokens) {
  struct Case {
    char const* text;
    std::vector<std::string> tokens;
  } const cases[] = {
      {"", {}},
      {"/", {""}},
      {"//", {"", ""}},
      {"/a//b", {"a", "", "b"}},
      {"/a~1b", {"a/b"}},
      {"/m~0n", {"m~n"}},
      {"/~01", {"~1"}},
      {"/~10", {"/0"}},
  };
  for (auto const& c : cases) {
    auto r = json_pointer::try_parse(c.text);
    ASSERT_TRUE(r.hasValue()) << c.text;
    EXPECT_EQ(r.value().tokens(), c.tokens) << c.text;
  }
  struct Bad {
    char const* text;
    json_pointer::parse_error error;
    char const* message;
  } const bad[] = {
      {"a", json_pointer::parse_error::BadFirstCharacter,
       "non-empty JSON pointer string does not start with '/'"},
      {"/a~", json_pointer::parse_error::BadEscape, "Invalid escape sequence in JSON pointer string"},
      {"/a~2", json_pointer::parse_error::BadEscape, "Invalid escape sequence in JSON pointer string"},
      {"/ok/~x", json_pointer::parse_error::BadEscape, "Invalid escape sequence in JSON pointer string"},
  };
  for (auto const& b : bad) {
    auto r = json_pointer::try_parse(b.text);
    ASSERT_TRUE(r.hasError()) << b.text;
    EXPECT_EQ(r.error(), b.error);
    try {
      json_pointer::parse(b.text);
      ADD_FAILURE() << b.text;
    } catch (json_pointer::parse_exception const& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

TEST(JsonPointer, PrefixIsTokenWise) {
  auto p = [](char const* s) { return json_pointer::parse(s); };
  EXPECT_TRUE(p("").is_prefix_of(p("/a/b")));
  EXPECT_TRUE(p("/a").is_prefix_of(p("/a/b")));
  EXPECT_TRUE(p("/a").is_prefix_of(p("/a")));
  EXPECT_FALSE(p("/a/b").is_prefix_of(p("/a")));
  EXPECT_FALSE(p("/a").is_prefix_of(p("/ab")));
}

TEST(JsonPointer, ResolvesAgainstADocument) {
  D const doc = parseJson(R"({"a": [10, 20], "": "empty key", "o": {"k": 1}})");
  struct Case {
    char const* pointer;
    bool ok;
    Code code;
    std::size_t index;
  } const cases[] = {
      {"/a/1", true, Code::Other, 0},
      {"/a/2", false, Code::IndexOutOfBounds, 1},
      {"/a/01", false, Code::IndexHasLeadingZero, 1},
      {"/a/x", false, Code::IndexNotNumeric, 1},
      {"/a/+1", false, Code::IndexNotNumeric, 1},
      {"/a/", false, Code::IndexNotNumeric, 1},
      {"/a/-", false, Code::AppendPosition, 1},
      {"/a/-/0", false, Code::PointerPastEnd, 2},
      {"/b", false, Code::KeyNotFound, 0},
      {"/a/0/x", false, Code::NotObjectOrArray, 2},
      {"/o/k", true, Code::Other, 0},
      {"/", true, Code::Other, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.pointer);
    auto r = doc.try_get_ptr(json_pointer::parse(c.pointer));
    ASSERT_EQ(r.hasValue(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().error_code, c.code);
      EXPECT_EQ(r.error().index, c.index);
    }
  }
  auto r = doc.try_get_ptr(json_pointer::parse("/a/1"));
  EXPECT_EQ(*r.value().value, D(20));
  EXPECT_EQ(r.value().parent, &doc["a"]);
  EXPECT_EQ(r.value().parent_key, StringPiece("a"));
  EXPECT_EQ(r.value().parent_index, 1u);
  auto err = doc.try_get_ptr(json_pointer::parse("/a/0/x"));
  EXPECT_EQ(*err.error().context, D(10));
  auto whole = doc.try_get_ptr(json_pointer());
  EXPECT_EQ(whole.value().value, &doc);
  EXPECT_EQ(whole.value().parent, nullptr);
  EXPECT_EQ(*doc.get_ptr(json_pointer::parse("/")), D("empty key"));
  EXPECT_EQ(*doc.get_ptr(json_pointer(std::vector<std::string>{"a", " 1"})), D(20));
}

TEST(JsonPointer, GetPtrRaisesOnlyForMalformedIndexes) {
  D const doc = parseJson(R"({"a": [10, 20]})");
  for (char const* absent : {"/a/2", "/a/-", "/a/-/0", "/b"}) {
    EXPECT_EQ(doc.get_ptr(json_pointer::parse(absent)), nullptr) << absent;
  }
  try {
    doc.get_ptr(json_pointer::parse("/a/x"));
    ADD_FAILURE();
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "array index is not numeric");
  }
  try {
    doc.get_ptr(json_pointer::parse("/a/01"));
    ADD_FAILURE();
  } catch (std::invalid_argument const& e) {
    EXPECT_STREQ(e.what(), "leading zero not allowed when indexing arrays");
  }
  try {
    doc.get_ptr(json_pointer::parse("/a/0/x"));
    ADD_FAILURE();
  } catch (TypeError const& e) {
    EXPECT_STREQ(e.what(), "TypeError: expected dynamic type 'object/array', but had type 'int64'");
  }
}

} // namespace
} // namespace zelko
