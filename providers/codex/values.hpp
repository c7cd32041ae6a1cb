#pragma once

// Small conversions on both sides of the JSON-RPC conversation with the
// app-server: request ids as text and back, paths as JSON string literals,
// and the non-blank text of a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace orvo::providers::codex {

// A string id unchanged, any other value as its compact JSON ("7", "null").
std::string codex_request_id_text(const json::Value& id);

// The id to answer a request with: a number when `text` is an unsigned
// 64-bit decimal (one leading "+" allowed, leading zeros too), otherwise the
// text itself as a string.
json::Value codex_request_id_value(std::string_view text);

// `path` as a JSON string literal, quotation marks included.
std::string json_quote_path(std::string_view path);

// The value's text trimmed, when it is a string that is not blank.
std::optional<std::string> trimmed_nonempty_text(const json::Value* value);

// An integer within the signed 64-bit range; fractions and larger values
// count as none.
std::optional<std::int64_t> signed_integer(const json::Value* value);

// Any JSON number as a double.
std::optional<double> number_value(const json::Value* value);

// A string as its text, a number as its decimal JSON text; else nothing.
std::optional<std::string> id_text(const json::Value* value);

}  // namespace orvo::providers::codex
