#pragma once

// Computer Use for the agents that learn of it through their own
// configuration: OpenCode's inline configuration gains the JavaScript REPL
// as a local MCP server and the skill as an instruction file; Grok Build
// gets an isolated home, made by a preparer the caller passes in.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "computer_use/runtime.hpp"
#include "platform/folders.hpp"
#include "protocol/provider.hpp"

namespace orvo::computer_use {

// `user_config` is $OPENCODE_CONFIG_CONTENT (nothing when unset), merged
// with the runtime's REPL server under "mcp"/"orvo_js_repl" and its skill
// file under "instructions"; every other key keeps its value and place.
// Written compact, keys in order.
Result<std::string> merge_opencode_computer_use_config(const std::optional<std::string>& user_config,
                                                       const ComputerUsePaths& paths);

// What a launch with Computer Use gets: the runtime, and either OpenCode's
// configuration text or the Grok home the preparer made.
template <class GrokHome>
struct ComputerUseLaunchSetup {
  ComputerUseRuntime runtime;
  std::variant<std::string, GrokHome> setup;  // opencode_config, or grok_home
};

// Prepares the runtime (taking `events`), then the configuration of `kind`:
// OpenCode's from the daemon's own $OPENCODE_CONFIG_CONTENT, any other
// kind's home through `prepare_grok_home(paths)`, which returns
// Result<GrokHome>. A failure after the runtime was prepared releases it,
// so no process folder is left.
template <class GrokHomePreparer>
auto apply_opencode_computer_use_config(protocol::ProviderKind kind, protocol::RuntimeEventSender events,
                                        const GrokHomePreparer& prepare_grok_home,
                                        const platform::EnvLookup& env = platform::process_env())
    -> Result<ComputerUseLaunchSetup<typename std::invoke_result_t<const GrokHomePreparer&, ComputerUsePaths>::value_type>> {
  using GrokHome = typename std::invoke_result_t<const GrokHomePreparer&, ComputerUsePaths>::value_type;
  auto runtime = ORVO_TRY(prepare_computer_use_runtime(std::move(events), env));
  if (kind != protocol::ProviderKind::open_code) {
    auto home = ORVO_TRY(prepare_grok_home(runtime.paths()));
    return ComputerUseLaunchSetup<GrokHome>{std::move(runtime), std::move(home)};
  }
  auto config = ORVO_TRY(merge_opencode_computer_use_config(env("OPENCODE_CONFIG_CONTENT"), runtime.paths()));
  return ComputerUseLaunchSetup<GrokHome>{std::move(runtime), std::move(config)};
}

}  // namespace orvo::computer_use
