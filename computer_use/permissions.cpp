#include "computer_use/permissions.hpp"

#include <chrono>

#include "base/unicode.hpp"
#include "computer_use/helper_install.hpp"
#include "json/define.hpp"
#include "messages/protocol_catalog.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "workspace/git_runner.hpp"

namespace orvo::computer_use {

constexpr auto json_record(json::Of<HelperResponse>) {
  return json::record("HelperResponse", json::field("success", &HelperResponse::success),
                      json::field("error", &HelperResponse::error),
                      json::field("permissions", &HelperResponse::permissions));
}
ORVO_JSON_DEFINE(HelperResponse);

namespace {

// The probe has no time limit; the runner wants one, so it gets a century.
constexpr std::chrono::seconds kNoLimit = std::chrono::hours(24 * 365 * 100);

}  // namespace

Result<HelperResponse> read_helper_response_json(std::string_view bytes) { return json::read<HelperResponse>(bytes); }

Result<protocol::ComputerPermissions> probe_computer_permissions(bool prompt, const platform::EnvLookup& env) {
  const std::string request = prompt ? R"({"operation":"requestPermissions"})" : R"({"operation":"status"})";
  const auto helper = ORVO_TRY(install_computer_use_helper(env));

  platform::ProcessCommand command(helper);
  command.args = {prompt ? "request-permissions" : "status"};
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  auto child = platform::spawn(command);
  if (!child) return fail(std::move(child.error()).context("failed to start " + helper.string()));
  {
    platform::UniqueFd input = child->take_stdin();
    if (!input) return fail("computer-use helper stdin unavailable");
    // A few dozen bytes: far below what a pipe holds, so this never waits
    // on the helper.
    ORVO_TRY_VOID(platform::write_all(input.get(), request));
  }
  // Kept one byte past the limit and the rest drained, so a runaway helper
  // is told apart without holding all it writes.
  workspace::CollectOptions options;
  options.limit = kNoLimit;
  options.stdout_cap = kHelperOutputLimit + 1;
  options.stderr_cap = kHelperOutputLimit;
  auto output = workspace::collect_process(*child, options);
  if (!output) return fail(std::move(output.error()));
  if (output->stdout_bytes.size() > kHelperOutputLimit) return fail("computer-use helper returned too much data");
  if (!output->success()) {
    const std::string text = utf8_lossy(output->stderr_bytes);
    return fail("computer-use helper failed: " + std::string(trim_white_space(text)));
  }
  auto response = read_helper_response_json(output->stdout_bytes);
  if (!response) return fail(std::move(response.error()).context("computer-use helper returned invalid JSON"));
  if (response->success) return response->permissions.value_or(protocol::ComputerPermissions{});
  if (response->error) return fail(std::move(*response->error));
  return fail(messages::translate_text("computer_use.permission_check_failed"));
}

}  // namespace orvo::computer_use
