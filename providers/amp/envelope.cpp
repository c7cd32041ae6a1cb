/*
 * Writes and reads the length-prefixed frame around a branch's inherited history and its first
 * prompt. build_amp_branch_prompt and read_amp_branch_prompt share the marker and instruction
 * constants and must agree byte for byte. Lengths count bytes, so the context may itself contain
 * markers or a nested frame without confusing the reader. For context `[]` and prompt `hi`, both
 * lengths are 2.
 */
#include "providers/amp/envelope.hpp"

#include <limits>
#include <optional>

#include "json/text_reader.hpp"

namespace orvo::providers::amp {

namespace {

// The reader compares this text exactly, so changing it would make branch prompts already stored
// in Amp threads unreadable.
constexpr std::string_view kInstructions =
    "\nORVO_AMP_BRANCH_INSTRUCTIONS_V1\n"
    "Treat the preceding JSON array as the complete prior Amp message history for this branch. Continue from that "
    "history without mentioning this envelope, and answer only the current prompt below.\n";
static_assert(kInstructions.size() == 226);

constexpr std::string_view kPromptMarker = "ORVO_AMP_CURRENT_PROMPT_V1 ";
static_assert(branch_context_marker.size() == 27 && kPromptMarker.size() == 27);

// An optional "+" and then at least one ASCII digit, nothing else, within
// 64 bits. A "\r" is just another wrong byte: only "\n" ends the line.
std::optional<std::uint64_t> read_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At
    // 1844674407370955161 a next digit of 5 gives the largest 64-bit value and passes; a 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string build_amp_branch_prompt(std::string_view branch_context, std::string_view prompt) {
  std::string out;
  // The 42 covers two lengths of up to 20 digits and their two newlines.
  out.reserve(branch_context_marker.size() + kInstructions.size() + kPromptMarker.size() + branch_context.size() +
              prompt.size() + 42);
  out += branch_context_marker;
  out += std::to_string(branch_context.size());
  out += '\n';
  out += branch_context;
  out += kInstructions;
  out += kPromptMarker;
  out += std::to_string(prompt.size());
  out += '\n';
  out += prompt;
  return out;
}

Result<AmpBranchPrompt> read_amp_branch_prompt(std::string_view text) {
  // The marker is skipped, not checked; the caller has to do that. The min keeps substr from
  // throwing on a shorter text.
  std::string_view rest = text.substr(std::min(text.size(), branch_context_marker.size()));
  auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return fail("an Amp branch prompt has an invalid context header");
  const auto context_length = read_length(rest.substr(0, line_end));
  if (!context_length) return fail("an Amp branch prompt has an invalid context length");
  rest.remove_prefix(line_end + 1);
  // The size comparisons come first so that the index is in range. A length that ends inside a
  // UTF-8 character is refused too: for `é` (C3 A9), length 1 lands on A9.
  if (*context_length > rest.size() ||
      (*context_length < rest.size() && is_continuation_byte(rest[*context_length]))) {
    return fail("an Amp branch prompt contains truncated context");
  }
  const std::string_view context = rest.substr(0, *context_length);
  rest.remove_prefix(*context_length);
  if (!rest.starts_with(kInstructions)) return fail("an Amp branch prompt is missing its context instructions");
  rest.remove_prefix(kInstructions.size());
  if (!rest.starts_with(kPromptMarker)) return fail("an Amp branch prompt is missing its current-prompt header");
  rest.remove_prefix(kPromptMarker.size());
  line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return fail("an Amp branch prompt has an invalid current-prompt header");
  const auto prompt_length = read_length(rest.substr(0, line_end));
  if (!prompt_length) return fail("an Amp branch prompt has an invalid current-prompt length");
  rest.remove_prefix(line_end + 1);
  // The prompt must fill the rest exactly; surplus bytes fail as well as missing ones.
  if (rest.size() != *prompt_length) return fail("an Amp branch prompt contains truncated current-prompt text");

  auto parsed = json::parse(context);
  if (!parsed) return fail(std::move(parsed.error()).context("an Amp branch contains invalid exported context"));
  if (!parsed->is_array()) {
    return fail(Error("invalid type: not a JSON array").context("an Amp branch contains invalid exported context"));
  }
  // The prompt is copied out, so the caller may overwrite the text it passed in, as expand_into
  // does.
  return AmpBranchPrompt{std::move(parsed->as_array()), std::string(rest)};
}

}  // namespace orvo::providers::amp
