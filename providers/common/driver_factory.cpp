#include "providers/common/driver_factory.hpp"

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "providers/common/command_env.hpp"

namespace orvo::providers {

namespace {

constexpr std::size_t row_of(protocol::ProviderKind kind) { return static_cast<std::size_t>(kind); }

// The table is indexed by kind: a row out of place would name the wrong
// provider in every message.
constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < provider_table.size(); ++i) {
    if (row_of(provider_table[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_in_kind_order());
static_assert(provider_table.size() == std::tuple_size_v<decltype(ProviderLaunchers::rows)>);

}  // namespace

const ProviderInfo& provider_info(protocol::ProviderKind kind) { return provider_table.at(row_of(kind)); }

protocol::ProviderKind cursor_provider(const protocol::ProviderResumeCursor& cursor) {
  // In the order of the cursor's alternatives, which is not the kinds' order.
  static constexpr std::array<protocol::ProviderKind, 11> kinds{
      protocol::ProviderKind::amp,       protocol::ProviderKind::claude,    protocol::ProviderKind::codex,
      protocol::ProviderKind::cursor,    protocol::ProviderKind::open_code, protocol::ProviderKind::deep_seek,
      protocol::ProviderKind::fx,        protocol::ProviderKind::grok,      protocol::ProviderKind::kimi,
      protocol::ProviderKind::oh_my_pi,  protocol::ProviderKind::pi};
  static_assert(kinds.size() == std::variant_size_v<protocol::ProviderResumeCursor>);
  return kinds[cursor.index()];
}

std::string_view cursor_display_name(const protocol::ProviderResumeCursor& cursor) {
  return provider_info(cursor_provider(cursor)).display_name;
}

void install_agent_protocol_launcher(ProviderLaunchers& launchers, const AgentKindLauncher& launcher) {
  for (auto kind : {protocol::ProviderKind::cursor, protocol::ProviderKind::fx, protocol::ProviderKind::grok,
                    protocol::ProviderKind::kimi}) {
    launchers.rows[row_of(kind)] = [launcher, kind](DriverStartOptions options, protocol::RuntimeEventSender events) {
      return launcher(kind, std::move(options), std::move(events));
    };
  }
}

void install_pi_launcher(ProviderLaunchers& launchers, const PiProductLauncher& launcher) {
  for (auto kind : {protocol::ProviderKind::oh_my_pi, protocol::ProviderKind::pi}) {
    bool oh_my_pi = kind == protocol::ProviderKind::oh_my_pi;
    launchers.rows[row_of(kind)] = [launcher, oh_my_pi](DriverStartOptions options,
                                                        protocol::RuntimeEventSender events) {
      return launcher(oh_my_pi, std::move(options), std::move(events));
    };
  }
}

Result<std::shared_ptr<ProviderTransport>> open_provider_session(const ProviderLaunchers& launchers,
                                                                 protocol::ProviderKind kind,
                                                                 DriverStartOptions options,
                                                                 protocol::RuntimeEventSender events) {
  const ProviderLauncher& launcher = launchers.rows.at(row_of(kind));
  // `options` and `events` are released here when the start fails early,
  // and by the launcher in every other case.
  // The daemon's table fills every row; a table a test made may not.
  if (!launcher) return fail("no launcher is installed for " + std::string(provider_info(kind).display_name));
  return launcher(std::move(options), std::move(events));
}

Result<std::filesystem::path> resolve_provider_binary(const protocol::DaemonSettings& settings,
                                                      protocol::ProviderKind kind, const platform::EnvLookup& env) {
  auto override_entry = settings.provider_binary_overrides.find(kind);
  auto found = find_provider_program(kind,
                                     override_entry != settings.provider_binary_overrides.end()
                                         ? std::optional<std::string>(override_entry->second)
                                         : std::nullopt,
                                     env);
  if (!found) return fail(std::string(provider_info(kind).display_name) + " is not installed on the daemon");
  return std::move(*found);
}

std::optional<std::filesystem::path> find_provider_program(protocol::ProviderKind kind,
                                                           const std::optional<std::string>& override_program,
                                                           const platform::EnvLookup& env) {
  // An override the user set is final: falling back to the PATH would run
  // a program they chose not to.
  if (override_program) return resolve_executable(*override_program, env);
  return find_executable(provider_info(kind).command_name, env);
}

Result<std::filesystem::path> resolve_provider_binary(const protocol::DaemonSettings& settings,
                                                      protocol::ProviderKind kind) {
  // A program installed through a version manager is only on the login
  // shell's PATH; the first lookup of the run waits for its capture.
  ensure_login_environment();
  return resolve_provider_binary(settings, kind, platform::process_env());
}

}  // namespace orvo::providers
