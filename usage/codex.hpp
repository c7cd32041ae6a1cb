#pragma once

// The Codex plan: its rate-limit windows from the ChatGPT account service,
// with the token of the Codex CLI's own sign-in file.

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/usage.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage {

// Reads ~/.codex/auth.json (of the profile; CODEX_HOME plays no part) and
// asks the usage endpoint once.
Result<protocol::PlanUsage> fetch_codex_plan_usage(const UsageSystem& system = {});

// The windows and plan of the endpoint's answer; nothing when it has no
// window.
std::optional<protocol::PlanUsage> read_codex_plan_usage(const json::Value& answer);

// Appends the primary and secondary window of one `rate_limit` object,
// labelled "<period> · <scope>" when a scope is given.
void push_codex_limit_windows(std::vector<protocol::PlanUsageWindow>& windows, const json::Value& rate_limit,
                              std::optional<std::string_view> scope);

}  // namespace orvo::usage
