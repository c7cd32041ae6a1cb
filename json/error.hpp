#pragma once

// Reading errors and their texts. The texts follow one fixed grammar that the
// rest of the system and its peers know: "invalid type: FOUND, expected
// EXPECTED", "missing field `K`", and so on, with " at line L column C"
// appended to errors met while reading JSON text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/declare.hpp"
#include "json/value.hpp"

namespace orvo::json {

// A reading error on its way out. `positioned` is set once " at line L
// column C" has been appended; an error met in a buffered or parsed value has
// none of its own and gets the position of the text reader it passes through.
struct ReadError {
  std::string message;
  bool positioned = false;

  Error to_error() && { return Error(std::move(message)); }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

inline std::unexpected<ReadError> read_fail(std::string message) {
  return std::unexpected(ReadError{std::move(message), false});
}

// What was met, for the FOUND part of an error.
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, sequence, map, unit_variant, other };
  Kind kind = Kind::null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;  // the string met, or the words for `other`

  static Unexpected null() { return {}; }
  static Unexpected boolean(bool v) { return {Kind::boolean, v}; }
  static Unexpected unsigned_int(std::uint64_t v) { return {Kind::u64, false, v}; }
  static Unexpected signed_int(std::int64_t v) { return {Kind::i64, false, 0, v}; }
  static Unexpected floating(double v) { return {Kind::f64, false, 0, 0, v}; }
  static Unexpected string(std::string_view s) { return {Kind::string, false, 0, 0, 0, s}; }
  static Unexpected sequence() { return {Kind::sequence}; }
  static Unexpected map() { return {Kind::map}; }
  static Unexpected unit_variant() { return {Kind::unit_variant}; }
  static Unexpected of(const Value& v);
};

std::string describe(const Unexpected& unexpected);

// The standard error texts.
ReadError invalid_type(const Unexpected& found, std::string_view expected);
ReadError invalid_value(const Unexpected& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "unknown variant `S`, expected `a`", "... `a` or `b`", "... one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);

// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);
// "struct Name with N elements", the expectation of a record's array form.
std::string with_elements(std::string_view expecting, std::size_t n);

// A text as a quoted literal: in double quotes, with quotes, backslashes,
// control and invisible characters escaped ("a\"b", "\t").
std::string debug_quoted(std::string_view s);

// A float as the FOUND part shows it: every digit in positional notation,
// ".0" added to integral values ("1.0", "100000000000000000000.0", "0.00000025").
std::string display_float(double value);

}  // namespace orvo::json
