/*
 * Each handler here returns at once, so an approval or question message passed to it changes no
 * driver state, sends no runtime event and gives the server no answer.
 */
#include "providers/deepseek/hooks.hpp"

// Until these kinds are translated, their bodies are dropped.

namespace orvo::providers::deepseek {

void handle_deepseek_approval_requested(DeepSeekSessionLink&, DeepSeekDriverState&, const json::Value&,
                                        const json::Value*) {}

void handle_deepseek_approval_resolved(DeepSeekSessionLink&, DeepSeekDriverState&, const json::Value&) {}

void handle_deepseek_question_requested(DeepSeekSessionLink&, DeepSeekDriverState&, const json::Value&,
                                        const json::Value*) {}

void handle_deepseek_question_resolved(DeepSeekSessionLink&, DeepSeekDriverState&, const json::Value&) {}

}  // namespace orvo::providers::deepseek
