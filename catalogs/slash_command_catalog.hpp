#pragma once
// The slash commands a provider understands in a project: its command and
// skill folders, the common ones, and the program's own list, merged (one
// entry per name) and sorted for display. Never fails; every problem only
// shortens the list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/answer_fit.hpp"
#include "catalogs/command_probe.hpp"
#include "platform/folders.hpp"
#include "protocol/provider.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::catalogs {

// The program searched for a provider when no override is given.
std::string_view provider_program_name(protocol::ProviderKind provider);

// The Claude folder: CLAUDE_CONFIG_DIR when it is set, UTF-8 and absolute,
// else .claude under `home`; nothing without either.
std::optional<std::filesystem::path> claude_config_dir(const std::optional<std::filesystem::path>& home,
                                                       const platform::EnvLookup& env);

// Precedence by scope (Project, User, Skill, Builtin), the first of each
// name kept, then Builtin first for display; names byte for byte.
std::vector<protocol::SlashCommand> merge_slash_commands(std::vector<protocol::SlashCommand> commands);

// The list fits `budget` bytes of JSON: when it would not, the entries from
// the user's own folders are kept first, then the program's, then the
// project's, and `notice` hears how many were kept.
std::vector<protocol::SlashCommand> discover_slash_commands(
    protocol::ProviderKind provider, const std::filesystem::path& project_root,
    const std::optional<std::string>& binary_override, const ProbeDeadlines& deadlines = {},
    const platform::EnvLookup& env = platform::process_env(), const CutNotice& notice = {},
    std::size_t budget = catalog_answer_budget);

}  // namespace orvo::catalogs
