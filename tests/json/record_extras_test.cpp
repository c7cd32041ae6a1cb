// Record forms beyond the common ones: a record read only from an object,
// a map from keys to values, and the quoted-literal form of a text.

#include <gtest/gtest.h>

#include <map>

#include "json/define.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::json::test {

// Tests three record features through small structs: refusing the array form, holding a map of
// texts, and reading a key that is not written back. Each struct is tied to its JSON form by a
// json_record function, and the table rows read an input from one of the three sources and compare
// the rewritten text or the exact error. Two plain tests follow, one inspecting the struct itself,
// since a key that is never written cannot be seen in the output, and one for quoting text.
struct ObjectOnly {
  std::string name;
  std::string note;
};
struct Refs {
  std::map<std::string, std::string> refs;
};
struct Legacy {
  std::string name;
  std::optional<std::string> old_id;
};

constexpr auto json_record(Of<ObjectOnly>) {
  // A missing "note" is accepted and an empty one is left out again, so {"name":"x"} comes back
  // unchanged. Without object_only() the record could also be read from an array, as Legacy is
  // below.
  return record("ObjectOnly", field("name", &ObjectOnly::name), field("note", &ObjectOnly::note).defaulted().omit_empty())
      .object_only();
}
constexpr auto json_record(Of<Refs>) { return record("Refs", field("refs", &Refs::refs)); }
// "old_id" is read like any optional key and never written.
constexpr auto json_record(Of<Legacy>) {
  // The order here, not the order of the struct's members, decides which array element goes where:
  // in ["x","n"] the first element is old_id. Swapping the two fields would change how arrays are
  // read.
  return record("Legacy", field("old_id", &Legacy::old_id).defaulted().read_only(), field("name", &Legacy::name));
}

namespace {

using test_table::check;
using test_table::From;
using test_table::outcome;
using test_table::Row;
using test_table::RowName;

class RecordExtras : public ::testing::TestWithParam<Row> {};
TEST_P(RecordExtras, Reads) { check(GetParam()); }

const auto object_only = outcome<ObjectOnly>;
const auto refs = outcome<Refs>;
const auto legacy = outcome<Legacy>;

// An array is refused for ObjectOnly before any byte is consumed, hence column 0. A repeated key
// is an error for a record's own field but not inside a map. The duplicate old_id is reported at
// column 22, the closing quote of the second key, before its value is read. In [null] the null is
// a valid old_id, and the error comes from the missing second element, the required name.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordExtras,
    ::testing::Values(
        Row{"object_only_object", object_only, R"({"name":"x"})", From::buffered, R"({"name":"x"})"},
        Row{"object_only_array_buffered", object_only, R"(["x"])", From::buffered,
            "invalid type: sequence, expected struct ObjectOnly"},
        Row{"object_only_array_parsed", object_only, R"(["x"])", From::parsed,
            "invalid type: sequence, expected struct ObjectOnly"},
        Row{"object_only_array_text", object_only, R"(["x"])", From::text,
            "invalid type: sequence, expected struct ObjectOnly at line 1 column 0"},
        // Keys in byte order; a repeated key keeps its later value.
        Row{"map_sorted", refs, R"({"refs":{"b":"2","a":"1"}})", From::text, R"({"refs":{"a":"1","b":"2"}})"},
        Row{"map_repeat_text", refs, R"({"refs":{"a":"1","a":"2"}})", From::text, R"({"refs":{"a":"2"}})"},
        Row{"map_repeat_buffered", refs, R"({"refs":{"a":"1","a":"2"}})", From::buffered, R"({"refs":{"a":"2"}})"},
        Row{"map_empty", refs, R"({"refs":{}})", From::parsed, R"({"refs":{}})"},
        Row{"map_null_text", refs, R"({"refs":null})", From::text,
            "invalid type: null, expected a map at line 1 column 12"},
        Row{"map_array_buffered", refs, R"({"refs":[]})", From::buffered, "invalid type: sequence, expected a map"},
        Row{"map_value_text", refs, R"({"refs":{"a":1}})", From::text,
            "invalid type: integer `1`, expected a string at line 1 column 14"},
        Row{"map_value_parsed", refs, R"({"refs":{"a":true}})", From::parsed,
            "invalid type: boolean `true`, expected a string"},
        // A read-only key keeps every reading rule; only the writer skips it.
        Row{"read_only_repeat", legacy, R"({"old_id":"a","old_id":"b","name":"n"})", From::text,
            "duplicate field `old_id` at line 1 column 22"},
        Row{"read_only_wrong_type", legacy, R"({"old_id":5,"name":"n"})", From::buffered,
            "invalid type: integer `5`, expected a string"},
        Row{"read_only_array_position", legacy, R"([null])", From::text,
            "invalid length 1, expected struct Legacy with 2 elements at line 1 column 6"}),
    RowName{});

TEST(ReadOnlyField, IsKeptWhenReadAndNeverWritten) {
  for (auto from : {test_table::text, test_table::buffered, test_table::parsed}) {
    auto got = test_table::read_from<Legacy>(from, R"({"name":"n","old_id":"x"})");
    ASSERT_TRUE(got) << got.error().message();
    // The rewritten text leaves this key out, so only the struct can show that the value was read.
    EXPECT_EQ(got->old_id, "x");
    EXPECT_EQ(*to_string(*got), R"({"name":"n"})");
  }
  // A read-only field still takes up its place in the array form; if it were skipped there, "x"
  // would land in name.
  auto array = test_table::read_from<Legacy>(test_table::text, R"(["x","n"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->old_id, "x");
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  // Text outside ASCII passes through as it is, without an escape.
  EXPECT_EQ(debug_quoted("plain é"), R"("plain é")");
  // The expected text is a raw string, so its backslashes are real output characters: the tab in
  // the input becomes a backslash followed by t.
  EXPECT_EQ(debug_quoted("a\"b\\c\td\ne\r"), R"("a\"b\\c\td\ne\r")");
  // A control character without a short escape is written as its hexadecimal code in braces, with
  // no leading zeros.
  EXPECT_EQ(debug_quoted(std::string_view("\x01", 1)), R"("\u{1}")");
}

}  // namespace
}  // namespace orvo::json::test
