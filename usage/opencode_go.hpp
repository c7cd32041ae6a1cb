#pragma once

// The OpenCode Go plan: its rolling, weekly and monthly windows from the
// OpenCode service, with the API key OpenCode itself uses.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/folders.hpp"
#include "protocol/usage.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage {

// The key, searched in order: OPENCODE_AUTH_CONTENT (which ends the search
// once it parses as JSON), the auth file under the data folder, then
// OPENCODE_API_KEY. Nothing when none gives a key.
std::optional<std::string> find_opencode_go_key(const platform::EnvLookup& env);

// The key of an auth document's api-type "opencode-go" entry, trimmed.
std::optional<std::string> opencode_go_key_of(const json::Value& auth);

// Nothing, with no request made, when no key is found.
Result<std::optional<protocol::PlanUsage>> fetch_opencode_go_plan_usage(const UsageSystem& system = {});

// The windows of the answer's `usage` object, rolling, weekly, monthly.
std::vector<protocol::PlanUsageWindow> read_opencode_go_windows(const json::Value& usage);

}  // namespace orvo::usage
