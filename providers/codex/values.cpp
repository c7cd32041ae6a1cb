/*
 * Stateless conversions between JSON values, text and numbers. The readers that take a pointer
 * answer null and a value of the wrong type alike with nothing, so a lookup result can be passed
 * in directly.
 */
#include "providers/codex/values.hpp"

#include <charconv>
#include <limits>

#include "base/unicode.hpp"
#include "json/writer.hpp"

namespace orvo::providers::codex {

std::string codex_request_id_text(const json::Value& id) {
  if (id.is_string()) return id.as_string();
  return json::to_string(id);
}

json::Value codex_request_id_value(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Rejects signs, fractions and trailing letters up front, so "-5" and "7x" stay strings; "+007"
  // goes on and becomes 7.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return json::Value(text);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits beyond 64 bits, such as 18446744073709551616, end here and keep the whole text, a
  // leading "+" included.
  if (error != std::errc() || end != digits.data() + digits.size()) return json::Value(text);
  return json::Value(number);
}

std::string json_quote_path(std::string_view path) { return json::to_string(json::Value(path)); }

std::optional<std::string> trimmed_nonempty_text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto trimmed = trim_white_space(value->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> signed_integer(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_i64()) return value->as_i64();
  // Compared before the cast, so 9223372036854775808 gives nothing instead of a negative number.
  if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(value->as_u64());
  return std::nullopt;
}

std::optional<double> number_value(const json::Value* value) {
  if (!value) return std::nullopt;
  // Integers beyond 2^53 may be rounded, as a double cannot hold them all.
  if (value->is_u64()) return static_cast<double>(value->as_u64());
  if (value->is_i64()) return static_cast<double>(value->as_i64());
  if (value->is_f64()) return value->as_f64();
  return std::nullopt;
}

std::optional<std::string> id_text(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->as_string();
  if (value->is_number()) return json::to_string(*value);
  return std::nullopt;
}

}  // namespace orvo::providers::codex
