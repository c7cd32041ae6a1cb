// A pair read as a two-element array, from every source, and the base64
// byte codec: input -> the value written back, or the exact error.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "json/base64_bytes.hpp"
#include "json/pair.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::json::test {
namespace {

using test_table::check;
using test_table::From;
using test_table::outcome;
using test_table::Row;

using TextNumberPair = std::pair<std::string, std::uint16_t>;

// Reads two-element arrays into a std::pair and base64 strings into bytes, then compares one
// string per row: the value written back, or the error message. Each row names its reading
// function, input, source and expected string. The pair rows use the type's own codec, while the
// byte rows go through a helper that names a codec explicitly.
class PairCodecs : public testing::TestWithParam<Row> {};

TEST_P(PairCodecs, Outcome) { check(GetParam()); }

// Both outcomes come back as a string, so one expected column serves successes and failures. T and
// C appear in no parameter, so a row must spell out both.
template <class T, class C>
std::string outcome_with(std::string_view input, From from) {
  auto r = test_table::read_from<T, C>(from, input);
  if (!r) return r.error().message();
  return test_table::show<T, C>(*r);
}

// In "AAE=" the third symbol leaves two spare bits, both zero, so it decodes to the bytes 00 01
// and is written back unchanged. In "AAF=" a spare bit is set, so the text is refused: 70 is the
// character code of F, and offset 2 counts symbols from 0. Pairs must have exactly two elements,
// and too few gives a different message from too many.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PairCodecs,
    testing::Values(
        Row{"pair_text", outcome<TextNumberPair>, R"(["a", 7])", From::text, R"(["a",7])"},
        Row{"pair_buffered", outcome<TextNumberPair>, R"(["a",7])", From::buffered, R"(["a",7])"},
        Row{"pair_parsed", outcome<TextNumberPair>, R"(["a",7])", From::parsed, R"(["a",7])"},
        Row{"pair_short", outcome<TextNumberPair>, R"(["a"])", From::buffered, "invalid length 1, expected a tuple of size 2"},
        Row{"pair_empty", outcome<TextNumberPair>, "[]", From::parsed, "invalid length 0, expected a tuple of size 2"},
        Row{"pair_long", outcome<TextNumberPair>, R"(["a",7,8])", From::buffered,
            "invalid length 3, expected 2 elements in sequence"},
        // The elements are read before the surplus is counted.
        Row{"pair_long_bad_second", outcome<TextNumberPair>, R"(["a",-7,8])", From::buffered,
            "invalid value: integer `-7`, expected u16"},
        Row{"pair_object", outcome<TextNumberPair>, R"({"a":7})", From::buffered, "invalid type: map, expected a tuple of size 2"},
        Row{"pair_text_positioned", outcome<TextNumberPair>, R"(["a",true])", From::text,
            "invalid type: boolean `true`, expected u16 at line 1 column 10"},
        Row{"bytes", outcome_with<Bytes, Base64Bytes>, R"("AAE=")", From::buffered, R"("AAE=")"},
        Row{"bytes_text", outcome_with<Bytes, Base64Bytes>, R"("AAF=")", From::text,
            "Invalid last symbol 70, offset 2. at line 1 column 6"},
        Row{"bytes_null", outcome_with<Bytes, Base64Bytes>, "null", From::parsed, "invalid type: null, expected a string"}),
    [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvo::json::test
