#include <gtest/gtest.h>

#include <cmath>

#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace orvo::json {
namespace {

TEST(Value, KeepsNumberKindsApart) {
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
  EXPECT_EQ(*v->find("b"), Value(1));  // the first occurrence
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
  for (int i = 0; i < 1'000'000; ++i) {
    cur = &cur->push_back(Value());
    if (i % 2) cur = &cur->insert("k", Value());
  }
  Value moved = std::move(root);
  moved = Value(1);
  SUCCEED();
}

TEST(Value, TakesOverAValueFromInsideItself) {
  auto tree = parse(R"({"a":{"b":[1,{"c":"kept"}]},"d":[true]})");
  ASSERT_TRUE(tree);
  Value v = std::move(*tree);
  v = std::move(v.as_object()[0].value);
  EXPECT_EQ(v, *parse(R"({"b":[1,{"c":"kept"}]})"));
  v = std::move(v.as_object()[0].value.as_array()[1]);
  EXPECT_EQ(v, *parse(R"({"c":"kept"})"));
}

TEST(Value, NestingLimitCountsArraysAndObjectsAlike) {
  std::string ok, too_deep;
  for (int i = 0; i < 127; ++i) ok += (i % 2) ? "{\"k\":" : "[";
  std::string closing;
  for (int i = 126; i >= 0; --i) closing += (i % 2) ? "}" : "]";
  ASSERT_TRUE(parse(ok + "1" + closing));
  auto e = parse(ok + "[1]" + closing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("recursion limit exceeded at line 1 column ", 0), 0u);
}

}  // namespace
}  // namespace orvo::json
