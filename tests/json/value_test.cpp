/*
 * Feeds JSON text through parse, or builds values by hand, and checks what the resulting Value
 * trees hold. The cases cover number kinds, duplicate keys, escapes, equality and the nesting
 * limit. A second group stresses ownership: teardown of very deep trees, copies released before
 * their source, and assignment from a part of the value being assigned to. Results are checked
 * with ASSERT before they are dereferenced, because a refused document carries an error in place
 * of a value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace orvo::json {
namespace {

TEST(Value, KeepsNumberKindsApart) {
  // 18446744073709551615 is the largest 64-bit unsigned number and -9223372036854775808 the
  // smallest signed one, so both stay integers. The last entry is above 2^64 - 1 and falls back to
  // a float. A decimal point or an exponent makes a float even when the number is whole, as in 1.0
  // and 1e3.
  auto v = parse(R"([0, 18446744073709551615, -1, -9223372036854775808, 1.0, 1e3, -0, 123456789012345678901])");
  ASSERT_TRUE(v);
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_u64());
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615ULL);
  EXPECT_EQ(a[2].as_i64(), -1);
  EXPECT_EQ(a[3].as_i64(), INT64_MIN);
  EXPECT_TRUE(a[4].is_f64());
  EXPECT_TRUE(a[5].is_f64());
  // "-0" is a float: no integer kind holds a negative zero.
  ASSERT_TRUE(a[6].is_f64());
  EXPECT_TRUE(std::signbit(a[6].as_f64()));
  EXPECT_DOUBLE_EQ(a[7].as_f64(), 123456789012345678901.0);
}

TEST(Value, ObjectsKeepOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].value, Value(3));
  // Lookups return a pointer into the object, or null when the key is absent. With b=1, a=2, b=3
  // the two directions give 1 and 3 for "b" and agree on "a", which occurs once.
  EXPECT_EQ(*v->find("b"), Value(1));  // the first occurrence
  EXPECT_EQ(*v->find_last("b"), Value(3));
  EXPECT_EQ(*v->find_last("a"), Value(2));
  EXPECT_EQ(v->find_last("c"), nullptr);
  EXPECT_EQ(Value(1).find_last("b"), nullptr);  // not an object
}

TEST(Value, StringsResolveEscapes) {
  auto v = parse(R"(["a\"b\\c\/\n\u00e9\uD83D\uDE00"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array()[0].as_string(), "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Value, DestroysDeepTreesWithoutRecursion) {
  // Far deeper than any reader builds; a recursive destructor would overflow.
  Value root;
  Value* cur = &root;
  // Pushing to or inserting into a null value turns it into an array or an object, and the
  // returned reference becomes the next level. Even steps add one level and odd steps two, so a
  // million steps nest 1,500,000 deep.
  for (int i = 0; i < 1'000'000; ++i) {
    cur = &cur->push_back(Value());
    if (i % 2) cur = &cur->insert("k", Value());
  }
  Value moved = std::move(root);
  // Overwriting the value releases the whole chain here. A failure would be a crash, so there is
  // nothing further to compare.
  moved = Value(1);
  SUCCEED();
}

// Deeper than the teardown recurses, with long strings, arrays and objects
// beside every nested level: each is freed once (the sanitizer build counts
// the blocks), and a copy freed separately leaves the original whole.
TEST(Value, FreesDeepAndWideTreesOnce) {
  std::string doc;
  const std::string long_text(40, 'x');
  // Even depths open an array and odd ones an object whose last member, "n", holds the next level.
  // The small containers beside the chain reach level 121, which stays within the 127 levels the
  // reader accepts.
  for (int depth = 0; depth < 120; ++depth)
    doc += depth % 2 ? R"({"s":")" + long_text + R"(","a":[1,")" + long_text + R"("],"o":{},"n":)"
                     : R"([")" + long_text + R"(",{"k":[]},)";
  doc += "null";
  // Brackets close from the innermost level outwards, so depth 119, an object, comes first.
  for (int depth = 119; depth >= 0; --depth) doc += depth % 2 ? "}" : "]";
  auto tree = parse(doc);
  ASSERT_TRUE(tree) << tree.error().message();
  {
    Value copy = *tree;
    EXPECT_EQ(copy, *tree);
  }
  const Value* cur = &*tree;
  for (int depth = 0; depth < 120; ++depth) {
    ASSERT_TRUE(depth % 2 ? cur->is_object() : cur->is_array()) << depth;
    EXPECT_EQ(depth % 2 ? cur->find("s")->as_string() : cur->as_array()[0].as_string(), long_text);
    cur = depth % 2 ? cur->find("n") : &cur->as_array().back();
  }
  EXPECT_TRUE(cur->is_null());
}

// A reader that starts another document on the same thread while the first
// has arrays and objects open keeps both documents' contents apart.
TEST(Value, ReadersNestedOnOneThreadKeepTheirContentsApart) {
  static const char* kInner = R"([1,{"i":["x","y"]},[[2],[]],"z"])";
  // Runs a complete inner parse while the outer reader is in the middle of its document, then lets
  // the outer reader go on. It captures nothing, so the unary plus below can turn it into a plain
  // function pointer.
  auto element = [](TextReader& r) -> ReadResult<Value> {
    auto inner = parse(kInner);
    if (!inner || inner->as_array().size() != 4) return read_fail("the inner document was read wrong");
    return r.parse_value();
  };
  const std::string outer = R"([{"a":[1,2],"b":{"c":"d"}},[3,[4,5]],"e",{"f":[]}])";
  TextReader reader(outer);
  auto kept = reader.parse_kept({nullptr, +element});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, *parse(outer));
  EXPECT_EQ(*parse(kInner), *parse(kInner));
}

TEST(Value, TakesOverAValueFromInsideItself) {
  auto tree = parse(R"({"a":{"b":[1,{"c":"kept"}]},"d":[true]})");
  ASSERT_TRUE(tree);
  Value v = std::move(*tree);
  // The source lives inside the tree being replaced, so it must be taken out before the old
  // contents are freed. The first step leaves {"b":[...]}, the second the object at index 1 of
  // that array.
  v = std::move(v.as_object()[0].value);
  EXPECT_EQ(v, *parse(R"({"b":[1,{"c":"kept"}]})"));
  v = std::move(v.as_object()[0].value.as_array()[1]);
  EXPECT_EQ(v, *parse(R"({"c":"kept"})"));
}

TEST(Value, CopiesFromInsideItselfAndLeavesTheSourceWhole) {
  auto tree = parse(R"({"a":[1,"two",{"b":null}],"c":-3})");
  ASSERT_TRUE(tree);
  Value v = *tree;
  EXPECT_EQ(v, *tree);
  // Here the source is copied, and the copy must be complete before the old tree goes. The
  // self-assignment below has the same need.
  v = v.as_object()[0].value;  // a copy of a part of itself
  EXPECT_EQ(v, *parse(R"([1,"two",{"b":null}])"));
  Value w = v.as_array()[1];
  w = w;
  EXPECT_EQ(w, Value("two"));
  EXPECT_EQ(tree->as_object()[1].value.as_i64(), -3);
}

TEST(Value, EqualityTellsKindsAndContentsApart) {
  struct Case {
    Value a, b;
    bool equal;
  };
  // A plain int 1 equals 1u, so both share the unsigned kind, while Value::i64(1) is signed and
  // differs. Kinds are compared as well as contents, hence an empty array is not an empty object.
  const Case cases[] = {
      {Value(), Value(nullptr), true},
      {Value(1), Value(1u), true},
      {Value(1), Value::i64(1), false},  // same number, other kind
      {Value(1), Value(1.0), false},
      {Value(false), Value(), false},
      {Value(0.5), Value(0.5), true},
      {Value("x"), Value(std::string("x")), true},
      {Value("x"), Value("y"), false},
      {Value(Array{Value(1)}), Value(Array{Value(1)}), true},
      {Value(Array{Value(1)}), Value(Array{Value(1), Value(2)}), false},
      {Value(Object{{"k", Value(1)}}), Value(Object{{"k", Value(1)}}), true},
      {Value(Object{{"k", Value(1)}}), Value(Object{{"j", Value(1)}}), false},
      {Value(Array{}), Value(Object{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << testing::PrintToString(c.equal);
}

TEST(Value, AnAccessorOfAnotherKindThrows) {
  Value v("text");
  EXPECT_THROW((void)v.as_u64(), std::bad_variant_access);
  EXPECT_THROW((void)Value(1).as_array(), std::bad_variant_access);
  EXPECT_EQ(v.as_string(), "text");
}

TEST(Value, NestingLimitCountsArraysAndObjectsAlike) {
  std::string ok, too_deep;
  // Step 126 is even, so the innermost of the 127 levels is an array and "1" is its element.
  // Putting "[1]" there adds level 128, which is refused.
  for (int i = 0; i < 127; ++i) ok += (i % 2) ? "{\"k\":" : "[";
  std::string closing;
  for (int i = 126; i >= 0; --i) closing += (i % 2) ? "}" : "]";
  ASSERT_TRUE(parse(ok + "1" + closing));
  auto e = parse(ok + "[1]" + closing);
  ASSERT_FALSE(e);
  // rfind with position 0 tests for a prefix, which leaves the column number open.
  EXPECT_EQ(e.error().message().rfind("recursion limit exceeded at line 1 column ", 0), 0u);
}

}  // namespace
}  // namespace orvo::json
