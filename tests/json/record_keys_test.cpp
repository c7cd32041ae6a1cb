// Keys beyond plain texts: maps keyed by an enumeration or a UUID, and a
// record that keeps the keys it does not declare.

#include <gtest/gtest.h>

#include <map>

#include "json/define.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::json::test {

// Tests objects whose keys are data rather than fixed field names. Keyed turns keys into
// enumerators or UUIDs, and Open collects the keys it does not declare in a map beside its own
// field. Rows read a text from one of three sources and compare what is written back, so the
// ordering of the std::map members shows directly in the expected strings.
enum class Tone : std::uint8_t { loud, soft };
struct Keyed {
  std::map<Tone, int> by_tone;
  std::map<Uuid, int> by_id;
};
struct Open {
  bool on = false;
  std::map<std::string, Value> rest;
};

constexpr auto json_enum(Of<Tone>) {
  return enumeration("Tone", enum_value(Tone::loud, "loud"), enum_value(Tone::soft, "soft"));
}
constexpr auto json_record(Of<Keyed>) {
  // Both maps may be missing from the input, but without omit_empty() they are still written,
  // which is why expected outputs contain an empty "ids" or "tones". The JSON keys differ from the
  // member names.
  return record("Keyed", field("tones", &Keyed::by_tone).defaulted(), field("ids", &Keyed::by_id).defaulted());
}
constexpr auto json_record(Of<Open>) {
  // Undeclared keys go into rest instead of being dropped. The declared key "on" never lands
  // there, so repeating it stays an error, while a repeated other key simply replaces the earlier
  // value.
  return record("Open", field("on", &Open::on).defaulted()).keeps_other_keys(&Open::rest);
}

namespace {

using test_table::check;
using test_table::From;
using test_table::outcome;
using test_table::Row;
using test_table::RowName;

class RecordKeys : public ::testing::TestWithParam<Row> {};
TEST_P(RecordKeys, Reads) { check(GetParam()); }

const auto keyed = outcome<Keyed>;
const auto open = outcome<Open>;

// The lower-case hyphenated form that the writer produces, whichever form the input used.
constexpr const char* id_lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// An unknown enumeration key is reported at its closing quote: in {"tones":{"Loud":1}} that is
// column 16. Byte order puts "B" before "a", "a" before "ab", and "é" last, as its first UTF-8
// byte is above all ASCII. Names match by exact case, so "On" is kept as another key and on stays
// false. A kept value must itself be well formed.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordKeys,
    ::testing::Values(
        // Enumeration keys are held and written in declaration order.
        Row{"enum_keys_in_declared_order", keyed, R"({"tones":{"soft":2,"loud":1}})", From::text,
            R"({"tones":{"loud":1,"soft":2},"ids":{}})"},
        Row{"enum_key_repeat_later_wins", keyed, R"({"tones":{"soft":1,"soft":2}})", From::buffered,
            R"({"tones":{"soft":2},"ids":{}})"},
        Row{"enum_key_unknown_text", keyed, R"({"tones":{"Loud":1}})", From::text,
            "unknown variant `Loud`, expected `loud` or `soft` at line 1 column 16"},
        Row{"enum_key_unknown_parsed", keyed, R"({"tones":{"Loud":1}})", From::parsed,
            "unknown variant `Loud`, expected `loud` or `soft`"},
        // UUID keys in any form name one entry, written in lower case.
        Row{"uuid_key_forms_one_entry", keyed,
            R"({"ids":{"67E55044-10B1-426F-9247-BB680E5FE0C8":1,"{67e55044-10b1-426f-9247-bb680e5fe0c8}":2}})",
            From::text, std::string(R"({"tones":{},"ids":{")") + id_lower + R"(":2}})"},
        Row{"uuid_key_urn_buffered", keyed, R"({"ids":{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8":3}})",
            From::buffered, std::string(R"({"tones":{},"ids":{")") + id_lower + R"(":3}})"},
        Row{"uuid_key_bad_text", keyed, R"({"ids":{"nope":1}})", From::text, "UUID parsing failed: ..."},
        Row{"uuid_key_bad_parsed", keyed, R"({"ids":{"nope":1}})", From::parsed, "UUID parsing failed: ..."},
        // Other keys: kept with any value (null too), later wins, written after
        // the fields in byte order; nested objects keep their own order.
        Row{"other_keys_sorted_after_fields", open, R"({"zeta":1,"on":true,"alpha":{"b":1,"a":2}})", From::text,
            R"({"on":true,"alpha":{"b":1,"a":2},"zeta":1})"},
        Row{"other_keys_buffered", open, R"({"zeta":1,"alpha":{"b":1,"a":2}})", From::buffered,
            R"({"on":false,"alpha":{"b":1,"a":2},"zeta":1})"},
        Row{"other_keys_null_kept", open, R"({"x":null})", From::parsed, R"({"on":false,"x":null})"},
        Row{"other_keys_later_wins", open, R"({"x":1,"x":[2]})", From::text, R"({"on":false,"x":[2]})"},
        Row{"other_keys_bytes_order", open, R"({"ab":1,"a":2,"B":3,"é":4})", From::buffered,
            R"({"on":false,"B":3,"a":2,"ab":1,"é":4})"},
        Row{"other_key_case_differs", open, R"({"On":1})", From::text, R"({"on":false,"On":1})"},
        Row{"known_key_still_duplicate", open, R"({"on":true,"x":1,"on":true})", From::buffered,
            "duplicate field `on`"},
        Row{"other_key_bad_value_text", open, R"({"x":[1,})", From::text, "expected value at line 1 column 9"}),
    RowName{});

}  // namespace
}  // namespace orvo::json::test
