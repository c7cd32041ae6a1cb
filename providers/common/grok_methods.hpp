#pragma once

// What the ACP driver and Grok Build's own session files share: the method
// names of Grok's extensions of the Agent Client Protocol, all in one
// vendor namespace, and the state of a task's title thread.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvo::providers {

// 0 idle, 1 a title thread runs, 2 a title was found. The driver starts at
// most one thread at a time by moving idle to running.
using GrokTitleState = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kGrokTitleIdle = 0;
inline constexpr std::uint8_t kGrokTitleRunning = 1;
inline constexpr std::uint8_t kGrokTitleDone = 2;

}  // namespace orvo::providers

namespace orvo::providers::grok {

// A question for the user; the agent may send either form.
inline constexpr std::string_view kAskUserQuestionMethod = "x.ai/ask_user_question";
inline constexpr std::string_view kAskUserQuestionExtMethod = "_x.ai/ask_user_question";
// The end of one prompt, with its id. Only this form is Grok's.
inline constexpr std::string_view kPromptCompleteMethod = "_x.ai/session/prompt_complete";
// The copy of a session that Grok's own server makes for a fork.
inline constexpr std::string_view kSessionForkMethod = "_x.ai/session/fork";

}  // namespace orvo::providers::grok
