/*
 * Turns an agent's raw output into the few values shown for it. read_stream_token_usage reduces a
 * usage object to one count, and extract_stderr_error picks the lines that explain a failure and
 * passes them through truncate_chars, which bounds them in characters rather than bytes. The
 * functions keep no state between calls.
 */
#include "providers/common/provider_text.hpp"

#include <limits>

#include "base/unicode.hpp"

namespace orvo::providers {

namespace {

constexpr std::size_t kErrorLineChars = 400;
constexpr std::size_t kErrorTextChars = 800;
constexpr std::size_t kErrorTextLines = 6;

std::uint64_t token_count(const json::Value& usage, std::string_view key) {
  // A member that is missing or not an unsigned integer counts as 0, so it does not discard the
  // others.
  const auto* member = usage.find_last(key);
  return member && member->is_u64() ? member->as_u64() : 0;
}

}  // namespace

std::optional<std::uint64_t> read_stream_token_usage(const json::Value& usage) {
  if (!usage.is_object()) return std::nullopt;
  const json::Value* counted = &usage;
  if (const auto* iterations = usage.find_last("iterations");
      iterations && iterations->is_array() && !iterations->as_array().empty()) {
    counted = &iterations->as_array().back();
    if (!counted->is_object()) return std::nullopt;
  }
  std::uint64_t sum = 0;
  for (auto key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    const auto count = token_count(*counted, key);
    // Compares against the room left before adding, since the addition itself would wrap: with 5
    // left below the maximum, a count of 10 gives the maximum.
    sum = count > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + count;
  }
  if (sum == 0) return std::nullopt;
  return sum;
}

std::optional<std::string> extract_stderr_error(const std::vector<std::string>& lines) {
  std::size_t first = 0;
  while (first < lines.size() && to_ascii_lower(lines[first]).find("error") == std::string::npos) ++first;
  if (first == lines.size()) return std::nullopt;
  const auto head = trim_white_space(lines[first]);
  if (to_ascii_lower(head).starts_with("error:")) return truncate_chars(head, kErrorLineChars);
  std::string text;
  // Blank lines are skipped but still use up one of the six places.
  for (std::size_t i = first; i < lines.size() && i < first + kErrorTextLines; ++i) {
    const auto line = trim_white_space(lines[i]);
    if (line.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(line);
    if (utf8_char_count(text) >= kErrorTextChars) break;
  }
  return truncate_chars(text, kErrorTextChars);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = utf8_prefix_bytes(text, max_chars);
  if (cut == text.size()) return std::string(text);
  // The ellipsis comes on top of the limit: "abcd" with 3 gives "abc…", four characters.
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace orvo::providers
