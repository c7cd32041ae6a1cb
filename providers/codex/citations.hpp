#pragma once

// Web-search citations in the streamed answer. Codex marks a citation with
// private-use characters (U+E200 opens a span, U+E202 separates its parts,
// U+E201 closes it); the answer shows each cited source as a numbered
// Markdown link. A span cut between two deltas is held back until it closes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace orvo::providers::codex {

// One reasoning part of a turn.
struct ReasoningPartKey {
  std::string item_id;
  std::uint64_t index = 0;
  friend bool operator==(const ReasoningPartKey&, const ReasoningPartKey&) = default;
};

// The reader's own per-turn text state; only its thread touches it.
struct CodexTurnTextState {
  std::string held_text;
  std::optional<ReasoningPartKey> last_reasoning_part;
  std::map<std::string, std::string, std::less<>> reference_urls;
  std::map<std::string, std::uint64_t, std::less<>> reference_numbers;
  std::uint64_t next_number = 1;
};

// At each turn start: everything empty, numbering from 1.
void reset_codex_turn_text(CodexTurnTextState& state);

// Keeps the reference ids and URLs of a "webSearch" item's results.
void record_codex_web_search_results(CodexTurnTextState& state, const json::Value& item);

// The text of `delta` that can be shown now, citations written as links.
std::string rewrite_codex_citations(CodexTurnTextState& state, std::string_view delta);

}  // namespace orvo::providers::codex
