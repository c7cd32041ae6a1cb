#pragma once

// Brings a harness session in line with the task's options: the model, the
// permission level that follows from the runtime mode, and Plan mode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "json/value.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::deepseek {

// Steps already done stay done when a later one fails.
Result<void> apply_deepseek_session_options(std::uint16_t port, std::string_view session_id,
                                            const SessionOptions& options, const json::Value* projections,
                                            const std::unordered_set<std::string>& command_names);

}  // namespace orvo::providers::deepseek
