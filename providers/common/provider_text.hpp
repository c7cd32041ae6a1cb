#pragma once

// Token counts and error texts every driver derives from its agent's output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace orvo::providers {

// The tokens in context from a Claude-format usage object (the last of a
// non-empty "iterations" array when there is one): its input, cache and
// output counts added, saturating rather than wrapping; nothing for 0.
std::optional<std::uint64_t> read_stream_token_usage(const json::Value& usage);

// The lines of an agent's standard error that explain a failure: the first
// line mentioning "error" in any case, alone when it starts with "error:",
// else with the lines after it (six lines at most, 800 characters).
std::optional<std::string> extract_stderr_error(const std::vector<std::string>& lines);

// At most `max_chars` characters, then "…" when something was cut.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace orvo::providers
