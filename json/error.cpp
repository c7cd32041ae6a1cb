/*
 * Turns a value that was met into the words of a reading error. Unexpected::of sorts a parsed
 * value into a kind, describe renders that kind as text, and the builders further down set the
 * text into a full message. Strings pass through debug_quoted and floats through display_float,
 * which lays out the digits it gets from decompose_shortest. No position is added here: each
 * ReadError is built with `positioned` left false.
 */
#include "json/error.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "json/number_format.hpp"

namespace orvo::json {

// The string case keeps a view rather than a copy, so the result has to be described while the
// text of `v` is still alive.
Unexpected Unexpected::of(const Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return null();
    case json::Kind::boolean: return boolean(v.as_bool());
    case json::Kind::u64: return unsigned_int(v.as_u64());
    case json::Kind::i64: return signed_int(v.as_i64());
    case json::Kind::f64: return floating(v.as_f64());
    case json::Kind::string: return string(v.as_string());
    case json::Kind::array: return sequence();
    case json::Kind::object: return map();
  }
  return null();
}

namespace {

// Covers control characters, the soft hyphen, zero-width and direction marks, line separators and
// the byte order mark. Tab, newline, carriage return and NUL have short escapes in debug_quoted
// and do not get this far.
bool escaped_in_debug(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    auto scalar = decode_utf8(s, pos);
    if (!scalar) {
      out += "\\u{fffd}";
      pos = start + 1;
      continue;
    }
    char32_t c = *scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped_in_debug(c))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::string display_float(double value) {
  // Non-finite values must leave before decompose_shortest, which expects digits followed by an
  // exponent.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  auto parts = decompose_shortest(value);
  std::string out = parts.negative ? "-" : "";
  // value = 0.digits * 10^point
  const std::string& digits = parts.digits;
  int point = parts.point;
  // The sign of `point` and the digit count choose the layout: 0.05 has digits "5" and point -1,
  // giving "0.05"; 12.5 has "125" and 2; 300 has "3" and 3, so two zeros are appended before ".0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Unexpected& u) {
  switch (u.kind) {
    case Unexpected::Kind::null: return "null";
    case Unexpected::Kind::boolean: return u.b ? "boolean `true`" : "boolean `false`";
    case Unexpected::Kind::u64: return fmt::format("integer `{}`", u.u);
    case Unexpected::Kind::i64: return fmt::format("integer `{}`", u.i);
    case Unexpected::Kind::f64: return fmt::format("floating point `{}`", display_float(u.d));
    case Unexpected::Kind::string: return "string " + debug_quoted(u.text);
    case Unexpected::Kind::sequence: return "sequence";
    case Unexpected::Kind::map: return "map";
    case Unexpected::Kind::unit_variant: return "unit variant";
    // The words for `other` go out as they are, without the quotes a met string gets.
    case Unexpected::Kind::other: return std::string(u.text);
  }
  return {};
}

ReadError invalid_type(const Unexpected& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

ReadError invalid_value(const Unexpected& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

ReadError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", found);
  if (names.empty()) return {out + "there are no variants"};
  out += "expected ";
  if (names.size() == 1) return {out + fmt::format("`{}`", names[0])};
  if (names.size() == 2) return {out + fmt::format("`{}` or `{}`", names[0], names[1])};
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return {out};
}

// States how many elements were wanted: three items for a two-field record read as "invalid length
// 3, expected 2 elements in sequence" when the source is buffered.
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

}  // namespace orvo::json
