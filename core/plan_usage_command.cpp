/*
 * Chooses the usage fetcher by the command's provider and wraps what it returns in a
 * PlanUsagePayload. A fetcher that fails ends the command with its error through ORVO_TRY, so a
 * payload goes out only with a usage result in it.
 */
#include "core/plan_usage_command.hpp"

#include "providers/common/command_env.hpp"
#include "providers/common/driver_factory.hpp"
#include "usage/claude.hpp"
#include "usage/codex.hpp"
#include "usage/grok.hpp"
#include "usage/opencode_go.hpp"

namespace orvo::core {

Result<protocol::ResponsePayload> fetch_plan_usage(const protocol::command::FetchPlanUsage& command,
                                                   const usage::UsageSystem& system) {
  using protocol::ProviderKind;
  using protocol::PlanUsagePayload;
  switch (command.provider) {
    case ProviderKind::claude:
      return PlanUsagePayload{ORVO_TRY(usage::fetch_claude_plan_usage(command.cli_version, system))};
    case ProviderKind::codex:
      return PlanUsagePayload{ORVO_TRY(usage::fetch_codex_plan_usage(system))};
    case ProviderKind::open_code:
      return PlanUsagePayload{ORVO_TRY(usage::fetch_opencode_go_plan_usage(system))};
    case ProviderKind::grok: {
      // grok may be installed through a version manager, on the login
      // shell's PATH only.
      providers::ensure_login_environment();
      // The search has to follow ensure_login_environment, or a grok that is only on the login
      // shell's PATH would be missed. Unlike the fetchers above, the probe is given this program
      // and not `system`.
      const auto program = providers::find_provider_program(ProviderKind::grok, command.binary_override);
      if (!program) return fail("grok is not installed");
      return PlanUsagePayload{ORVO_TRY(usage::probe_grok_plan_usage(*program))};
    }
    default:
      return fail("provider has no plan usage fetcher");
  }
}

}  // namespace orvo::core
