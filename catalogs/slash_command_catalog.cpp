#include "catalogs/slash_command_catalog.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.hpp"
#include "catalogs/command_files.hpp"
#include "providers/common/command_env.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SlashCommand;
using protocol::SlashCommandScope;

namespace {

enum class Base { project, home, claude };

// One folder scan: command files with their scope and template flag, or a
// skill folder.
struct FolderScan {
  Base base;
  std::string_view folder;
  bool skills = false;
  SlashCommandScope scope = SlashCommandScope::skill;
  bool with_template = true;
};

constexpr FolderScan project_commands(std::string_view folder, bool with_template = true) {
  return {Base::project, folder, false, SlashCommandScope::project, with_template};
}
constexpr FolderScan user_commands(Base base, std::string_view folder, bool with_template = true) {
  return {base, folder, false, SlashCommandScope::user, with_template};
}
constexpr FolderScan skills_in(Base base, std::string_view folder) { return {base, folder, true}; }

std::vector<FolderScan> provider_scans(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::amp:
      return {skills_in(Base::home, ".config/agents/skills")};
    case ProviderKind::claude:
      return {project_commands(".claude/commands", false), user_commands(Base::claude, "commands", false),
              skills_in(Base::project, ".claude/skills"), skills_in(Base::claude, "skills")};
    case ProviderKind::codex:
      return {skills_in(Base::project, ".codex/skills"), user_commands(Base::home, ".codex/prompts"),
              skills_in(Base::home, ".codex/skills")};
    case ProviderKind::cursor:
      return {project_commands(".cursor/commands"), skills_in(Base::project, ".cursor/skills"),
              user_commands(Base::home, ".cursor/commands"), skills_in(Base::home, ".cursor/skills")};
    case ProviderKind::fx:
      return {skills_in(Base::project, "skills"),          skills_in(Base::project, ".opencode/skills"),
              skills_in(Base::project, ".codex/skills"),   skills_in(Base::project, ".claude/skills"),
              skills_in(Base::project, ".claw/skills"),    skills_in(Base::home, ".fx/skills"),
              skills_in(Base::home, ".config/opencode/skills"), skills_in(Base::home, ".codex/skills"),
              skills_in(Base::home, ".claude/skills"),     skills_in(Base::home, ".claw/skills")};
    case ProviderKind::open_code:
      return {project_commands(".opencode/command"), skills_in(Base::project, ".opencode/skills"),
              skills_in(Base::project, ".claude/skills"), user_commands(Base::home, ".config/opencode/command"),
              skills_in(Base::home, ".config/opencode/skills"), skills_in(Base::home, ".claude/skills")};
    case ProviderKind::oh_my_pi:
      return {project_commands(".omp/commands"), skills_in(Base::project, ".omp/skills"),
              user_commands(Base::home, ".omp/agent/commands"), skills_in(Base::home, ".omp/agent/skills")};
    case ProviderKind::pi:
      return {project_commands(".pi/prompts"), skills_in(Base::project, ".pi/skills"),
              user_commands(Base::home, ".pi/agent/prompts"), skills_in(Base::home, ".pi/agent/skills")};
    case ProviderKind::deep_seek:
    case ProviderKind::grok:
    case ProviderKind::kimi:
      break;
  }
  return {};
}

constexpr FolderScan kCommonScans[] = {
    skills_in(Base::project, ".agents/skills"),
    skills_in(Base::home, ".agents/skills"),
    project_commands(".tindlewharf/commands"),
    project_commands(".orvo/commands"),
    user_commands(Base::home, ".config/tindlewharf/commands"),
    user_commands(Base::home, ".config/orvo/commands"),
};

// Project, User, Skill, Builtin: the order that settles a repeated name.
int precedence_rank(SlashCommandScope scope) { return static_cast<int>(scope); }
// Builtin, Project, User, Skill: the order of display.
int display_rank(SlashCommandScope scope) {
  return scope == SlashCommandScope::builtin ? 0 : static_cast<int>(scope) + 1;
}

void sort_by(std::vector<SlashCommand>& commands, int (*rank)(SlashCommandScope)) {
  std::stable_sort(commands.begin(), commands.end(), [rank](const SlashCommand& a, const SlashCommand& b) {
    const int ra = rank(a.scope), rb = rank(b.scope);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
}

}  // namespace

std::string_view provider_program_name(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::amp: return "amp";
    case ProviderKind::claude: return "claude";
    case ProviderKind::codex: return "codex";
    case ProviderKind::cursor: return "cursor-agent";
    case ProviderKind::deep_seek: return "dsh";
    case ProviderKind::fx: return "fx";
    case ProviderKind::open_code: return "opencode";
    case ProviderKind::grok: return "grok";
    case ProviderKind::kimi: return "kimi";
    case ProviderKind::oh_my_pi: return "omp";
    case ProviderKind::pi: return "pi";
  }
  return {};
}

std::optional<fs::path> claude_config_dir(const std::optional<fs::path>& home, const platform::EnvLookup& env) {
  if (auto configured = env("CLAUDE_CONFIG_DIR");
      configured && is_valid_utf8(*configured) && configured->starts_with('/'))
    return fs::path(*configured);
  if (home) return *home / ".claude";
  return std::nullopt;
}

std::vector<SlashCommand> merge_slash_commands(std::vector<SlashCommand> commands) {
  sort_by(commands, precedence_rank);
  std::unordered_set<std::string> seen;
  std::vector<SlashCommand> kept;
  kept.reserve(commands.size());
  for (SlashCommand& command : commands)
    if (seen.insert(command.name).second) kept.push_back(std::move(command));
  sort_by(kept, display_rank);
  return kept;
}

std::vector<SlashCommand> discover_slash_commands(ProviderKind provider, const fs::path& project_root,
                                                  const std::optional<std::string>& binary_override,
                                                  const ProbeDeadlines& deadlines, const platform::EnvLookup& env) {
  // An override that cannot be resolved means no program, not the default.
  const auto program = binary_override ? providers::resolve_executable(*binary_override, env)
                                       : providers::find_executable(provider_program_name(provider), env);
  std::vector<SlashCommand> reported;
  if (program) {
    if (auto listed = list_cli_slash_commands(provider, *program, project_root, deadlines, env))
      reported = std::move(*listed);
  }

  std::optional<fs::path> home;
  if (auto profile = platform::profile_dir(env)) home = std::move(*profile);
  const auto claude = provider == ProviderKind::claude ? claude_config_dir(home, env) : std::nullopt;

  std::vector<SlashCommand> commands;
  const auto run = [&](const FolderScan& scan) {
    const std::optional<fs::path>& base =
        scan.base == Base::home ? home : scan.base == Base::claude ? claude : std::optional<fs::path>(project_root);
    if (!base) return;
    const fs::path folder = *base / scan.folder;
    if (scan.skills) {
      collect_skill_commands(provider, folder, commands);
    } else {
      collect_command_files(folder, scan.scope, scan.with_template, commands);
    }
  };
  for (const FolderScan& scan : provider_scans(provider)) run(scan);
  for (const FolderScan& scan : kCommonScans) run(scan);

  commands.insert(commands.end(), std::make_move_iterator(reported.begin()), std::make_move_iterator(reported.end()));
  return merge_slash_commands(std::move(commands));
}

}  // namespace orvo::catalogs
