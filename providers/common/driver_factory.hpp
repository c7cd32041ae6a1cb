#pragma once

// The provider table and the helpers that fill the launcher table's shared
// rows. open_provider_session and resolve_provider_binary are declared with
// the transport interface (provider_transport.hpp).

#include <array>
#include <functional>
#include <string_view>

#include "providers/common/provider_transport.hpp"
#include "platform/folders.hpp"
#include "protocol/provider.hpp"

namespace orvo::providers {

// One provider: its name in messages and the command looked for on the
// PATH when the user set no program of their own.
struct ProviderInfo {
  protocol::ProviderKind kind;
  std::string_view display_name;
  std::string_view command_name;
};

// Indexed by ProviderKind's value.
inline constexpr std::array<ProviderInfo, 11> provider_table{{
    {protocol::ProviderKind::amp, "Amp", "amp"},
    {protocol::ProviderKind::claude, "Claude Code", "claude"},
    {protocol::ProviderKind::codex, "Codex CLI", "codex"},
    {protocol::ProviderKind::cursor, "Cursor CLI", "cursor-agent"},
    {protocol::ProviderKind::deep_seek, "DeepSeek Harness", "dsh"},
    {protocol::ProviderKind::fx, "Fx", "fx"},
    {protocol::ProviderKind::open_code, "OpenCode", "opencode"},
    {protocol::ProviderKind::grok, "Grok Build", "grok"},
    {protocol::ProviderKind::kimi, "Kimi Code", "kimi"},
    {protocol::ProviderKind::oh_my_pi, "Oh My Pi", "omp"},
    {protocol::ProviderKind::pi, "Pi", "pi"},
}};

const ProviderInfo& provider_info(protocol::ProviderKind kind);

// The provider whose cursor this is, and its display name, for a launcher
// refusing another provider's cursor.
protocol::ProviderKind cursor_provider(const protocol::ProviderResumeCursor& cursor);
std::string_view cursor_display_name(const protocol::ProviderResumeCursor& cursor);

// One launcher serving the four agents that speak the same agent protocol
// (Cursor, Fx, Grok, Kimi); it is told which of them to start.
using AgentKindLauncher = std::function<Result<std::shared_ptr<ProviderTransport>>(
    protocol::ProviderKind kind, DriverStartOptions options, protocol::RuntimeEventSender events)>;
void install_agent_protocol_launcher(ProviderLaunchers& launchers, const AgentKindLauncher& launcher);

// One launcher serving Pi and Oh My Pi, told by `oh_my_pi` which product it starts.
using PiProductLauncher = std::function<Result<std::shared_ptr<ProviderTransport>>(
    bool oh_my_pi, DriverStartOptions options, protocol::RuntimeEventSender events)>;
void install_pi_launcher(ProviderLaunchers& launchers, const PiProductLauncher& launcher);

// Where a provider's program is: the override through resolve_executable,
// with no fallback (a blank one finds nothing), else the provider's command
// name through find_executable. The task start and the plan-usage command
// look alike.
std::optional<std::filesystem::path> find_provider_program(protocol::ProviderKind kind,
                                                           const std::optional<std::string>& override_program,
                                                           const platform::EnvLookup& env = platform::process_env());

// resolve_provider_binary with the executable search's environment given,
// for tests that must not see the machine's own PATH.
Result<std::filesystem::path> resolve_provider_binary(const protocol::DaemonSettings& settings,
                                                      protocol::ProviderKind kind, const platform::EnvLookup& env);

}  // namespace orvo::providers
