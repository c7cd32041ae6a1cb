#pragma once

// The text that carries a forked task's inherited Amp history into the
// first prompt of its new, empty Amp thread. Amp stores that first prompt
// like any other, so a later fork of the branch reads the history back out
// of the thread's export.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers::amp {

// Every branch prompt starts with this marker; nothing else Amp stores
// should.
inline constexpr std::string_view branch_context_marker = "ORVO_AMP_BRANCH_CONTEXT_V1 ";

// The marker, the context's byte length, the context, fixed instructions
// for the agent, then the prompt with its byte length. The context goes in
// unchecked.
std::string build_amp_branch_prompt(std::string_view branch_context, std::string_view prompt);

struct AmpBranchPrompt {
  std::vector<json::Value> messages;  // the inherited history, in order
  std::string prompt;
};

// Reads a text that starts with branch_context_marker. Every frame check
// comes before the context is parsed, so a damaged frame names what broke.
Result<AmpBranchPrompt> read_amp_branch_prompt(std::string_view text);

}  // namespace orvo::providers::amp
