#pragma once

// Lenient reads of agent output: a missing member, a member of the wrong
// type and a value that is not an object all read as nothing.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace orvo::providers {

inline const json::Value* member(const json::Value* value, std::string_view key) {
  return value && value->is_object() ? value->find(key) : nullptr;
}

// `path` is a member name, or a "/"-separated member path when it starts
// with "/".
inline const json::Value* member_at(const json::Value* value, std::string_view path) {
  if (!path.starts_with('/')) return member(value, path);
  while (value && path.starts_with('/')) {
    path.remove_prefix(1);
    const auto end = path.find('/');
    value = member(value, path.substr(0, end));
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
  }
  return value;
}

// The first of `paths` that exists, whatever its type.
inline const json::Value* first_present(const json::Value* value, std::initializer_list<std::string_view> paths) {
  for (auto path : paths)
    if (const auto* found = member_at(value, path)) return found;
  return nullptr;
}

inline const std::string* as_string(const json::Value* value) {
  return value && value->is_string() ? &value->as_string() : nullptr;
}

inline const std::string* string_at(const json::Value* value, std::string_view key) {
  return as_string(member_at(value, key));
}

inline const std::string* non_empty_string_at(const json::Value* value, std::string_view key) {
  const auto* text = string_at(value, key);
  return text && !text->empty() ? text : nullptr;
}

inline bool is_true(const json::Value* value) { return value && value->is_bool() && value->as_bool(); }

// A non-negative whole number, also when written as a float.
inline std::optional<std::uint64_t> count_of(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_u64()) return value->as_u64();
  if (value->is_f64()) {
    const double d = value->as_f64();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace orvo::providers
