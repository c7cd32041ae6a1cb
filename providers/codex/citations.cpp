/*
 * Rewrites citation spans in streamed text as numbered Markdown links. Search results first fill a
 * table from reference id to URL; each delta is then scanned for spans, whose ids are looked up
 * there. Numbers and unfinished spans live in the same state, so it must be reset between turns
 * and fed its deltas in order.
 */
#include "providers/codex/citations.hpp"

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::codex {

namespace {

constexpr std::string_view kOpen = "\xee\x88\x80";       // U+E200
constexpr std::string_view kClose = "\xee\x88\x81";      // U+E201
constexpr std::string_view kSeparator = "\xee\x88\x82";  // U+E202

std::string escape_markdown_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (const char c : url) {
    // An unescaped parenthesis could end the Markdown link target early: "a(b)" becomes "a\(b\)".
    if (c == '\\' || c == '(' || c == ')') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Decodes the last whole character, since white space beyond ASCII takes several bytes; empty text
// gives false.
bool ends_in_white_space(std::string_view text) {
  // Step back to the start of the last character.
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return false;
  --start;
  std::size_t pos = start;
  const auto last = decode_utf8(text, pos);
  return last && is_unicode_white_space(*last);
}

// The links of one span's body, joined by blanks; empty when it cites nothing known.
std::string span_links(CodexTurnTextState& state, std::string_view body) {
  std::string links;
  bool first_part = true;
  while (true) {
    const auto cut = body.find(kSeparator);
    const auto part = body.substr(0, cut);
    if (first_part) {
      // The first part names the kind of span; any other kind yields no links and so vanishes from
      // the text.
      if (part != "cite") return {};
      first_part = false;
    } else if (const auto url = state.reference_urls.find(part); url != state.reference_urls.end()) {
      // A number is given at first citation and reused later. With a and b known in a fresh turn,
      // citing b then a gives b 1 and a 2; unknown ids are skipped and use up no number.
      auto number = state.reference_numbers.find(part);
      if (number == state.reference_numbers.end())
        number = state.reference_numbers.emplace(std::string(part), state.next_number++).first;
      if (!links.empty()) links.push_back(' ');
      links += "[" + std::to_string(number->second) + "](" + escape_markdown_url(url->second) + ")";
    }
    if (cut == std::string_view::npos) break;
    body.remove_prefix(cut + kSeparator.size());
  }
  return links;
}

}  // namespace

void reset_codex_turn_text(CodexTurnTextState& state) {
  state.held_text.clear();
  state.last_reasoning_part.reset();
  state.reference_urls.clear();
  state.reference_numbers.clear();
  state.next_number = 1;
}

void record_codex_web_search_results(CodexTurnTextState& state, const json::Value& item) {
  const auto* type = string_at(&item, "type");
  const auto* results = member(&item, "results");
  if (!type || *type != "webSearch" || !results || !results->is_array()) return;
  for (const auto& result : results->as_array()) {
    if (!result.is_object()) continue;
    const auto* id = member(&result, "ref_id");
    if (!id) id = member(&result, "refId");
    const auto* url = non_empty_string_at(&result, "url");
    if (!id || !id->is_string() || id->as_string().empty() || !url) continue;
    // A repeated id takes the newer URL but keeps any number it already has.
    state.reference_urls.insert_or_assign(id->as_string(), *url);
  }
}

std::string rewrite_codex_citations(CodexTurnTextState& state, std::string_view delta) {
  // Text held from the last call goes in front, so a span cut between deltas is scanned again as a
  // whole.
  std::string working = std::move(state.held_text);
  state.held_text.clear();
  working.append(delta);
  std::string result;
  std::string_view rest = working;
  while (true) {
    const auto open = rest.find(kOpen);
    if (open == std::string_view::npos) {
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, open));
    const auto close = rest.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      // Held from the opening mark on; the text before it has already gone into the result.
      state.held_text = std::string(rest.substr(open));
      break;
    }
    const auto links = span_links(state, rest.substr(open + kOpen.size(), close - open - kOpen.size()));
    if (!links.empty()) {
      // Keeps a link from sticking to the word before it: "word" gets a blank, "word " does not.
      if (!result.empty() && !ends_in_white_space(result)) result.push_back(' ');
      result += links;
    }
    rest.remove_prefix(close + kClose.size());
  }
  return result;
}

}  // namespace orvo::providers::codex
