// Valid and invalid documents in the style of the public JSON test suites:
// every valid one reads, every invalid one fails with its positioned error.

#include <gtest/gtest.h>

#include <string>

#include "json/text_reader.hpp"

namespace orvo::json {
namespace {

// Feeds the text parser two tables of documents, one it must accept and one it must refuse, and
// runs each row as its own test case. The accepting test checks only that a result comes back, not
// what value was read, so a wrong value would go unnoticed here. The refusing test compares the
// whole message, so the wording, the line and the column are all fixed by the table. Both tables
// share one name generator, which works because each row type has a member called name. A last
// test covers input nested far beyond the limit.
struct ParamName {
  template <class P>
  std::string operator()(const testing::TestParamInfo<P>& p) const {
    // GoogleTest builds the case name from this string, so a row name may hold only letters,
    // digits and underscores and must be unique within its table. A repeat or a dash stops the
    // test program instead of failing one case.
    return p.param.name;
  }
};

struct Valid {
  const char* name;
  std::string text;
};

class ValidDocument : public testing::TestWithParam<Valid> {};

TEST_P(ValidDocument, Reads) {
  auto v = parse(GetParam().text);
  // The streamed part runs only when the assertion fails, so error() is asked for only when the
  // parse really has an error.
  ASSERT_TRUE(v) << GetParam().text << " -> " << v.error().message();
}

// The rows sit at the edges of what is accepted. 1e-400 is too small for a double yet still reads,
// while 1e400 in the other table is refused; an integer of thirty digits reads although it fits no
// 64-bit type. A doubled backslash puts a JSON escape into the document, whereas \xC3\xA9 puts the
// raw UTF-8 bytes there. The 127 nested arrays are the deepest nesting that passes, one level
// short of the refused 128.
INSTANTIATE_TEST_SUITE_P(
    Conformance, ValidDocument,
    testing::Values(
        Valid{"empty_array", "[]"}, Valid{"empty_object", "{}"}, Valid{"nested_empty", "[[],{},[{}]]"},
        Valid{"int", "[1]"}, Valid{"negative_zero", "[-0]"}, Valid{"negative", "[-1]"},
        Valid{"fraction", "[1.5]"}, Valid{"exponent", "[1e5]"}, Valid{"exponent_plus", "[1E+2]"},
        Valid{"exponent_minus", "[1e-2]"}, Valid{"zero_exponent", "[0e1]"}, Valid{"neg_fraction", "[-123.456e-7]"},
        Valid{"huge_int", "[123456789012345678901234567890]"}, Valid{"u64_max", "[18446744073709551615]"},
        Valid{"i64_min", "[-9223372036854775808]"}, Valid{"tiny", "[1e-400]"}, Valid{"big_exponent_zero", "[0e99999]"},
        Valid{"empty_string", "[\"\"]"}, Valid{"escaped_nul", "[\"\\u0000\"]"},
        Valid{"simple_escapes", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]"}, Valid{"surrogate_pair", "[\"\\uD834\\uDD1E\"]"},
        Valid{"escaped_latin", "[\"\\u00e9\"]"}, Valid{"raw_two_byte", "[\"\xC3\xA9\"]"},
        Valid{"raw_three_and_four_byte", "[\"\xE2\x82\xAC\xF0\x9D\x84\x9E\"]"}, Valid{"line_separator", "[\"\xE2\x80\xA8\"]"},
        Valid{"noncharacter", "[\"\\uFFFF\xEF\xBF\xBF\"]"}, Valid{"max_scalar", "[\"\xF4\x8F\xBF\xBF\"]"},
        Valid{"delete_char", "[\"\x7F\"]"}, Valid{"long_string", "[\"" + std::string(1000, 'a') + "\"]"},
        Valid{"duplicate_keys", R"({"a":1,"a":2})"}, Valid{"empty_key", R"({"":0})"},
        Valid{"deep_mix", R"({"a":{"b":[1,{"c":null}]},"d":[true,false]})"},
        Valid{"whitespace", " \t\n\r[ 1 ,\n2 ]\r\n "}, Valid{"top_number", "1"}, Valid{"top_string", "\"x\""},
        Valid{"top_null", "null"}, Valid{"top_true", "true"}, Valid{"top_false", "false"},
        Valid{"nesting_127", std::string(127, '[') + std::string(127, ']')}),
    ParamName{});

struct Invalid {
  const char* name;
  // A std::string rather than a C string, because the raw_nul row holds a zero byte. That row
  // passes the length 6 explicitly; without it the text would end after the letter a.
  std::string text;
  std::string error;
};

// A fixture of its own, since a parameterized fixture is bound to one row type and these rows also
// carry the expected message.
class InvalidDocument : public testing::TestWithParam<Invalid> {};

TEST_P(InvalidDocument, FailsWithPosition) {
  auto v = parse(GetParam().text);
  // Stops the case here when the parse succeeds, because the next line needs an error to read.
  ASSERT_FALSE(v) << GetParam().text;
  EXPECT_EQ(v.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Conformance, InvalidDocument,
    testing::Values(
        // Structure.
        Invalid{"array_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        Invalid{"array_leading_comma", "[,1]", "expected value at line 1 column 2"},
        Invalid{"array_double_comma", "[1,,2]", "expected value at line 1 column 4"},
        Invalid{"array_missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        Invalid{"object_trailing_comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        Invalid{"object_missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        Invalid{"object_key_only", R"({"a"})", "expected `:` at line 1 column 5"},
        Invalid{"object_number_key", "{1:1}", "key must be a string at line 1 column 2"},
        Invalid{"object_single_quotes", "{'a':1}", "key must be a string at line 1 column 2"},
        Invalid{"object_missing_comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        Invalid{"object_comma_only", "{,}", "key must be a string at line 1 column 2"},
        Invalid{"trailing_comma_multiline", "[1,\n2,\n]", "trailing comma at line 3 column 1"},
        // Numbers.
        Invalid{"leading_zero", "[01]", "invalid number at line 1 column 3"},
        Invalid{"negative_leading_zero", "[-01]", "invalid number at line 1 column 4"},
        Invalid{"fraction_without_digits", "[1.]", "invalid number at line 1 column 4"},
        Invalid{"fraction_without_int", "[.5]", "expected value at line 1 column 2"},
        Invalid{"dot_exponent", "[1.e5]", "invalid number at line 1 column 4"},
        Invalid{"plus_sign", "[+1]", "expected value at line 1 column 2"},
        Invalid{"nan", "[NaN]", "expected value at line 1 column 2"},
        Invalid{"infinity", "[Infinity]", "expected value at line 1 column 2"},
        Invalid{"minus_infinity", "[-Infinity]", "invalid number at line 1 column 3"},
        Invalid{"lone_minus", "[-]", "invalid number at line 1 column 3"},
        Invalid{"exponent_without_digits", "[1e]", "invalid number at line 1 column 4"},
        Invalid{"exponent_sign_without_digits", "[1e+]", "invalid number at line 1 column 5"},
        Invalid{"hex", "[0x10]", "expected `,` or `]` at line 1 column 3"},
        Invalid{"out_of_range", "[1e400]", "number out of range at line 1 column 6"},
        Invalid{"fraction_at_eof", "1.", "EOF while parsing a value at line 1 column 2"},
        // Strings and escapes.
        Invalid{"bad_escape", R"(["\x"])", "invalid escape at line 1 column 4"},
        Invalid{"short_unicode_escape", R"(["\u12"])", "invalid escape at line 1 column 7"},
        Invalid{"lone_lead_surrogate", R"(["\uD800"])", "unexpected end of hex escape at line 1 column 9"},
        Invalid{"lone_trail_surrogate", R"(["\uDC00"])", "lone leading surrogate in hex escape at line 1 column 8"},
        Invalid{"lead_then_non_trail", R"(["\uD800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
        Invalid{"raw_tab", "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        Invalid{"raw_nul", std::string("[\"a\0\"]", 6),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        Invalid{"unterminated_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        Invalid{"escape_at_eof", "\"\\", "EOF while parsing a string at line 1 column 2"},
        // UTF-8.
        Invalid{"invalid_byte", "[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
        Invalid{"overlong", "[\"\xC0\xAF\"]", "invalid unicode code point at line 1 column 3"},
        Invalid{"utf8_surrogate", "[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 3"},
        Invalid{"truncated_sequence", "[\"\xE2\x82\"]", "invalid unicode code point at line 1 column 3"},
        Invalid{"above_max_scalar", "[\"\xF4\x90\x80\x80\"]", "invalid unicode code point at line 1 column 3"},
        Invalid{"lone_continuation", "[\"a\x80\"]", "invalid unicode code point at line 1 column 4"},
        Invalid{"byte_order_mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        // Literals.
        Invalid{"truncated_true", "[tru]", "expected ident at line 1 column 5"},
        Invalid{"capital_true", "[True]", "expected value at line 1 column 2"},
        Invalid{"null_at_eof", "nul", "EOF while parsing a value at line 1 column 3"},
        // Ends and trailing data.
        Invalid{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Invalid{"only_whitespace", "  \n ", "EOF while parsing a value at line 2 column 1"},
        Invalid{"open_array", "[", "EOF while parsing a list at line 1 column 1"},
        Invalid{"open_object", "{", "EOF while parsing an object at line 1 column 1"},
        Invalid{"open_after_comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        Invalid{"open_after_colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        Invalid{"trailing_garbage", "[1]x", "trailing characters at line 1 column 4"},
        Invalid{"two_values", "[1] [2]", "trailing characters at line 1 column 5"},
        Invalid{"extra_close", "{}}", "trailing characters at line 1 column 3"},
        Invalid{"comment", "[1]//", "trailing characters at line 1 column 4"},
        Invalid{"leading_comment", "/**/[1]", "expected value at line 1 column 1"},
        // Nesting.
        Invalid{"nesting_128", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
        Invalid{"nesting_128_objects", [] {
                  std::string s;
                  // Each round adds five bytes, so 127 complete rounds take 635 bytes and the
                  // 128th opening brace is byte 636, the column expected below. The objects are
                  // never closed; the limit has to strike before the end of input is noticed.
                  for (int i = 0; i < 128; ++i) s += "{\"a\":";
                  return s;
                }(),
                "recursion limit exceeded at line 1 column 636"}),
    ParamName{});

TEST(Conformance, DeepInputNeverCrashes) {
  // Far beyond the limit: refused at the 128th level, not by the stack.
  auto v = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(v);
  // The same column as in the nesting_128 row, although this input is a million bytes long: the
  // refusal depends on depth alone, not on how much text follows.
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace orvo::json
