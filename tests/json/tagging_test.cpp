// How an adjacent tag and its content are read, from text in one pass, and
// how an enumeration names a one-entry object's refused payload.

#include <gtest/gtest.h>

#include "json/define.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::json::tagging_test {

// Carries no data, so {"kind":"none"} reads without "data", where the same object with "circle"
// fails for the missing field. As the first alternative it is also what a default-constructed
// TaggedShape holds.
struct Nothing {};
struct Circle {
  // The initializer does not make the field optional: {"q":1} and {} are both refused with
  // "missing field `r`", and many rows below rely on that error.
  std::uint64_t r = 0;
};
// A distinct type rather than an alias of the variant, so the union description below is tied to
// this type and not to every variant with the same alternatives. The inherited constructors let it
// be built directly from an alternative.
struct TaggedShape : std::variant<Nothing, Circle, std::vector<std::string>> {
  using variant::variant;
};
enum class Plain { on, off };
enum class Status { added, deleted };

// The record's name is not the tag: the union accepts "circle", and the tag_unknown row shows
// "Circle" being refused.
constexpr auto json_record(Of<Circle>) { return record("Circle", field("r", &Circle::r)); }
// The order of the variants is part of what the rows check. It gives the positions none 0, circle
// 1 and names 2, so a buffered [1,{"r":1}] reads as a circle and 3 is out of range, and it is also
// the order of the names in the unknown-variant error. "Shape" appears in the errors for a wrong
// container or length.
constexpr auto json_union(Of<TaggedShape>) {
  return union_of("Shape", adjacently_tagged("kind", "data"), unit_variant<Nothing>("none"),
                  newtype_variant<Circle>("circle"), newtype_variant<std::vector<std::string>>("names"));
}
// Keeps the default wording, so a refused payload reads "expected unit".
constexpr auto json_enum(Of<Plain>) {
  return enumeration("Plain", enum_value(Plain::on, "on"), enum_value(Plain::off, "off"));
}
// Same form as Plain except for unit_expecting, which changes the end of the payload error to
// "expected unit variant". The two enumerations differ so that a row can tell the default from the
// override.
constexpr auto json_enum(Of<Status>) {
  return enumeration("Status", enum_value(Status::added, "added"), enum_value(Status::deleted, "deleted"))
      .unit_expecting("unit variant");
}

}  // namespace orvo::json::tagging_test

namespace orvo::json {
namespace {

using namespace tagging_test;
using namespace test_table;

// Holds no state; both suites below share it, and the test body hands the whole row to check.
class Tagging : public testing::TestWithParam<Row> {};

TEST_P(Tagging, Outcome) { check(GetParam()); }

// In these tables an expected error ends in a line and column exactly when the source is Tt; the
// two tree sources give the message alone.
const auto Tt = From::text;
// Not interchangeable with Pt: a buffered tree takes {"circle":{}} as a tag and a number as an
// array position, and a parsed tree refuses both.
const auto Bt = From::buffered;
const auto Pt = From::parsed;

// Columns count from 1 and mark the last byte taken when the error arose. Two rows expect column
// 31 for different reasons: in content_error_in_place it is the brace closing {"q":1}, while in
// early_content_error that brace is at 15 and 31 is the closing quote of "circle". A duplicate is
// reported at the closing quote of the repeated key, as in duplicate_after_both, where the second
// "kind" spans 33 to 38. Changing the spacing or a key's length in an input shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    AdjacentTag, Tagging,
    testing::Values(
        Row{"tag_first", outcome<TaggedShape>, R"({"kind":"circle","data":{"r":1}})", Tt, R"({"kind":"circle","data":{"r":1}})"},
        Row{"content_first", outcome<TaggedShape>, R"({"data":{"r":1},"kind":"circle"})", Tt,
            R"({"kind":"circle","data":{"r":1}})"},
        Row{"other_keys_anywhere", outcome<TaggedShape>, R"({"x":[{"y":[1]}],"kind":"names","z":{},"data":["a"],"w":null})", Tt,
            R"({"kind":"names","data":["a"]})"},
        // With the tag first the content is read in place: its error stands
        // at the closing brace of the content, not at the end of the value.
        Row{"content_error_in_place", outcome<TaggedShape>, R"({"kind":"circle","data":{"q":1},"more":[1,2,3]})", Tt,
            "missing field `r` at line 1 column 31"},
        Row{"content_error_in_place_nested", outcome<TaggedShape>, R"({"kind":"names","data":["a",2,"c"]})", Tt,
            "invalid type: integer `2`, expected a string at line 1 column 29"},
        // Content met first is buffered; its error stands where the tag ends.
        Row{"early_content_error", outcome<TaggedShape>, R"({"data":{"q":1},"kind":"circle","more":1})", Tt,
            "missing field `r` at line 1 column 31"},
        Row{"early_content_error_buffered", outcome<TaggedShape>, R"({"data":{"q":1},"kind":"circle"})", Bt,
            "missing field `r`"},
        // Keys are taken in order: a content fault before a later duplicate.
        Row{"fault_before_duplicate", outcome<TaggedShape>, R"({"kind":"circle","data":{},"kind":"none"})", Tt,
            "missing field `r` at line 1 column 26"},
        Row{"fault_before_duplicate_parsed", outcome<TaggedShape>, R"({"kind":"circle","data":{},"kind":"none"})", Pt,
            "missing field `r`"},
        Row{"duplicate_after_both", outcome<TaggedShape>, R"({"kind":"circle","data":{"r":1},"kind":"circle"})", Tt,
            "duplicate field `kind` at line 1 column 38"},
        Row{"duplicate_early_content", outcome<TaggedShape>, R"({"data":1,"data":2,"kind":"circle"})", Bt,
            "duplicate field `data`"},
        Row{"duplicate_early_content_text", outcome<TaggedShape>, R"({"data":1,"data":2,"kind":"circle"})", Tt,
            "duplicate field `data` at line 1 column 16"},
        Row{"unit_without_content", outcome<TaggedShape>, R"({"kind":"none"})", Tt, R"({"kind":"none"})"},
        Row{"missing_content", outcome<TaggedShape>, R"({"kind":"circle"})", Tt, "missing field `data` at line 1 column 17"},
        Row{"missing_tag_after_content", outcome<TaggedShape>, R"({"data":{"r":1}})", Tt,
            "missing field `kind` at line 1 column 16"},
        // The tag is an enumeration value.
        Row{"tag_number_text", outcome<TaggedShape>, R"({"kind":1,"data":{"r":1}})", Tt, "expected value at line 1 column 9"},
        Row{"tag_null_text", outcome<TaggedShape>, R"({"data":{"r":1},"kind":null})", Tt,
            "expected value at line 1 column 24"},
        Row{"tag_number_buffered", outcome<TaggedShape>, R"({"kind":1,"data":{"r":1}})", Bt,
            "invalid type: integer `1`, expected string or map"},
        Row{"tag_number_parsed", outcome<TaggedShape>, R"({"kind":2,"data":["a"]})", Pt,
            "invalid type: integer `2`, expected string or map"},
        Row{"tag_unknown", outcome<TaggedShape>, R"({"kind":"Circle","data":{"r":1}})", Tt,
            "unknown variant `Circle`, expected one of `none`, `circle`, `names` at line 1 column 16"},
        Row{"tag_one_entry_object", outcome<TaggedShape>, R"({"kind":{"circle":null},"data":{"r":1}})", Tt,
            R"({"kind":"circle","data":{"r":1}})"},
        Row{"tag_one_entry_empty_object_buffered", outcome<TaggedShape>, R"({"kind":{"circle":{}},"data":{"r":1}})", Bt,
            R"({"kind":"circle","data":{"r":1}})"},
        Row{"tag_one_entry_empty_object_parsed", outcome<TaggedShape>, R"({"kind":{"circle":{}},"data":{"r":1}})", Pt,
            "invalid type: map, expected unit"},
        Row{"tag_two_entries", outcome<TaggedShape>, R"({"kind":{"circle":null,"none":null},"data":{"r":1}})", Bt,
            "invalid value: map, expected map with a single key"},
        // Array form: the position stands for the name only in a buffered array.
        Row{"array_text", outcome<TaggedShape>, R"(["circle",{"r":1}])", Tt, R"({"kind":"circle","data":{"r":1}})"},
        Row{"array_position_buffered", outcome<TaggedShape>, R"([1,{"r":1}])", Bt, R"({"kind":"circle","data":{"r":1}})"},
        Row{"array_position_beyond", outcome<TaggedShape>, R"([3,[]])", Bt,
            "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        Row{"array_position_parsed", outcome<TaggedShape>, R"([1,{"r":1}])", Pt,
            "invalid type: integer `1`, expected string or map"},
        Row{"array_position_text", outcome<TaggedShape>, R"([1,{"r":1}])", Tt, "expected value at line 1 column 2"},
        Row{"array_short_text", outcome<TaggedShape>, R"(["circle"])", Tt,
            "invalid length 1, expected adjacently tagged enum Shape at line 1 column 10"},
        Row{"array_long_text", outcome<TaggedShape>, R"(["circle",{"r":1},3])", Tt, "trailing characters at line 1 column 19"},
        Row{"not_a_container", outcome<TaggedShape>, R"(null)", Tt,
            "invalid type: null, expected adjacently tagged enum Shape at line 1 column 4"}),
    RowName{});

// The payload of {"on":1} must be a unit. Null is accepted and the value is written back as the
// bare name, so {"deleted":null} gives "deleted". An empty object passes when buffered but is
// refused when parsed, which declared_empty_object_buffered and declared_parsed hold apart. From
// text the column is the payload's last byte: true in {"on":true} spans 7 to 10, and "x" in
// {"deleted":"x"} ends at 14.
INSTANTIATE_TEST_SUITE_P(
    UnitPayloadWording, Tagging,
    testing::Values(
        Row{"plain_unit_buffered", outcome<Plain>, R"({"on":1})", Bt, "invalid type: integer `1`, expected unit"},
        Row{"plain_unit_text", outcome<Plain>, R"({"on":true})", Tt,
            "invalid type: boolean `true`, expected unit at line 1 column 10"},
        Row{"declared_buffered", outcome<Status>, R"({"added":1})", Bt,
            "invalid type: integer `1`, expected unit variant"},
        Row{"declared_parsed", outcome<Status>, R"({"added":{}})", Pt, "invalid type: map, expected unit variant"},
        Row{"declared_text", outcome<Status>, R"({"deleted":"x"})", Tt,
            "invalid type: string \"x\", expected unit variant at line 1 column 14"},
        Row{"declared_null_reads", outcome<Status>, R"({"deleted":null})", Tt, R"("deleted")"},
        Row{"declared_empty_object_buffered", outcome<Status>, R"({"deleted":{}})", Bt, R"("deleted")"}),
    RowName{});

}  // namespace
}  // namespace orvo::json
