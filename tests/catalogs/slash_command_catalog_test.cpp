/*
 * Checks how slash commands are gathered, merged, sorted and cut to size. Merging and the choice
 * of the Claude folder are tested on plain values. The Discovery tests write command and skill
 * folders into a temporary home and project, put fake programs into the only folder on PATH, and
 * compare what discover_slash_commands returns. The listing helper turns a result into one string,
 * so a single comparison pins names, scopes and order together.
 */
#include <gtest/gtest.h>

#include "catalogs/slash_command_catalog.hpp"
#include "json/json.hpp"
#include "tests/support/fake_command_lister.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SlashCommand;
using Scope = protocol::SlashCommandScope;
using test_support::write_text;
using test_support::FakeLister;

std::string listing(const std::vector<SlashCommand>& commands) {
  // Indexed by the number of the scope, so the names must stand in the order of the enumerators. A
  // new scope needs an entry here, or the lookup would read past the end.
  static constexpr const char* kScopes[] = {"Project", "User", "Skill", "Builtin"};
  std::string out;
  for (const auto& c : commands) out += c.name + ":" + kScopes[static_cast<int>(c.scope)] + " ";
  return out;
}

// Two orders are at work. For one name, project beats skill and user beats built in. For display,
// built-in commands come first, then project and user, so the scope shown first is not the one
// that wins.
TEST(MergeSlashCommands, KeepsTheBestOfEachNameAndSortsForDisplay) {
  const auto command = [](std::string name, Scope scope, std::string description = "") {
    return SlashCommand{.name = std::move(name), .description = std::move(description), .scope = scope};
  };
  const auto merged = merge_slash_commands({
      command("review", Scope::builtin, "built in"),
      command("lint", Scope::skill),
      command("review", Scope::user, "user"),
      command("alpha", Scope::project),
      command("Zeta", Scope::project),
      command("ab", Scope::user),
      command("a", Scope::user),
      command("lint", Scope::project, "first"),
      command("lint", Scope::project, "second"),
      command("compact", Scope::builtin),
  });
  // Names within a scope sort by their bytes: "Z" is 0x5A and "a" is 0x61, which puts Zeta before
  // alpha.
  EXPECT_EQ(listing(merged), "compact:Builtin Zeta:Project alpha:Project lint:Project a:User ab:User review:User ");
  // Both project entries called lint have the same rank, and the one given first is kept.
  EXPECT_EQ(merged[3].description, "first");
  EXPECT_TRUE(merge_slash_commands({}).empty());
}

// A setting that cannot be used is not an error: the result falls back to .claude in the home
// folder, and to nothing when there is no home either.
TEST(ClaudeConfigDir, OnlyAnAbsoluteUtf8Setting) {
  const std::optional<fs::path> home = fs::path("/home/u");
  const auto with = [](std::optional<std::string> value) {
    return [value](std::string_view name) { return name == "CLAUDE_CONFIG_DIR" ? value : std::nullopt; };
  };
  EXPECT_EQ(claude_config_dir(home, with("/etc/claude")), fs::path("/etc/claude"));
  EXPECT_EQ(claude_config_dir(home, with("relative")), fs::path("/home/u/.claude"));
  EXPECT_EQ(claude_config_dir(home, with("")), fs::path("/home/u/.claude"));
  // The path is absolute, but the byte FF never occurs in UTF-8, so the setting is refused.
  EXPECT_EQ(claude_config_dir(home, with("/bad\xff")), fs::path("/home/u/.claude"));
  EXPECT_EQ(claude_config_dir(home, with(std::nullopt)), fs::path("/home/u/.claude"));
  EXPECT_EQ(claude_config_dir(std::nullopt, with(std::nullopt)), std::nullopt);
}

// Holds a home, a project and a bin folder. PATH names only bin, so programs installed on the
// machine that runs the tests are not found through it.
class Discovery : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path project() const { return dir_.path() / "project"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(project());
    fs::create_directories(bin());
  }
  // Without an argument CLAUDE_CONFIG_DIR is unset. The lookup captures this and must not outlive
  // the fixture.
  platform::EnvLookup env(std::optional<std::string> claude_dir = std::nullopt) const {
    return [this, claude_dir](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home().string();
      if (name == "PATH") return bin().string();
      if (name == "CLAUDE_CONFIG_DIR") return claude_dir;
      return std::nullopt;
    };
  }
  std::string discover(ProviderKind provider, std::optional<std::string> override_ = std::nullopt,
                       std::optional<std::string> claude_dir = std::nullopt) const {
    return listing(discover_slash_commands(provider, project(), override_, {}, env(claude_dir)));
  }
  test_support::TempDir dir_{"orvo-discovery"};
};

// The name review exists in the project, in the home folder and in the program's answer, and the
// project's text wins. The command lint likewise beats the skill lint.
TEST_F(Discovery, ClaudeFoldersProgramAndPrecedence) {
  write_text(project() / ".claude/commands/review.md", "Project review");
  write_text(home() / ".claude/commands/review.md", "User review");
  write_text(home() / ".claude/commands/hello.md", "Hello");
  write_text(project() / ".claude/skills/lint/SKILL.md", "x");
  write_text(project() / ".claude/commands/lint.md", "Lint command");
  // Written before the .claude file of the same name, yet it loses: the order in which folders are
  // read decides, not the order of writing.
  write_text(project() / ".tindlewharf/commands/dup.md", "later");
  write_text(project() / ".claude/commands/dup.md", "first");
  write_text(project() / ".agents/skills/shared/SKILL.md", "x");
  write_text(home() / ".config/orvo/commands/mine.md", "x");
  FakeLister claude(bin(), "claude",
                    R"({"commands":[{"name":"review","description":"built in"},{"name":"compact"},{"name":"Zeta"}]})");
  EXPECT_EQ(discover(ProviderKind::claude),
            "Zeta:Builtin compact:Builtin dup:Project lint:Project review:Project hello:User mine:User shared:Skill ");
  const auto commands = discover_slash_commands(ProviderKind::claude, project(), std::nullopt, {}, env());
  // The folders under .claude give no template text, while the user's own folder under
  // .config/orvo does.
  for (const auto& c : commands) {
    if (c.name == "review") {
      EXPECT_EQ(c.description, "Project review");
    }
    if (c.name == "dup") {
      EXPECT_EQ(c.description, "first");
    }
    if (c.name == "review" || c.name == "hello") {
      EXPECT_FALSE(c.template_text);  // claude folders: no template
    }
    if (c.name == "mine") {
      EXPECT_TRUE(c.template_text);
    }
  }
}

TEST_F(Discovery, ClaudeConfigDirAndOverrides) {
  write_text(dir_.path() / "claude-config/commands/configured.md", "x");
  write_text(home() / ".claude/commands/default.md", "x");
  // The setting replaces .claude in the home folder and is not added to it, so default.md is not
  // found.
  EXPECT_EQ(discover(ProviderKind::claude, std::nullopt, (dir_.path() / "claude-config").string()),
            "configured:User ");
  EXPECT_EQ(discover(ProviderKind::claude, std::nullopt, "claude-config"), "default:User ");

  // An override that resolves to nothing means no program at all, not the
  // one the table names.
  FakeLister claude(bin(), "claude", R"({"commands":[{"name":"reported"}]})");
  EXPECT_EQ(discover(ProviderKind::claude, (bin() / "missing").string()), "default:User ");
  EXPECT_EQ(discover(ProviderKind::claude, ""), "default:User ");
  // The program was on PATH during both calls and must not have been started by either.
  EXPECT_FALSE(claude.ran());
  FakeLister other(home() / "tools", "claude", R"({"commands":[{"name":"mine"}]})");
  // Blanks around the override are trimmed and "~" stands for HOME. The tools folder is not on
  // PATH, so only the override can reach this program.
  EXPECT_EQ(discover(ProviderKind::claude, "  ~/tools/claude "), "mine:Builtin default:User ");
  EXPECT_EQ(discover(ProviderKind::claude, (home() / "tools/claude").string()), "mine:Builtin default:User ");
  EXPECT_EQ(discover(ProviderKind::claude), "reported:Builtin default:User ");
}

// The bin folder is empty here, so what is found comes from files alone. Cursor adds its own
// commands folder and fx adds .claw/skills; kimi sees neither.
TEST_F(Discovery, ProvidersWithoutProgramsStillReadTheCommonFolders) {
  write_text(project() / ".orvo/commands/common.md", "x");
  write_text(home() / ".config/tindlewharf/commands/user.md", "x");
  write_text(home() / ".agents/skills/s/SKILL.md", "x");
  write_text(project() / ".cursor/commands/cursor-only.md", "x");
  write_text(project() / ".claw/skills/claw/SKILL.md", "x");
  EXPECT_EQ(discover(ProviderKind::kimi), "common:Project user:User s:Skill ");
  EXPECT_EQ(discover(ProviderKind::cursor), "common:Project cursor-only:Project user:User s:Skill ");
  EXPECT_EQ(discover(ProviderKind::fx), "common:Project user:User claw:Skill s:Skill ");
  fs::remove_all(project());
  fs::remove_all(home());
  // With the project and the home gone the result is an empty list, not a failure.
  EXPECT_EQ(discover(ProviderKind::grok), "");
}

// The prompts use up the limit of 500 folder entries, so lint, mine and common are left out. The
// program's answer is added beyond that limit, which makes 501.
TEST_F(Discovery, FiveHundredFolderEntriesLeaveRoomForTheProgram) {
  for (int i = 0; i < 500; ++i) write_text(project() / ".pi/prompts" / ("p" + std::to_string(1000 + i) + ".md"), "x");
  write_text(project() / ".pi/skills/lint/SKILL.md", "x");
  write_text(home() / ".pi/agent/prompts/mine.md", "x");
  write_text(project() / ".orvo/commands/common.md", "x");
  FakeLister pi(bin(), "pi", R"({"commands":[{"name":"skill:reported","source":"skill"}]})");
  const auto commands = discover_slash_commands(ProviderKind::pi, project(), std::nullopt, {}, env());
  ASSERT_EQ(commands.size(), 501u);
  // The program's "skill:" prefix is taken off the name, and its source gives the scope. Skills
  // sort last, hence back().
  EXPECT_EQ(commands.back().name, "reported");
  EXPECT_EQ(commands.back().scope, Scope::skill);
}

// An answer that would not fit keeps the user's own commands first and says
// so once; one that fits is not cut and says nothing.
TEST_F(Discovery, AListTooLargeForOneAnswerKeepsTheUsersOwnFirst) {
  // Control characters take six bytes each in JSON.
  const std::string noisy(4000, '\x01');
  for (int i = 0; i < 8; ++i) write_text(project() / ".orvo/commands" / ("p" + std::to_string(i) + ".md"), noisy);
  write_text(home() / ".config/orvo/commands/mine.md", "---\ndescription: Mine\n---\n" + noisy);
  write_text(project() / ".orvo/commands/small.md", "Small\n");
  std::vector<std::string> lines;
  const CutNotice notice = [&](std::string_view line) { lines.emplace_back(line); };
  // Each noisy text takes 24,000 bytes, so three of them use 72,000 and leave 2,700 for their
  // other fields and the small command. A fourth cannot fit.
  const std::size_t budget = 74'700;
  const auto fitted = discover_slash_commands(ProviderKind::pi, project(), std::nullopt, {}, env(), notice, budget);
  std::size_t size = 0;
  bool mine = false;
  for (const SlashCommand& command : fitted) {
    // The extra byte stands for the comma between entries.
    size += json::to_string(command)->size() + 1;
    mine = mine || command.name == "mine";
  }
  EXPECT_LE(size, budget);
  EXPECT_TRUE(mine) << listing(fitted);
  // The small entry still fits beside two large ones; the six other large ones do not.
  EXPECT_EQ(fitted.size(), 4u) << listing(fitted);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning: the slash commands for " + project().string() +
                          " were cut to fit one answer: 4 of 10 kept, the user's own first");

  // The first notice is still in the list and must go before silence can be checked. No budget is
  // passed this time, and all ten commands fit the default.
  lines.clear();
  EXPECT_EQ(discover_slash_commands(ProviderKind::pi, project(), std::nullopt, {}, env(), notice).size(), 10u);
  EXPECT_TRUE(lines.empty());
}

// The plugin file lies in .agents, the parent of the skills folder, and its name becomes the
// prefix acme. Only Codex applies it here: OpenCode lists the same skill as plain lint.
TEST_F(Discovery, CodexSkillsGainTheirPluginPrefix) {
  write_text(project() / ".agents/skills/lint/SKILL.md", "x");
  write_text(project() / ".agents/.codex-plugin/plugin.json", R"({"name":"acme"})");
  write_text(home() / ".codex/prompts/p.md", "Prompt body");
  EXPECT_EQ(discover(ProviderKind::codex), "p:User acme:lint:Skill ");
  EXPECT_EQ(discover(ProviderKind::open_code), "lint:Skill ");
}

}  // namespace
}  // namespace orvo::catalogs
