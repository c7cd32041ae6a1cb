#pragma once

// The method names of Grok Build's own extensions of the Agent Client
// Protocol, as its agent sends them.

#include <string_view>

namespace orvo::providers::grok {

// A question for the user; the agent may send either form.
inline constexpr std::string_view kAskUserQuestionMethod = "x.ai/ask_user_question";
inline constexpr std::string_view kAskUserQuestionExtMethod = "_x.ai/ask_user_question";
// The end of one prompt, with its id. Only this form is Grok's.
inline constexpr std::string_view kPromptCompleteMethod = "_x.ai/session/prompt_complete";

}  // namespace orvo::providers::grok
