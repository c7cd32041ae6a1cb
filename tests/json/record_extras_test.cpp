// Record forms beyond the common ones: a record read only from an object,
// a map from keys to values, and the quoted-literal form of a text.

#include <gtest/gtest.h>

#include <map>

#include "json/define.hpp"
#include "tests/json/rules_table.hpp"

namespace orvo::json::test {

struct ObjectOnly {
  std::string name;
  std::string note;
};
struct Refs {
  std::map<std::string, std::string> refs;
};

constexpr auto json_record(Of<ObjectOnly>) {
  return record("ObjectOnly", field("name", &ObjectOnly::name), field("note", &ObjectOnly::note).defaulted().omit_empty())
      .object_only();
}
constexpr auto json_record(Of<Refs>) { return record("Refs", field("refs", &Refs::refs)); }

namespace {

using testing_table::check;
using testing_table::From;
using testing_table::outcome;
using testing_table::Row;
using testing_table::RowName;

class RecordExtras : public ::testing::TestWithParam<Row> {};
TEST_P(RecordExtras, Reads) { check(GetParam()); }

const auto object_only = outcome<ObjectOnly>;
const auto refs = outcome<Refs>;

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
            "invalid type: boolean `true`, expected a string"}),
    RowName{});

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  EXPECT_EQ(debug_quoted("plain é"), R"("plain é")");
  EXPECT_EQ(debug_quoted("a\"b\\c\td\ne\r"), R"("a\"b\\c\td\ne\r")");
  EXPECT_EQ(debug_quoted(std::string_view("\x01", 1)), R"("\u{1}")");
}

}  // namespace
}  // namespace orvo::json::test
