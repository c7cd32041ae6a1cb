#pragma once

// The harness's approval and question requests (handle_deepseek_approval_…
// and handle_deepseek_question_…, declared with the driver thread's other
// entry points): shown to the user and kept until answered or withdrawn,
// or, for approvals in the modes that approve by themselves, answered at
// once. Runs on the driver thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/hooks.hpp"

namespace orvo::providers::deepseek {

// The next usable option at or after `position`, which moves past it.
std::optional<protocol::UserInputOption> next_deepseek_question_option(const json::Array& options,
                                                                       std::size_t& position);

// The next usable question at or after `position`, which moves past it;
// its id and option labels are appended to `answers`.
std::optional<protocol::UserInputQuestion> next_deepseek_question(const json::Array& questions, std::size_t& position,
                                                                  std::vector<PendingDeepSeekQuestionAnswer>& answers);

}  // namespace orvo::providers::deepseek
