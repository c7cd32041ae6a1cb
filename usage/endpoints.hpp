#pragma once

// The remote services the usage fetches talk to. They are constants on
// purpose: a token read from a sign-in file must only ever reach its own
// service, so no setting or environment variable may point them elsewhere.

#include <string_view>

namespace orvo::usage {

inline constexpr std::string_view kCodexUsageUrl = "https://chatgpt.com/backend-api/wham/usage";
inline constexpr std::string_view kClaudeUsageUrl = "https://api.anthropic.com/api/oauth/usage";
inline constexpr std::string_view kClaudeProfileUrl = "https://api.anthropic.com/api/oauth/profile";
inline constexpr std::string_view kOpenCodeGoUsageUrl = "https://opencode.ai/zen/go/v1/usage";
inline constexpr std::string_view kModelPriceTableUrl =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";

}  // namespace orvo::usage
