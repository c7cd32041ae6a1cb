/*
 * Builds the slash command list for one provider in one project. The provider's program is asked
 * for its own list first, then the provider's folders and the common ones are scanned, with each
 * folder entry tagged by where it came from. All entries then go through one merge that settles
 * repeated names and sorts for display, and last through a cut to the JSON budget. The order of
 * the scan tables and the stable sort together decide which of two equal entries survives, so both
 * are part of the behaviour. A missing home folder, program or program list leaves out its share
 * and the rest goes on.
 */
#include "catalogs/slash_command_catalog.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.hpp"
#include "catalogs/answer_fit.hpp"
#include "catalogs/command_files.hpp"
#include "json/json.hpp"
#include "providers/common/command_env.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SlashCommand;
using protocol::SlashCommandScope;

namespace {

// The folder a scan path is joined to. A base can be absent at run time, and its scans are then
// skipped; the claude base is filled in for the Claude provider alone.
enum class Base { project, home, claude };

// One folder scan: command files with their scope and template flag, or a
// skill folder.
struct FolderScan {
  Base base;
  std::string_view folder;
  // When true, the scan ignores scope and with_template, which matter to command files only.
  bool skills = false;
  SlashCommandScope scope = SlashCommandScope::skill;
  bool with_template = true;
};

// The with_template flag is handed on to collect_command_files; the Claude scans are the ones that
// turn it off.
constexpr FolderScan project_commands(std::string_view folder, bool with_template = true) {
  return {Base::project, folder, false, SlashCommandScope::project, with_template};
}
constexpr FolderScan user_commands(Base base, std::string_view folder, bool with_template = true) {
  return {base, folder, false, SlashCommandScope::user, with_template};
}
// Scope and template flag keep their defaults, since a skill scan does not read them.
constexpr FolderScan skills_in(Base base, std::string_view folder) { return {base, folder, true}; }

// The order within each list counts: of two entries with the same scope and name, the one scanned
// earlier is kept by the merge. Where a provider has both project and home folders of one kind,
// the project's come first.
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
    // These have no folders of their own here, but still get the common scans and whatever their
    // program reports.
    case ProviderKind::deep_seek:
    case ProviderKind::grok:
    case ProviderKind::kimi:
      break;
  }
  return {};
}

// Run after the provider's own scans, so at equal scope and name an entry from a provider folder
// wins over one from here.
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
  // Builtin is pulled to the front and the others move up by one, so a scope with the value 0 gets
  // 1 and stays behind it. Both ranks rest on the enumerator order of SlashCommandScope;
  // reordering that enum changes precedence and display.
  return scope == SlashCommandScope::builtin ? 0 : static_cast<int>(scope) + 1;
}

// Where an entry came from, in the order kept when an answer is cut: the
// user's own folders, the program's list, then the project's folders,
// which a cloned repository fills.
enum class Origin : std::uint8_t { user_folder, program, project_folder };

// A command with its origin kept beside it, because scope alone does not tell a project skill from
// a user's skill.
struct Found {
  SlashCommand command;
  Origin origin = Origin::program;
};

// Orders by rank, then by name byte for byte. The sort must stay stable: entries equal in both
// keep their input order, and merge_found relies on that to let the earlier scan win.
void sort_by(std::vector<Found>& found, int (*rank)(SlashCommandScope)) {
  std::stable_sort(found.begin(), found.end(), [rank](const Found& a, const Found& b) {
    const int ra = rank(a.command.scope), rb = rank(b.command.scope);
    if (ra != rb) return ra < rb;
    return a.command.name < b.command.name;
  });
}

// Keeps one entry per name. The first sort puts the preferred scope in front, the set lets the
// first of each name through, and the second sort restores display order. With "review" found in
// both project and user scope, the project entry comes first and the user's is dropped.
std::vector<Found> merge_found(std::vector<Found> found) {
  sort_by(found, precedence_rank);
  // Holds its own copies of the names, so moving an entry into kept does not disturb later
  // lookups.
  std::unordered_set<std::string> seen;
  std::vector<Found> kept;
  kept.reserve(found.size());
  for (Found& entry : found)
    if (seen.insert(entry.command.name).second) kept.push_back(std::move(entry));
  sort_by(kept, display_rank);
  return kept;
}

// Estimates the JSON size of a command from bounds on its texts, without writing it. An absent
// hint or template adds nothing beyond the fixed 64. fit_entries gets this next to the exact
// measure, written_size.
std::size_t command_json_bound(const SlashCommand& command) {
  return 64 + json_text_bound(command.name) + json_text_bound(command.description) +
         (command.argument_hint ? json_text_bound(*command.argument_hint) : 0) +
         (command.template_text ? json_text_bound(*command.template_text) : 0);
}

// The list in display order, cut to `budget` when it would not fit.
std::vector<SlashCommand> fit_commands(std::vector<Found> found, const fs::path& project_root, std::size_t budget,
                                       const CutNotice& notice) {
  std::vector<SlashCommand> commands;
  commands.reserve(found.size());
  // Indexes into the list by priority for the cut, while the list itself stays in display order.
  std::vector<std::size_t> order;
  order.reserve(found.size());
  // One pass per origin, so display order holds within each group. Origins program,
  // project_folder, user_folder, program give the order 2, 0, 3, 1.
  for (const Origin wanted : {Origin::user_folder, Origin::program, Origin::project_folder})
    for (std::size_t i = 0; i < found.size(); ++i)
      if (found[i].origin == wanted) order.push_back(i);
  // Positions stay the same as in found, so the indexes in order are valid for commands too.
  for (Found& entry : found) commands.push_back(std::move(entry.command));
  std::size_t kept = 0;
  // The long texts are measured, not written; the rest is written as is.
  const auto written_size = [](const SlashCommand& command) -> std::optional<std::size_t> {
    // The description is left out and a present template becomes an empty string, so its key is
    // still counted. An absent template stays absent.
    const SlashCommand skeleton{.name = command.name,
                                .scope = command.scope,
                                .argument_hint = command.argument_hint,
                                .template_text = command.template_text ? std::optional<std::string>("") : std::nullopt};
    auto text = json::to_string(skeleton);
    if (!text) return std::nullopt;
    // The 2 taken off are the quotes that the skeleton's empty string already counted: a
    // description of "hi" adds 2 bytes, not 4.
    return text->size() + json::escaped_size(command.description) - 2 +
           (command.template_text ? json::escaped_size(*command.template_text) - 2 : 0);
  };
  const std::vector<bool> keep = fit_entries(commands, order, budget, command_json_bound, written_size, kept);
  // Everything fits, so the list goes back whole and no notice is given.
  if (kept == commands.size()) return commands;
  std::vector<SlashCommand> fitted;
  fitted.reserve(kept);
  // Walks in display order, not priority order, so the shortened list needs no new sort. Moving
  // elements out leaves the size of commands unchanged, and the notice below still reports the
  // full count.
  for (std::size_t i = 0; i < commands.size(); ++i)
    if (keep[i]) fitted.push_back(std::move(commands[i]));
  if (notice)
    notice("warning: the slash commands for " + project_root.string() + " were cut to fit one answer: " +
           std::to_string(kept) + " of " + std::to_string(commands.size()) + " kept, the user's own first");
  return fitted;
}

}  // namespace

// The names are not always the enumerator's: cursor, deep_seek and oh_my_pi differ. A value
// outside the enum gives an empty name. There is no default case, which lets a compiler warn when
// a new provider is not handled.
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
  // An empty, relative or non-UTF-8 value is not an error; it is treated as unset and the home
  // folder decides.
  if (auto configured = env("CLAUDE_CONFIG_DIR");
      configured && is_valid_utf8(*configured) && configured->starts_with('/'))
    return fs::path(*configured);
  if (home) return *home / ".claude";
  return std::nullopt;
}

// Wraps the commands to share merge_found with discovery. The origin stays at its default and is
// thrown away, as nothing is cut here. Among equal scope and name, the caller's first entry wins.
std::vector<SlashCommand> merge_slash_commands(std::vector<SlashCommand> commands) {
  std::vector<Found> found;
  found.reserve(commands.size());
  for (SlashCommand& command : commands) found.push_back({std::move(command)});
  std::vector<SlashCommand> kept;
  for (Found& entry : merge_found(std::move(found))) kept.push_back(std::move(entry.command));
  return kept;
}

std::vector<SlashCommand> discover_slash_commands(ProviderKind provider, const fs::path& project_root,
                                                  const std::optional<std::string>& binary_override,
                                                  const ProbeDeadlines& deadlines, const platform::EnvLookup& env,
                                                  const CutNotice& notice, std::size_t budget) {
  // An override that cannot be resolved means no program, not the default.
  const auto program = binary_override ? providers::resolve_executable(*binary_override, env)
                                       : providers::find_executable(provider_program_name(provider), env);
  // Stays empty when there is no program or its listing fails; the folder scans below run either
  // way.
  std::vector<SlashCommand> reported;
  if (program) {
    if (auto listed = list_cli_slash_commands(provider, *program, project_root, deadlines, env))
      reported = std::move(*listed);
  }

  // Without a profile folder this stays empty, and the scans based on home are skipped.
  std::optional<fs::path> home;
  if (auto profile = platform::profile_dir(env)) home = std::move(*profile);
  const auto claude = provider == ProviderKind::claude ? claude_config_dir(home, env) : std::nullopt;

  std::vector<SlashCommand> commands;
  // Runs parallel to commands: origins[i] belongs to commands[i], which the loop that fills found
  // depends on.
  std::vector<Origin> origins;
  const auto run = [&](const FolderScan& scan) {
    // The project branch creates a temporary, so the whole expression yields a copy, and binding
    // it to a const reference keeps it alive until the lambda ends.
    const std::optional<fs::path>& base =
        scan.base == Base::home ? home : scan.base == Base::claude ? claude : std::optional<fs::path>(project_root);
    if (!base) return;
    const fs::path folder = *base / scan.folder;
    if (scan.skills) {
      collect_skill_commands(provider, folder, commands);
    } else {
      collect_command_files(folder, scan.scope, scan.with_template, commands);
    }
    // Tags just the entries this scan appended, since resize leaves existing elements alone. If
    // commands grew from 3 to 5, indexes 3 and 4 get this origin. It needs the collectors to
    // append at the end and never reorder.
    origins.resize(commands.size(), scan.base == Base::project ? Origin::project_folder : Origin::user_folder);
  };
  for (const FolderScan& scan : provider_scans(provider)) run(scan);
  for (const FolderScan& scan : kCommonScans) run(scan);

  std::vector<Found> found;
  found.reserve(commands.size() + reported.size());
  // Folder entries go in before the program's, so at equal scope and name the folder entry is
  // kept.
  for (std::size_t i = 0; i < commands.size(); ++i) found.push_back({std::move(commands[i]), origins[i]});
  for (SlashCommand& command : reported) found.push_back({std::move(command), Origin::program});
  // Merging comes before the cut, so repeated names use up none of the budget.
  return fit_commands(merge_found(std::move(found)), project_root, budget, notice);
}

}  // namespace orvo::catalogs
