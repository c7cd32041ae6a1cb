// The record toolkit on small records of its own: scalar kinds, presence,
// the array form, the three sources, unions of every tagging, enumerations.
// Each row is (input, source) -> the record written back, or the exact error.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "json/define.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::json::test {

// Exercises the record toolkit on small types declared here, each tied to its JSON form by a
// json_record, json_union or json_enum function. A row picks a type, an input and one of three
// sources, and the shared Rules fixture compares the value written back, or the exact error
// message. Many inputs are repeated across sources because the sources word errors differently and
// sometimes accept different things. This template wraps a type under the single key "v", so a
// scalar can be tested as a field. The last tests cover pretty printing, a failing write and a
// source value that must survive being read.
template <class T>
struct One {
  T v{};
};
// Has the same C++ member type as One<std::uint64_t>, so the type alone could not select a
// different codec. The description below picks Usize explicitly, and its errors then say usize
// instead of u64.
struct OneSize {
  std::uint64_t v = 0;
};
struct Sample {
  bool a = false;
  std::optional<std::string> b;
  // Starts at 0 on purpose apart from the record's default of 7, so the output tells which of the
  // two was applied when the key is missing.
  std::uint32_t c = 0;
  std::vector<std::string> d;
};
// Carries no data and has no json_record; it serves the unit variants, which consist of a name
// alone.
struct Point {};
struct Circle {
  std::uint64_t r = 0;
};
struct Label {
  std::string text;
};
using Shape = std::variant<Point, Circle, Label>;
// A derived type rather than an alias, because an alias with these three alternatives would be the
// same type as Shape, and the two json_union functions would then be redefinitions of each other.
// Inheriting the constructors keeps it as easy to build as the variant itself.
struct Content : std::variant<Point, Circle, Label> {
  using variant::variant;
};
// Separate from Shape and Content for the same reason, so that the same alternatives can have a
// third tagging.
struct Range : std::variant<Point, Circle, Label> {
  using variant::variant;
};
struct Either : std::variant<Circle, Label> {
  using variant::variant;
};
enum class Color { red, green, blue };
enum class Pair { a, b };
// The three enumerations have three, two and one values because the error for an unknown name
// lists its choices differently for each: "one of" with commas, "or" between two, or the single
// name.
enum class Solo { only };

template <class T>
constexpr auto json_record(Of<One<T>>) {
  // The record is called "One" for each T, so messages about the field's type come from the codec
  // of T, not from this name.
  return record("One", field("v", &One<T>::v));
}
constexpr auto json_record(Of<OneSize>) { return record("OneSize", field("v", &OneSize::v).with<Usize>()); }
constexpr auto json_record(Of<Sample>) {
  // The order sets both the written order and the array positions. Missing keys are treated in
  // three ways: a is required, b becomes null because it is optional, and c and d take defaults.
  // The array form is stricter about b: [true] is refused with length 1, while [true,null] is
  // accepted and c and d are filled in. Only d disappears from the output when empty; b is written
  // as null.
  return record("Sample", field("a", &Sample::a), field("b", &Sample::b), field("c", &Sample::c).defaulted(7u),
                field("d", &Sample::d).defaulted().omit_empty());
}
constexpr auto json_record(Of<Circle>) { return record("Circle", field("r", &Circle::r)); }
constexpr auto json_record(Of<Label>) { return record("Label", field("text", &Label::text)); }
constexpr auto json_union(Of<Shape>) {
  // The tag sits among the variant's own fields, as in {"type":"circle","r":2}. The order of the
  // variants matters beyond messages, since a buffered read also accepts a variant's position as
  // its tag: 1 means circle, and 3 is out of range.
  return union_of("Shape", internally_tagged("type"), unit_variant<Point>("point"), struct_variant<Circle>("circle"),
                  newtype_variant<Label>("label"));
}
constexpr auto json_union(Of<Content>) {
  // The tag and the body have keys of their own, so a body never mixes with the tag. A unit
  // variant is written with the tag alone and no "data" key.
  return union_of("Content", adjacently_tagged("kind", "data"), unit_variant<Point>("none"),
                  struct_variant<Circle>("circle"), newtype_variant<Label>("label"));
}
constexpr auto json_union(Of<Range>) {
  // The variant's name is itself the key around the body, and a unit variant is written as a bare
  // string. Since the name is the only key, an object with none or with two is refused.
  return union_of("Range", externally_tagged(), unit_variant<Point>("all"), struct_variant<Circle>("circle"),
                  newtype_variant<Label>("label"));
}
constexpr auto json_union(Of<Either>) {
  // These names appear in neither the input nor the output; the variant is chosen by which body
  // can be read. The alternatives must therefore differ in their required keys, here "r" and
  // "text".
  return union_of("Either", untagged(), newtype_variant<Circle>("circle"), newtype_variant<Label>("label"));
}
constexpr auto json_enum(Of<Color>) {
  // Names are matched exactly, so "Green" is an unknown variant. The order given here is the order
  // in which the error message lists the choices.
  return enumeration("Color", enum_value(Color::red, "red"), enum_value(Color::green, "green"),
                     enum_value(Color::blue, "blue"));
}
constexpr auto json_enum(Of<Pair>) { return enumeration("Pair", enum_value(Pair::a, "a"), enum_value(Pair::b, "b")); }
constexpr auto json_enum(Of<Solo>) { return enumeration("Solo", enum_value(Solo::only, "only")); }

}  // namespace orvo::json::test

namespace orvo::json {
using namespace test;

namespace {

using namespace test_table;

// One fixture serves the four tables below. Their first arguments, such as Scalars and Records,
// keep the test names apart, so a row name has to be unique only within its own table.
class Rules : public testing::TestWithParam<Row> {};

TEST_P(Rules, Outcome) { check(GetParam()); }

// Short names for the three sources, to keep rows narrow. Of the three, only text rows expect a
// line and column, so copying a row to another source usually means changing its expected message
// too.
const auto T_ = From::text;
const auto B_ = From::buffered;
const auto P_ = From::parsed;


// A number's type is settled before its range. 1.0 and 1e3 are floating point and refused for u64
// even though they are whole, and so is -0. One above the u64 maximum also turns into floating
// point, which explains the rounded number in that message. A float is written in its own shortest
// form: 0.1 stays 0.1, and 252 becomes 252.0. 1e39 fits a double but not a float, so text reports
// it as out of range, while a buffered value reports the number it already holds. Columns point at
// the value's last byte, but a map is refused before its brace, at column 5.
INSTANTIATE_TEST_SUITE_P(
    Scalars, Rules,
    testing::Values(
        Row{"u16_max", outcome<One<std::uint16_t>>, R"({"v":65535})", T_, R"({"v":65535})"},
        Row{"u16_over", outcome<One<std::uint16_t>>, R"({"v":70000})", T_,
            "invalid value: integer `70000`, expected u16 at line 1 column 10"},
        Row{"u16_over_buffered", outcome<One<std::uint16_t>>, R"({"v":70000})", B_,
            "invalid value: integer `70000`, expected u16"},
        Row{"u16_fraction", outcome<One<std::uint16_t>>, R"({"v":1.5})", T_,
            "invalid type: floating point `1.5`, expected u16 at line 1 column 8"},
        Row{"u32_negative", outcome<One<std::uint32_t>>, R"({"v":-1})", T_,
            "invalid value: integer `-1`, expected u32 at line 1 column 7"},
        Row{"u32_over", outcome<One<std::uint32_t>>, R"({"v":4294967296})", P_,
            "invalid value: integer `4294967296`, expected u32"},
        Row{"u64_integral_float", outcome<One<std::uint64_t>>, R"({"v":1.0})", T_,
            "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
        Row{"u64_exponent", outcome<One<std::uint64_t>>, R"({"v":1e3})", B_,
            "invalid type: floating point `1000.0`, expected u64"},
        Row{"u64_max", outcome<One<std::uint64_t>>, R"({"v":18446744073709551615})", T_,
            R"({"v":18446744073709551615})"},
        Row{"u64_beyond", outcome<One<std::uint64_t>>, R"({"v":18446744073709551616})", T_,
            "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25"},
        Row{"u64_string", outcome<One<std::uint64_t>>, R"({"v":"2"})", T_,
            "invalid type: string \"2\", expected u64 at line 1 column 8"},
        Row{"u64_negative_zero", outcome<One<std::uint64_t>>, R"({"v":-0})", B_,
            "invalid type: floating point `-0.0`, expected u64"},
        Row{"usize_negative", outcome<OneSize>, R"({"v":-1})", T_,
            "invalid value: integer `-1`, expected usize at line 1 column 7"},
        Row{"usize_null", outcome<OneSize>, R"({"v":null})", B_, "invalid type: null, expected usize"},
        Row{"i64_min", outcome<One<std::int64_t>>, R"({"v":-9223372036854775808})", T_,
            R"({"v":-9223372036854775808})"},
        Row{"i64_over", outcome<One<std::int64_t>>, R"({"v":9223372036854775808})", T_,
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        Row{"opt_u64_null", outcome<One<std::optional<std::uint64_t>>>, R"({"v":null})", T_, R"({"v":null})"},
        Row{"opt_u64_missing", outcome<One<std::optional<std::uint64_t>>>, R"({})", B_, R"({"v":null})"},
        Row{"opt_i64_fraction", outcome<One<std::optional<std::int64_t>>>, R"({"v":0.5})", T_,
            "invalid type: floating point `0.5`, expected i64 at line 1 column 8"},
        Row{"f32_integer", outcome<One<float>>, R"({"v":252})", T_, R"({"v":252.0})"},
        Row{"f32_rounded", outcome<One<float>>, R"({"v":0.1})", B_, R"({"v":0.1})"},
        Row{"f32_string", outcome<One<float>>, R"({"v":"x"})", T_,
            "invalid type: string \"x\", expected f32 at line 1 column 8"},
        Row{"f32_too_big_text", outcome<One<float>>, R"({"v":1e39})", T_, "number out of range at line 1 column 9"},
        Row{"f32_too_big_buffered", outcome<One<float>>, R"({"v":1e39})", B_,
            "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
        Row{"bool_null", outcome<One<bool>>, R"({"v":null})", T_,
            "invalid type: null, expected a boolean at line 1 column 9"},
        Row{"bool_number", outcome<One<bool>>, R"({"v":1})", P_, "invalid type: integer `1`, expected a boolean"},
        Row{"string_number", outcome<One<std::string>>, R"({"v":1})", T_,
            "invalid type: integer `1`, expected a string at line 1 column 6"},
        Row{"string_map", outcome<One<std::string>>, R"({"v":{"a":1}})", T_,
            "invalid type: map, expected a string at line 1 column 5"},
        Row{"string_escaped_found", outcome<One<std::uint8_t>>, R"({"v":"a\"\n"})", B_,
            "invalid type: string \"a\\\"\\n\", expected u8"},
        Row{"opt_string_null", outcome<One<std::optional<std::string>>>, R"({"v":null})", P_, R"({"v":null})"},
        Row{"path_kept", outcome<One<std::filesystem::path>>, R"({"v":"a/../b/"})", T_, R"({"v":"a/../b/"})"},
        Row{"path_empty", outcome<One<std::filesystem::path>>, R"({"v":""})", B_, R"({"v":""})"},
        Row{"path_number", outcome<One<std::filesystem::path>>, R"({"v":1})", T_,
            "invalid type: integer `1`, expected path string at line 1 column 6"},
        Row{"uuid_upper", outcome<One<Uuid>>, R"({"v":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", T_,
            R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
        Row{"uuid_simple", outcome<One<Uuid>>, R"({"v":"67e5504410b1426f9247bb680e5fe0c8"})", B_,
            R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
        Row{"uuid_braced", outcome<One<Uuid>>, R"({"v":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"})", P_,
            R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
        Row{"uuid_urn", outcome<One<Uuid>>, R"({"v":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})", T_,
            R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"},
        Row{"uuid_35_chars", outcome<One<Uuid>>, R"({"v":"67e55044-10b1-426f-9247-bb680e5fe0c"})", T_,
            "UUID parsing failed: ..."},
        Row{"uuid_number", outcome<One<Uuid>>, R"({"v":7})", B_,
            "invalid type: integer `7`, expected a formatted UUID string"},
        Row{"strings_not_array", outcome<One<std::vector<std::string>>>, R"({"v":"a"})", T_,
            "invalid type: string \"a\", expected a sequence at line 1 column 8"},
        Row{"strings_null_element", outcome<One<std::vector<std::string>>>, R"({"v":["a",null]})", T_,
            "invalid type: null, expected a string at line 1 column 14"},
        Row{"strings_empty", outcome<One<std::vector<std::string>>>, R"({"v":[]})", B_, R"({"v":[]})"},
        Row{"paths", outcome<One<std::vector<std::filesystem::path>>>, R"({"v":["/a","b"]})", P_,
            R"({"v":["/a","b"]})"},
        Row{"uuids_bad_element", outcome<One<std::vector<Uuid>>>, R"({"v":[1]})", B_,
            "invalid type: integer `1`, expected a formatted UUID string"},
        Row{"any_value", outcome<One<Value>>, R"({"v":{"b":[1,-2,0.5],"a":null}})", T_,
            R"({"v":{"b":[1,-2,0.5],"a":null}})"}),
    RowName{});

// One element too many gives three different errors: the text reader stops at the surplus element,
// column 17, the buffered reader counts all five, and the parsed reader says it expected fewer. A
// value under an unknown key is checked for syntax but not for depth, so nest(300) passes there. A
// value that is kept does count: the outer object is level one, so nest(126) reaches 127 and
// passes, while nest(127) reaches 128. That fails at its last opening bracket, five bytes of
// prefix plus 127, which is column 132.
INSTANTIATE_TEST_SUITE_P(
    Records, Rules,
    testing::Values(
        Row{"defaults", outcome<Sample>, R"({"a":true})", T_, R"({"a":true,"b":null,"c":7})"},
        Row{"any_order_unknown_skipped", outcome<Sample>, R"({"c":1,"b":"x","z":{"q":[1,{"r":[]}]},"a":false,"z":2})",
            T_, R"({"a":false,"b":"x","c":1})"},
        Row{"list_written_when_not_empty", outcome<Sample>, R"({"a":true,"d":["x"]})", B_,
            R"({"a":true,"b":null,"c":7,"d":["x"]})"},
        Row{"duplicate", outcome<Sample>, R"({"a":true,"a":false})", T_, "duplicate field `a` at line 1 column 13"},
        Row{"duplicate_after_null", outcome<Sample>, R"({"b":null,"b":"x","a":true})", B_, "duplicate field `b`"},
        // Escapes in a key are resolved before it is looked up.
        Row{"escaped_key", outcome<Sample>, R"({"\u0061":true,"\u0062":"x"})", T_, R"({"a":true,"b":"x","c":7})"},
        Row{"escaped_key_repeats", outcome<Sample>, R"({"a":true,"\u0061":false})", T_,
            "duplicate field `a` at line 1 column 18"},
        // A repeat fails before its value is read, so a malformed value is never reached.
        Row{"duplicate_malformed_value", outcome<Sample>, R"({"a":true,"a":[1,}x)", T_,
            "duplicate field `a` at line 1 column 13"},
        Row{"missing_first_required", outcome<Sample>, R"({})", T_, "missing field `a` at line 1 column 2"},
        Row{"missing_after_others", outcome<Sample>, R"({"b":"x"})", P_, "missing field `a`"},
        Row{"defaulted_null_refused", outcome<Sample>, R"({"a":true,"c":null})", T_,
            "invalid type: null, expected u32 at line 1 column 18"},
        Row{"not_an_object", outcome<Sample>, R"(null)", T_, "invalid type: null, expected struct Sample at line 1 column 4"},
        Row{"not_an_object_buffered", outcome<Sample>, R"("x")", B_, "invalid type: string \"x\", expected struct Sample"},
        Row{"array_form", outcome<Sample>, R"([true,null])", T_, R"({"a":true,"b":null,"c":7})"},
        Row{"array_form_full", outcome<Sample>, R"([true,"x",3,["y"]])", B_, R"({"a":true,"b":"x","c":3,"d":["y"]})"},
        Row{"array_too_short", outcome<Sample>, R"([true])", T_,
            "invalid length 1, expected struct Sample with 4 elements at line 1 column 6"},
        Row{"array_empty", outcome<Sample>, R"([])", P_, "invalid length 0, expected struct Sample with 4 elements"},
        Row{"array_too_long_text", outcome<Sample>, R"([true,null,1,[],2])", T_,
            "trailing characters at line 1 column 17"},
        Row{"array_too_long_buffered", outcome<Sample>, R"([true,null,1,[],2])", B_,
            "invalid length 5, expected 4 elements in sequence"},
        Row{"array_too_long_parsed", outcome<Sample>, R"([true,null,1,[],2])", P_,
            "invalid length 5, expected fewer elements in array"},
        Row{"trailing_document", outcome<Sample>, R"({"a":true} x)", T_, "trailing characters at line 1 column 12"},
        Row{"skipped_value_any_depth", outcome<Sample>, R"({"a":true,"z":)" + nest(300) + "}", T_,
            R"({"a":true,"b":null,"c":7})"},
        Row{"skipped_value_still_checked", outcome<Sample>, R"({"a":true,"z":[1,]})", T_,
            "trailing comma at line 1 column 18"},
        Row{"read_value_at_limit", outcome<One<Value>>, R"({"v":)" + nest(126) + "}", T_,
            R"({"v":)" + nest(126) + "}"},
        Row{"read_value_beyond_limit", outcome<One<Value>>, R"({"v":)" + nest(127) + "}", T_,
            "recursion limit exceeded at line 1 column 132"}),
    RowName{});

// With an internal tag the body can be read only once the tag is known, and the tag may come last;
// a missing r is therefore reported without a position even from text. A tag given as a number
// works only from the buffered source. A unit variant ignores extra keys in an object but refuses
// extra elements in an array. The same faulty external input gets different wording per source:
// for two keys, text stops after the first value, at column 11, while a parsed read complains
// about the map as a whole.
INSTANTIATE_TEST_SUITE_P(
    Unions, Rules,
    testing::Values(
        Row{"internal_tag_first", outcome<Shape>, R"({"type":"circle","r":2})", T_, R"({"type":"circle","r":2})"},
        Row{"internal_tag_last", outcome<Shape>, R"({"r":2,"type":"circle"})", T_, R"({"type":"circle","r":2})"},
        Row{"internal_array", outcome<Shape>, R"(["circle",2])", B_, R"({"type":"circle","r":2})"},
        Row{"internal_index_text", outcome<Shape>, R"({"type":1,"r":2})", T_,
            "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        Row{"internal_index_buffered", outcome<Shape>, R"({"type":1,"r":2})", B_, R"({"type":"circle","r":2})"},
        Row{"internal_index_parsed", outcome<Shape>, R"({"type":1,"r":2})", P_,
            "invalid type: integer `1`, expected variant identifier"},
        Row{"internal_index_beyond", outcome<Shape>, R"({"type":3})", B_,
            "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        Row{"internal_unknown", outcome<Shape>, R"({"type":"Circle"})", T_,
            "unknown variant `Circle`, expected one of `point`, `circle`, `label` at line 1 column 16"},
        Row{"internal_missing_tag", outcome<Shape>, R"({"r":1})", T_, "missing field `type` at line 1 column 7"},
        Row{"internal_empty_array", outcome<Shape>, R"([])", B_, "missing field `type`"},
        Row{"internal_duplicate_tag", outcome<Shape>, R"({"type":"point","type":"point"})", T_,
            "duplicate field `type` at line 1 column 22"},
        Row{"internal_not_object", outcome<Shape>, R"("point")", T_,
            "invalid type: string \"point\", expected internally tagged enum Shape at line 1 column 7"},
        Row{"internal_body_error_unpositioned", outcome<Shape>, R"({"type":"circle"})", T_, "missing field `r`"},
        Row{"internal_unit_ignores_keys", outcome<Shape>, R"({"x":[1],"type":"point"})", T_, R"({"type":"point"})"},
        Row{"internal_unit_array_extra", outcome<Shape>, R"(["point",1])", T_,
            "invalid length 1, expected 0 elements in sequence"},
        Row{"internal_struct_array_short", outcome<Shape>, R"(["circle"])", B_,
            "invalid length 0, expected struct variant Shape::Circle with 1 element"},
        Row{"internal_struct_array_long", outcome<Shape>, R"(["circle",2,3])", B_,
            "invalid length 2, expected 1 element in sequence"},
        Row{"internal_newtype", outcome<Shape>, R"({"type":"label","text":"hi"})", P_,
            R"({"type":"label","text":"hi"})"},
        Row{"internal_newtype_short", outcome<Shape>, R"(["label"])", T_,
            "invalid length 0, expected struct Label with 1 element"},
        Row{"adjacent", outcome<Content>, R"({"data":{"r":1},"kind":"circle"})", T_, R"({"kind":"circle","data":{"r":1}})"},
        Row{"adjacent_unit", outcome<Content>, R"({"kind":"none"})", B_, R"({"kind":"none"})"},
        Row{"adjacent_missing_data", outcome<Content>, R"({"kind":"circle"})", T_,
            "missing field `data` at line 1 column 17"},
        Row{"adjacent_empty_array", outcome<Content>, R"([])", B_,
            "invalid length 0, expected adjacently tagged enum Content"},
        Row{"adjacent_pair", outcome<Content>, R"(["label",{"text":"x"}])", B_, R"({"kind":"label","data":{"text":"x"}})"},
        Row{"adjacent_not_object", outcome<Content>, R"("x")", T_,
            "invalid type: string \"x\", expected adjacently tagged enum Content at line 1 column 3"},
        Row{"external_name", outcome<Range>, R"("all")", T_, R"("all")"},
        Row{"external_struct", outcome<Range>, R"({"circle":{"r":1}})", T_, R"({"circle":{"r":1}})"},
        Row{"external_newtype", outcome<Range>, R"({"label":{"text":"x"}})", B_, R"({"label":{"text":"x"}})"},
        Row{"external_empty_map", outcome<Range>, R"({})", B_, "invalid value: map, expected map with a single key"},
        Row{"external_two_keys", outcome<Range>, R"({"all":null,"circle":{"r":1}})", P_,
            "invalid value: map, expected map with a single key"},
        Row{"external_two_keys_text", outcome<Range>, R"({"all":null,"circle":1})", T_,
            "expected value at line 1 column 11"},
        Row{"external_number", outcome<Range>, R"(1)", B_, "invalid type: integer `1`, expected string or map"},
        Row{"external_number_text", outcome<Range>, R"(1)", T_, "expected value at line 1 column 1"},
        Row{"external_name_needs_body", outcome<Range>, R"("circle")", B_,
            "invalid type: unit variant, expected struct variant"},
        Row{"external_struct_payload_number", outcome<Range>, R"({"circle":1})", B_,
            "invalid type: integer `1`, expected struct variant"},
        Row{"external_struct_payload_null", outcome<Range>, R"({"circle":null})", P_,
            "invalid type: null, expected struct variant"},
        Row{"external_struct_payload_values", outcome<Range>, R"({"circle":[2]})", B_, R"({"circle":{"r":2}})"},
        Row{"untagged_first", outcome<Either>, R"({"r":1})", T_, R"({"r":1})"},
        Row{"untagged_second", outcome<Either>, R"({"text":"a"})", B_, R"({"text":"a"})"},
        Row{"untagged_none", outcome<Either>, R"(1)", T_,
            "data did not match any variant of untagged enum Either at line 1 column 1"}),
    RowName{});

// An enumeration is read like a union whose variants have no body, so besides "red" the form
// {"red":null} is accepted, and it is written back as the plain name. With {"red":{}} the sources
// part ways: buffered takes the empty object as no body, while parsed and text refuse it, the
// latter at column 7, before the brace. Null counts as a value only through std::optional; the
// bare enumeration refuses it.
INSTANTIATE_TEST_SUITE_P(
    Enums, Rules,
    testing::Values(
        Row{"name", outcome<Color>, R"("green")", T_, R"("green")"},
        Row{"unknown_many", outcome<Color>, R"("Green")", T_,
            "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 column 7"},
        Row{"unknown_two", outcome<Pair>, R"("c")", B_, "unknown variant `c`, expected `a` or `b`"},
        Row{"unknown_one", outcome<Solo>, R"("c")", P_, "unknown variant `c`, expected `only`"},
        Row{"null_text", outcome<Color>, R"(null)", T_, "expected value at line 1 column 1"},
        Row{"null_buffered", outcome<Color>, R"(null)", B_, "invalid type: null, expected string or map"},
        Row{"number_parsed", outcome<Color>, R"(1)", P_, "invalid type: integer `1`, expected string or map"},
        Row{"one_entry_object", outcome<Color>, R"({"red":null})", T_, R"("red")"},
        Row{"one_entry_empty_object_buffered", outcome<Color>, R"({"red":{}})", B_, R"("red")"},
        Row{"one_entry_empty_object_parsed", outcome<Color>, R"({"red":{}})", P_, "invalid type: map, expected unit"},
        Row{"one_entry_empty_object_text", outcome<Color>, R"({"red":{}})", T_,
            "invalid type: map, expected unit at line 1 column 7"},
        Row{"empty_object", outcome<Color>, R"({})", B_, "invalid value: map, expected map with a single key"},
        Row{"optional_null", outcome<One<std::optional<Color>>>, R"({"v":null})", T_, R"({"v":null})"}),
    RowName{});

TEST(RecordWriter, PrettyLayoutOfRecords) {
  // The list must not be empty, or the key "d" would be left out and the nested indentation would
  // go untested.
  Sample s{true, std::nullopt, 3, {"x", "y"}};
  // Two spaces per level, one space after each colon, and no newline at the end. The absent text
  // is still written as null, just as in the compact form.
  EXPECT_EQ(to_string_pretty(s).value(),
            "{\n  \"a\": true,\n  \"b\": null,\n  \"c\": 3,\n  \"d\": [\n    \"x\",\n    \"y\"\n  ]\n}");
}

TEST(RecordWriter, PathFailureFailsTheRecord) {
  // The byte FF cannot occur in UTF-8, so the second path has no JSON string form. A path itself
  // may hold such bytes on POSIX systems, which is why the check falls to the writer.
  One<std::vector<std::filesystem::path>> r{{"ok", "bad\xFF"}};
  auto text = to_string(r);
  // The valid first path does not help: the writer returns either the whole text or an error,
  // never the part that worked.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RecordReader, BufferedReadTakesOverStrings) {
  // The string is longer than the buffers that common standard libraries keep inside std::string,
  // so its characters live on the heap and moving it out would leave the source visibly changed.
  auto v = parse(R"({"v":"a long enough string to live on the heap"})");
  ASSERT_TRUE(v);
  // The parsed value is passed as it stands, without std::move, and is used again below. Reading
  // must therefore copy the string: if it were moved out, the comparison with the source would
  // fail.
  auto r = read_value<One<std::string>>(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(v->find("v")->as_string(), r->v);  // a parsed value stays as it was
}

}  // namespace
}  // namespace orvo::json
