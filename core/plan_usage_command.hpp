#pragma once

// fetchPlanUsage: each provider with a plan to show has its own fetcher.

#include "base/error.hpp"
#include "protocol/command.hpp"
#include "protocol/response_payload.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::core {

// claude takes the command's cliVersion, grok its binaryOverride (the
// program found as a task start finds it), codex and openCode nothing;
// every other provider has no fetcher.
Result<protocol::ResponsePayload> fetch_plan_usage(const protocol::command::FetchPlanUsage& command,
                                                   const usage::UsageSystem& system);

}  // namespace orvo::core
