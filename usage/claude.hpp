#pragma once

// The Claude plan: its five-hour and weekly windows from the Claude OAuth
// service, with the token of Claude Code's own credentials file, and the
// plan's name from the credentials or the account's profile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/usage.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage {

// Reads ~/.claude/.credentials.json (of the profile; CLAUDE_CONFIG_DIR
// plays no part), asks the usage endpoint, then the profile endpoint for
// the plan's name; `cli_version` goes into the User-Agent.
Result<protocol::PlanUsage> fetch_claude_plan_usage(std::optional<std::string> cli_version,
                                                    const UsageSystem& system = {});

// The plan's name from a subscription type and a rate-limit tier.
std::optional<std::string> claude_plan_label(std::optional<std::string_view> subscription,
                                             std::optional<std::string_view> tier);

// The windows of a usage answer: those of its `limits` list when that gives
// any, else those of its fixed members.
std::vector<protocol::PlanUsageWindow> read_claude_usage_windows(const json::Value& answer);

// The plan label a profile answer gives, if any.
std::optional<std::string> read_claude_profile_label(const json::Value& profile);

}  // namespace orvo::usage
