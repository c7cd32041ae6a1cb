#pragma once

// Enumerations that the front end sends as plain strings inside otherwise
// read commands (the provider and the two modes of start and applyOptions)
// are turned into values only where they are used, with this error. Needs
// the enumeration's declaration in sight: include it in the family's .cpp.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/union.hpp"

namespace orvo::protocol {

// The exact name of one value of E, or "invalid protocol enum value " and
// the text as a quoted literal, over the unknown-variant error of E.
template <json::EnumType E>
Result<E> parse_protocol_enum(std::string_view text) {
  auto value = json::enum_lookup<E>(text);
  if (value) return *value;
  return std::unexpected(
      Error(std::move(value.error().message)).context("invalid protocol enum value " + json::debug_quoted(text)));
}

}  // namespace orvo::protocol
