/*
 * Pins the exact text that Writer and to_string produce. Single numbers, strings and paths go
 * straight to a Writer, while whole trees go through to_string in its compact or pretty style.
 * Some cases parse the output again, so the writer and the reader are held to the same number
 * forms and the same member order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace orvo::json {
namespace {

// Uses a fresh Writer per number, so the text holds that number and nothing else.
std::string f64_text(double d) {
  Writer w;
  w.f64(d);
  return w.text();
}

std::string f32_text(float f) {
  Writer w;
  w.f32(f);
  return w.text();
}

// Doubles keep a decimal point or an exponent, so a whole number such as 1.0 does not read back as
// an integer. Plain notation still covers 1e15 and 1e-5, while 1e16 and 2.5e-7 take an exponent.
// JSON has no NaN or infinity, so these become null.
TEST(Writer, Floats64) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {2.5e-7, "2.5e-7"},
      {1e-7, "1e-7"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

// Floats need their own shortest digits: 0.1f widened to double would print as
// 0.10000000149011612. The switch to an exponent also comes earlier than for doubles, between 1e12
// and 1e13.
TEST(Writer, Floats32) {
  EXPECT_EQ(f32_text(252.0f), "252.0");
  EXPECT_EQ(f32_text(460.0f), "460.0");
  EXPECT_EQ(f32_text(0.1f), "0.1");
  EXPECT_EQ(f32_text(0.0f), "0.0");
  EXPECT_EQ(f32_text(1e12f), "1000000000000.0");
  EXPECT_EQ(f32_text(1e13f), "1e13");
  EXPECT_EQ(f32_text(1e-6f), "0.000001");
  EXPECT_EQ(f32_text(1e-7f), "1e-7");
  EXPECT_EQ(f32_text(std::numeric_limits<float>::infinity()), "null");
}

TEST(Writer, FloatsReadBackExactly) {
  // These are values where too few digits would read back as a neighbour. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the literal is already rounded to 9007199254740992 before
  // it is written.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3 * 1e200, 9007199254740993.0, 4.9406564584124654e-324, 1e23}) {
    auto back = parse(f64_text(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as_f64(), d);
  }
}

TEST(Writer, StringEscapes) {
  Writer w;
  w.string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80 /");
  EXPECT_EQ(w.text(), "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9 \xF0\x9F\x98\x80 /\"");
  Writer nul;
  // The explicit length is needed, since a view made from the bare literal would end at the NUL
  // and be empty.
  nul.string(std::string_view("\0", 1));
  EXPECT_EQ(nul.text(), "\"\\u0000\"");
}

TEST(Writer, IntegersAsTheyAre) {
  auto v = Value(Array{Value(0), Value(18446744073709551615ULL), Value(INT64_MIN), Value(-1)});
  EXPECT_EQ(to_string(v), "[0,18446744073709551615,-9223372036854775808,-1]");
}

TEST(Writer, CompactLayout) {
  // The first insert turns the null value into an object. Later inserts append without looking for
  // the key, so the second "b" stands at the end beside the first.
  Value v;
  v.insert("b", Value(Array{Value(1), Value(true), Value()}));
  v.insert("a", Value(Object{}));
  v.insert("c", Value(Array{}));
  v.insert("b", Value("dup"));
  EXPECT_EQ(to_string(v), R"({"b":[1,true,null],"a":{},"c":[],"b":"dup"})");
}

TEST(Writer, IndentedLayout) {
  Value v;
  v.insert("app_state_version", Value(5));
  v.insert("selected_project", Value());
  v.insert("remembered_model_traits", Value(Array{}));
  v.insert("other", Value(Object{}));
  Value traits;
  traits.insert("provider", Value("codex"));
  traits.insert("list", Value(Array{Value(1), Value(Array{Value(2)})}));
  v.insert("traits", traits);
  v.insert("sidebar_width", Value(252.0));
  // Nesting adds two spaces per level, but empty arrays and objects stay on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(to_string(v, Style::pretty),
            "{\n"
            "  \"app_state_version\": 5,\n"
            "  \"selected_project\": null,\n"
            "  \"remembered_model_traits\": [],\n"
            "  \"other\": {},\n"
            "  \"traits\": {\n"
            "    \"provider\": \"codex\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      [\n"
            "        2\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"sidebar_width\": 252.0\n"
            "}");
  EXPECT_EQ(to_string(Value(Object{}), Style::pretty), "{}");
  EXPECT_EQ(to_string(Value(Array{}), Style::pretty), "[]");
}

TEST(Writer, PathMustBeUtf8) {
  Writer ok;
  ok.path("/tmp/caf\xC3\xA9");
  EXPECT_EQ(std::move(ok).finish().value(), "\"/tmp/caf\xC3\xA9\"");
  Writer bad;
  // A bad path does not interrupt the calls after it. The writer keeps the error, and finish
  // returns it in place of the text.
  bad.begin_array();
  bad.path("/tmp/\xFF");
  bad.end_array();
  auto r = std::move(bad).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

TEST(Writer, RoundTripsParsedDocuments) {
  // The text has no spaces, because the compact style writes none and the comparison is byte for
  // byte. The repeated "a" must survive both directions.
  std::string text = R"({"a":[1,-2,3.5,"x\u0001",{"b":null}],"c":false,"a":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), text.replace(text.find("\\u0001"), 6, "\\u0001"));
}

}  // namespace
}  // namespace orvo::json
