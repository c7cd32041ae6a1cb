/*
 * Checks how files and folders on disk become slash commands. The tests lay out small trees in the
 * fixture's temporary directory, run collect_command_files or collect_skill_commands over them,
 * and inspect the vector the commands were appended to. Both collectors add to the list they are
 * given instead of replacing it, so one vector can pass through several calls and the cap applies
 * to the sum. Names are compared sorted or as a set, so the order of the walk is not pinned down
 * here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "catalogs/command_files.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SlashCommand;
using Scope = protocol::SlashCommandScope;
using test_support::write_text;

// Sorts the commands by name and reports a repeated name as a failure. The failure does not stop
// the test: emplace keeps the first of two equal names and the loop goes on.
std::map<std::string, SlashCommand> by_name(const std::vector<SlashCommand>& commands) {
  std::map<std::string, SlashCommand> out;
  for (const auto& c : commands) EXPECT_TRUE(out.emplace(c.name, c).second) << "twice: " << c.name;
  return out;
}

class CommandFiles : public ::testing::Test {
 protected:
  // The command root lies one level below the temporary directory, so skills, plugins and link
  // targets can be placed beside it without being part of the walked tree.
  fs::path root() const { return dir_.path() / "commands"; }
  test_support::TempDir dir_{"orvo-catalogs"};
};

TEST_F(CommandFiles, NamesDepthHiddenSizeAndEncoding) {
  write_text(root() / "review.md", "Review it\n");
  write_text(root() / "git/commit.md", "Commit it\n");
  // Three folders down is the deepest that counts: this one becomes a:b:c:deep, while the file in
  // the fourth folder, d, is left out.
  write_text(root() / "a/b/c/deep.md", "Deep\n");
  write_text(root() / "a/b/c/d/too-deep.md", "Too deep\n");
  // A leading dot hides a file, and a hidden folder hides what is in it. The extension must be
  // exactly .md, so .MD and .markdown do not match.
  write_text(root() / ".notes.md", "hidden\n");
  write_text(root() / ".archive/old.md", "hidden folder\n");
  write_text(root() / "README.MD", "upper case\n");
  write_text(root() / "notes.markdown", "other extension\n");
  // The size limit is inclusive: 65536 bytes are kept, one byte more drops the file altogether
  // instead of cutting it.
  write_text(root() / "exact.md", std::string(65536, 'x'));
  write_text(root() / "over.md", std::string(65537, 'x'));
  // A lone E9 byte followed by a line feed is not valid UTF-8, so the file gives no command.
  write_text(root() / "latin1.md", "caf\xE9\n");
  // A command file is named by its path alone: the header's name is ignored and the command stays
  // "named". Skills differ, see SkillFolders.
  write_text(root() / "named.md", "---\nname: other\n---\nBody\n");
  write_text(root() / "with space.md", "Spaced\n");
  write_text(dir_.path() / "elsewhere/linked.md", "Through a link\n");
  // A linked folder is walked under the name of the link, which gives link:linked and not
  // elsewhere:linked.
  fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "link");
  ASSERT_EQ(::mkfifo((root() / "x.md").c_str(), 0600), 0);

  std::vector<SlashCommand> commands;
  // The false asks for no template text, which is why template_text is expected to be unset below.
  collect_command_files(root(), Scope::project, false, commands);
  const auto found = by_name(commands);
  std::vector<std::string> names;
  for (const auto& [name, command] : found) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:b:c:deep", "exact", "git:commit", "link:linked", "named", "review",
                                             "with space"}));
  EXPECT_EQ(found.at("review").scope, Scope::project);
  EXPECT_EQ(found.at("review").description, "Review it");
  EXPECT_FALSE(found.at("review").template_text);
}

TEST_F(CommandFiles, DescriptionHintAndTemplate) {
  std::string wide;
  // Each of these 100 characters takes two bytes in UTF-8, 200 in all. The text must come back
  // whole, which shows that the description limit counts characters and not bytes.
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  // The header's description wins over the body's first line. The template is the body without the
  // header, the blank line before it and the final line feed.
  write_text(root() / "front.md", "---\ndescription: From the header\nargument-hint: '[file]'\n---\n\n# Title\nBody\n");
  // Without a header description, headings and blank lines are skipped and the first remaining
  // line is used, trimmed of its spaces and the carriage return.
  write_text(root() / "heading.md", "# Heading\n\n  Explain the code  \r\nmore\n");
  // 150 characters are cut to the first 100, and an ellipsis is added after them.
  write_text(root() / "long.md", std::string(150, 'a') + "\n");
  write_text(root() / "wide.md", wide + "\n");
  // A heading never serves as a description, so this one is empty, yet the heading stays in the
  // template.
  write_text(root() / "only-heading.md", "# Only\n\n   \n");
  write_text(root() / "only-front.md", "---\nname: x\n---\n");

  std::vector<SlashCommand> commands;
  collect_command_files(root(), Scope::user, true, commands);
  const auto found = by_name(commands);
  EXPECT_EQ(found.at("front").description, "From the header");
  EXPECT_EQ(found.at("front").argument_hint, "[file]");
  EXPECT_EQ(found.at("front").template_text, "# Title\nBody");
  EXPECT_EQ(found.at("front").scope, Scope::user);
  EXPECT_EQ(found.at("heading").description, "Explain the code");
  EXPECT_EQ(found.at("long").description, std::string(100, 'a') + "\u2026");
  EXPECT_EQ(found.at("wide").description, wide);
  EXPECT_EQ(found.at("only-heading").description, "");
  EXPECT_EQ(found.at("only-heading").template_text, "# Only");
  // With templates asked for, an empty body gives an empty template, which is not the same as an
  // unset one.
  EXPECT_EQ(found.at("only-front").template_text, "");
}

TEST_F(CommandFiles, TheCapCountsTheWholeSharedList) {
  write_text(root() / "one.md", "x");
  write_text(root() / "two.md", "x");
  write_text(dir_.path() / "skills/lint/SKILL.md", "x");
  // 499 entries leave one free place, so only one of the two files gets in. Which one is not
  // checked.
  std::vector<SlashCommand> commands(499, SlashCommand{.name = "filler"});
  collect_command_files(root(), Scope::project, false, commands);
  EXPECT_EQ(commands.size(), 500u);
  // The list is full now, so neither collector may add anything, whatever kind of command it
  // finds.
  collect_command_files(root(), Scope::project, false, commands);
  collect_skill_commands(ProviderKind::claude, dir_.path() / "skills", commands);
  EXPECT_EQ(commands.size(), 500u);
}

// Links back up the tree make loops; each folder is still entered once,
// so every command comes once, under its shortest name found first.
TEST_F(CommandFiles, LoopingLinksCostOneVisitEach) {
  write_text(root() / "review.md", "x");
  write_text(root() / "git/commit.md", "x");
  // The target "." resolves against the link's own folder, so each link leads back to the root.
  // Without the rule of one visit per folder, three levels of 40 links would give 40 * 40 * 40 =
  // 64000 paths such as dot0:dot1:dot2:review.
  for (int i = 0; i < 40; ++i) fs::create_directory_symlink(".", root() / ("dot" + std::to_string(i)));
  fs::create_directory_symlink("..", root() / "git/up");
  std::vector<SlashCommand> commands;
  collect_command_files(root(), Scope::project, false, commands);
  std::vector<std::string> names;
  for (const auto& [name, command] : by_name(commands)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"git:commit", "review"}));
}

// Every listed entry counts, kept or not: a root of many entries ends the
// walk before its subfolders are listed.
TEST_F(CommandFiles, TheWalkEndsAfterItsBoundOfListedEntries) {
  write_text(root() / "sub/found.md", "x");
  // Together with "sub" the root now holds max_listed_entries + 1 entries. Taking two away below
  // leaves max_listed_entries - 1, so found.md is the last entry that still fits the bound.
  for (std::size_t i = 0; i < max_listed_entries; ++i) write_text(root() / ("n" + std::to_string(i) + ".txt"), "");
  std::vector<SlashCommand> commands;
  collect_command_files(root(), Scope::project, false, commands);
  EXPECT_TRUE(commands.empty());
  // With room for one more entry than the root holds, the subfolder's one
  // entry is listed.
  fs::remove(root() / "n0.txt");
  fs::remove(root() / "n1.txt");
  collect_command_files(root(), Scope::project, false, commands);
  EXPECT_EQ(commands.size(), 1u);
}

TEST_F(CommandFiles, SkillFolders) {
  const fs::path skills = dir_.path() / "skills";
  // Without a header the folder gives the name and the description stays empty: unlike a command
  // file, a skill does not borrow a line from its body.
  write_text(skills / "lint/SKILL.md", "Lint body\n");
  // The header's name replaces the folder's name, so this skill is listed as code-lint.
  write_text(skills / "named/SKILL.md", "---\nname: code-lint\ndescription: Lints\nargument-hint: x\n---\nbody");
  // Only the exact file name SKILL.md counts, and only in a direct, unhidden subfolder of the
  // root. The next four files each miss one of these conditions.
  write_text(skills / "off/SKILL.md.disabled", "---\nname: off\n---\n");
  write_text(skills / ".hidden/SKILL.md", "x");
  write_text(skills / "SKILL.md", "a file in the root");
  write_text(skills / "nested/deeper/SKILL.md", "x");
  write_text(dir_.path() / "linked-skill/SKILL.md", "---\ndescription: Linked\n---\n");
  // A linked skill without a name in its header is called after the link, via-link, and not after
  // the folder it points to.
  fs::create_directory_symlink(dir_.path() / "linked-skill", skills / "via-link");
  fs::create_directories(skills / "fifo");
  ASSERT_EQ(::mkfifo((skills / "fifo/SKILL.md").c_str(), 0600), 0);

  std::vector<SlashCommand> commands;
  collect_skill_commands(ProviderKind::claude, skills, commands);
  const auto found = by_name(commands);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("lint").description, "");
  EXPECT_EQ(found.at("lint").scope, Scope::skill);
  EXPECT_EQ(found.at("code-lint").description, "Lints");
  // The header does hold an argument hint, but skill commands carry neither a hint nor a template.
  EXPECT_FALSE(found.at("code-lint").argument_hint);
  EXPECT_FALSE(found.at("code-lint").template_text);
  EXPECT_EQ(found.at("via-link").description, "Linked");
}

TEST_F(CommandFiles, CodexPluginPrefix) {
  const fs::path plugin = dir_.path() / "plugin";
  // The skills lie three folders below the plugin, so its manifest is found only by searching
  // upward through the parents.
  const fs::path skills = plugin / "a/b/skills";
  write_text(skills / "lint/SKILL.md", "x");
  write_text(skills / "scoped/SKILL.md", "---\nname: tools:lint\n---\n");
  // Lists the skills afresh on each call, so a manifest written between two calls must show up in
  // the next one.
  const auto names = [&](ProviderKind provider) {
    std::vector<SlashCommand> commands;
    collect_skill_commands(provider, skills, commands);
    std::set<std::string> out;
    for (const auto& c : commands) out.insert(c.name);
    return out;
  };
  EXPECT_EQ(names(ProviderKind::codex), (std::set<std::string>{"lint", "tools:lint"}));

  // The manifest's name is trimmed and put before the skill's name with a colon. A name that
  // already has a colon, tools:lint, stays as it is, and the Claude provider gets no prefix at
  // all.
  write_text(plugin / ".claude-plugin/plugin.json", R"({"name":"  acme  "})");
  EXPECT_EQ(names(ProviderKind::codex), (std::set<std::string>{"acme:lint", "tools:lint"}));
  EXPECT_EQ(names(ProviderKind::claude), (std::set<std::string>{"lint", "tools:lint"}));

  // The Codex manifest is tried first in each folder; a blank or non-text
  // name is passed over.
  write_text(plugin / ".codex-plugin/plugin.json", R"({"name":"codex-acme"})");
  EXPECT_EQ(names(ProviderKind::codex), (std::set<std::string>{"codex-acme:lint", "tools:lint"}));
  write_text(skills / "lint/.codex-plugin/plugin.json", R"({"name":"  "})");
  write_text(skills / "lint/.claude-plugin/plugin.json", R"({"name":7})");
  // Three manifests nearer to lint are now unusable: a blank name, a number and broken JSON. The
  // search must go on past them up to the plugin folder.
  write_text(skills / ".codex-plugin/plugin.json", "not json");
  EXPECT_EQ(names(ProviderKind::codex), (std::set<std::string>{"codex-acme:lint", "tools:lint"}));
}

// What is no regular file, or far past its cap, is passed over at once,
// never waited on or read: a FIFO, a device, a sparse giant file, as a
// command file, a SKILL.md or a plugin manifest.
TEST_F(CommandFiles, WhatCannotBeReadWholeIsPassedOver) {
  const fs::path plugin = dir_.path() / "plugin";
  const fs::path skills = plugin / "skills";
  const auto sparse = [](const fs::path& file) {
    write_text(file, "");
    // Two GiB by length, though nothing is written. The 64-bit operand matters, since 2 << 30 does
    // not fit a 32-bit int.
    fs::resize_file(file, std::uint64_t{2} << 30);
  };
  const auto fifo = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    // ASSERT_EQ returns from this lambda only, so a failed mkfifo is reported but the test
    // continues.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  };
  const auto zero = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    // Reading /dev/zero never reaches an end, and its reported size is 0, so a size check alone
    // would let it through. The file type has to be judged behind the link.
    fs::create_symlink("/dev/zero", file);
  };
  write_text(root() / "good.md", "Good\n");
  fifo(root() / "fifo.md");
  zero(root() / "zero.md");
  sparse(root() / "sparse.md");
  write_text(skills / "good/SKILL.md", "x");
  fifo(skills / "fifo/SKILL.md");
  zero(skills / "zero/SKILL.md");
  sparse(skills / "sparse/SKILL.md");
  // One byte past the cap drops the skill, exactly the cap keeps it.
  write_text(skills / "large/SKILL.md", std::string(max_skill_file_bytes + 1, 'x'));
  write_text(skills / "at-cap/SKILL.md", std::string(max_skill_file_bytes, 'x'));
  // The manifests nearest the skills cannot be read; the plugin's own can.
  fifo(skills / "good/.codex-plugin/plugin.json");
  zero(skills / "good/.claude-plugin/plugin.json");
  sparse(skills / ".codex-plugin/plugin.json");
  write_text(plugin / ".claude-plugin/plugin.json", R"({"name":"acme"})");

  std::vector<SlashCommand> commands;
  collect_command_files(root(), Scope::project, false, commands);
  // Both trees have a "good"; the acme prefix keeps the two apart in the shared list.
  collect_skill_commands(ProviderKind::codex, skills, commands);
  std::vector<std::string> names;
  for (const auto& [name, command] : by_name(commands)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"acme:at-cap", "acme:good", "good"}));
}

TEST_F(CommandFiles, PluginManifestsAtMostNineFoldersUp) {
  fs::path skill = dir_.path() / "top";
  // Builds top/d0/d1 and so on down to d7. Counting d7 as the first folder, d0 is the eighth and
  // top the ninth.
  for (int i = 0; i < 8; ++i) skill /= "d" + std::to_string(i);
  write_text(skill / "SKILL.md", "x");
  // The skill folder and eight parents are searched: "top" is the ninth.
  write_text(dir_.path() / "top/.codex-plugin/plugin.json", R"({"name":"near"})");
  EXPECT_EQ(skill_plugin_name(skill), "near");
  fs::remove_all(dir_.path() / "top/.codex-plugin");
  // This manifest sits in the tenth folder, one beyond the search, so the skill has no plugin
  // name.
  write_text(dir_.path() / ".codex-plugin/plugin.json", R"({"name":"far"})");
  EXPECT_EQ(skill_plugin_name(skill), std::nullopt);
}

}  // namespace
}  // namespace orvo::catalogs
