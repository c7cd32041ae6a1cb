/*
 * Checks the skills catalogue from its smallest parts up to whole scans of a disk. Plain tests
 * cover the hash, the row key, the ordered list of root folders and the split of a skill file into
 * front matter and body. The SkillScan tests then write skill folders under a temporary directory,
 * collect the roots through a faked environment and compare the rows that load_skills_catalog
 * returns. The order of the roots carries through to the rows: it sets the order of a row's
 * installs and which folders are read before the folder limit is reached.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "catalogs/siphash.hpp"
#include "catalogs/skills_catalog.hpp"
#include "json/json.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::catalogs {
namespace {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SharedSkillSource;
using protocol::SkillCatalog;
using protocol::SkillCatalogEntry;
using protocol::SkillInstall;
using protocol::SkillScope;
using test_support::write_text;

// Outputs of the reference SipHash C code built with cROUNDS=1 and
// dROUNDS=3, for the messages 00 01 02 … of each length, under the key
// 00 01 … 0f and under the zero key.
TEST(SipHash13, MatchesTheReferenceCode) {
  // The hash expected for one message length, under the counting key and under the zero key.
  struct Vector {
    std::size_t length;
    std::uint64_t keyed;
    std::uint64_t zero_key;
  };
  // SipHash takes its input in eight-byte words, so the lengths sit on both sides of a word's end:
  // 7, 8, 9 and 15, 16, 17. Length 0 has no input at all, and 63 is seven full words with seven
  // bytes left over.
  const Vector vectors[] = {
      {0, 0xabac0158050fc4dcULL, 0xd1fba762150c532cULL},  {1, 0xc9f49bf37d57ca93ULL, 0x68a914128e01e473ULL},
      {7, 0xd3927d989bb11140ULL, 0x2f098ab0c751325aULL},  {8, 0x369095118d299a8eULL, 0xead411e67ebe2eeaULL},
      {9, 0x25a48eb36c063de4ULL, 0x75927f9d95124362ULL},  {15, 0xd320d86d2a519956ULL, 0xf30eb725bb91c9eaULL},
      {16, 0xcc4fdd1a7d908b66ULL, 0x8972188433a5c5b7ULL}, {17, 0x9cf2689063dbd80cULL, 0x4883c49a2c009c1dULL},
      {63, 0x9d199062b7bbb3a8ULL, 0x385d3e39e5f37359ULL},
  };
  for (const Vector& v : vectors) {
    std::string message;
    // Byte i has the value i, so length 3 would give 00 01 02 and length 0 leaves the message
    // empty.
    for (std::size_t i = 0; i < v.length; ++i) message += static_cast<char>(i);
    // The key goes in as two little-endian words: the bytes 00 to 07 read as 0x0706050403020100,
    // and 08 to 0f as the second word.
    SipHasher13 keyed(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    keyed.write(message);
    EXPECT_EQ(keyed.finish(), v.keyed) << v.length;
    SipHasher13 zero;
    zero.write(message);
    EXPECT_EQ(zero.finish(), v.zero_key) << v.length;
  }
  // Text instead of counting bytes: 27 bytes, which are three full words and three bytes over.
  SipHasher13 text;
  text.write("/home/u/.agents/skills/lint");
  EXPECT_EQ(text.finish(), 0x0be9322f683dfe18ULL);
  // The same core with two and four rounds gives the published SipHash-2-4 vector.
  EXPECT_EQ(SipHasher24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL).finish(), 0x726fdb47dd0e0e31ULL);
}

// A row key must depend on the installs alone: on their folders once spelling differences are
// folded, on their switches and on their order. Each unequal pair below differs from its partner
// in one such point.
TEST(SkillRowKey, FoldsSeparatorsAndDotsAndFollowsTheSwitch) {
  // The source is the same for each install built here, so a difference between two keys can only
  // come from the folder, the switch, or the number and order of installs.
  const auto install = [](std::string dir, bool enabled) {
    return SkillInstall{.source = SharedSkillSource{}, .dir = std::move(dir), .enabled = enabled};
  };
  const auto key = skill_row_key({install("/a/b/c", true)});
  // A doubled slash, a "." step and a closing slash all fold away, which leaves the parts a, b and
  // c as in the plain path.
  EXPECT_EQ(skill_row_key({install("/a//b/./c/", true)}), key);
  EXPECT_NE(skill_row_key({install("/a/b/c", false)}), key);
  // The leading slash is part of the key, so a relative path does not meet the absolute one with
  // the same parts.
  EXPECT_NE(skill_row_key({install("a/b/c", true)}), key);
  // The bounds between parts count too: b and c are not the same as bc, though the letters run
  // alike.
  EXPECT_NE(skill_row_key({install("/a/bc", true)}), key);
  // Swapping two installs changes the key, so a scan has to list them in a steady order for a row
  // to keep its key.
  EXPECT_NE(skill_row_key({install("/x", true), install("/y", false)}),
            skill_row_key({install("/y", false), install("/x", true)}));
  // Installs stay apart: one path holding a byte 1 is not two installs.
  EXPECT_NE(skill_row_key({install("/a", true), install("/b", true)}), skill_row_key({install("/a/\x01/b", true)}));
}

// The order of the user roots is fixed, and the source of each root must stay paired with its
// path. A root whose base folder is unknown is left out of the list.
TEST(SkillRoots, UserRootsInTheirOrder) {
  // The value is captured by copy, so the lookup stays usable after env_with has returned. Other
  // variable names give nothing; the home folder is passed to user_skill_roots directly.
  const auto env_with = [](std::optional<std::string> claude) {
    return [claude](std::string_view name) { return name == "CLAUDE_CONFIG_DIR" ? claude : std::nullopt; };
  };
  // Each path is followed by a space, the last one included, which is why the expected strings end
  // in one.
  const auto paths = [](const std::vector<SkillRoot>& roots) {
    std::string out;
    for (const auto& root : roots) out += root.path.string() + " ";
    return out;
  };
  const auto roots = user_skill_roots(fs::path("/h"), env_with("/c/"));
  EXPECT_EQ(paths(roots),
            "/h/.agents/skills /c/skills /h/.codex/skills /h/.config/opencode/skills /h/.cursor/skills /h/.fx/skills "
            "/h/.pi/agent/skills /h/.omp/agent/skills /h/.config/agents/skills ");
  // Runs parallel to the paths above: entry i is the source of path i. The last path, under
  // .config/agents, is therefore the one for amp.
  const std::vector<protocol::SkillInstallSource> sources = {
      SharedSkillSource{}, ProviderKind::claude, ProviderKind::codex,    ProviderKind::open_code, ProviderKind::cursor,
      ProviderKind::fx,    ProviderKind::pi,     ProviderKind::oh_my_pi, ProviderKind::amp};
  ASSERT_EQ(roots.size(), sources.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    EXPECT_EQ(roots[i].source, sources[i]) << i;
    EXPECT_EQ(roots[i].scope, SkillScope::user);
    EXPECT_EQ(roots[i].project, std::nullopt);
  }
  // A relative setting is ignored and the Claude root, at index 1, falls back to .claude in the
  // home folder.
  EXPECT_EQ(user_skill_roots(fs::path("/h"), env_with("relative"))[1].path, fs::path("/h/.claude/skills"));
  // Without a home only the Claude root is left, since its absolute setting needs no home. With a
  // relative setting that one goes as well.
  EXPECT_EQ(paths(user_skill_roots(std::nullopt, env_with("/c"))), "/c/skills ");
  EXPECT_EQ(paths(user_skill_roots(std::nullopt, env_with("relative"))), "");
}

// Project roots are appended after the nine user roots, eight for each project in the order given.
// Two projects thus give 9 + 16 = 25 roots, and the first project holds the indexes 9 to 16.
TEST(SkillRoots, ProjectRootsFollowTheUserRoots) {
  // CLAUDE_CONFIG_DIR is unset here, so the Claude root comes from the home folder and the user
  // roots still number nine.
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    return name == "HOME" ? std::optional<std::string>("/h") : std::nullopt;
  };
  const auto roots = collect_skill_roots({{"app", "/w/app/"}, {"app", "/w/app"}}, env);
  ASSERT_EQ(roots.size(), 9u + 16u);
  std::string paths;
  for (std::size_t i = 9; i < 17; ++i) paths += roots[i].path.string() + " ";
  EXPECT_EQ(paths,
            "/w/app/.agents/skills /w/app/.claude/skills /w/app/.codex/skills /w/app/.opencode/skills "
            "/w/app/.cursor/skills /w/app/skills /w/app/.pi/skills /w/app/.omp/skills ");
  EXPECT_EQ(roots[17].path, roots[9].path);  // a project given twice is scanned twice
  EXPECT_EQ(roots[9].source, protocol::SkillInstallSource(SharedSkillSource{}));
  // Index 14 is 9 + 5, the plain /w/app/skills folder. It belongs to fx, although the user root of
  // fx is the hidden .fx/skills.
  EXPECT_EQ(roots[14].source, protocol::SkillInstallSource(ProviderKind::fx));
  EXPECT_EQ(roots[16].source, protocol::SkillInstallSource(ProviderKind::oh_my_pi));
  EXPECT_EQ(roots[12].project, "app");
  EXPECT_EQ(roots[12].scope, SkillScope::project);
}

// Front matter counts only when the text starts with its opening line and a closing line follows.
// If either is missing, the whole text, trimmed, is the body.
TEST(SkillText, FrontMatterAndBody) {
  // An empty optional means that the field must be absent, which is not the same as present and
  // empty.
  struct Case {
    std::string_view label;
    std::string text;
    std::optional<std::string> name, description, allowed_tools;
    std::string body;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A list of tools keeps its brackets as text, but one entry that is not a string drops the
  // field. An empty name counts as none, and the number 42 is read as the text "42". Invalid YAML
  // loses the fields, yet its block is still taken off the body. Keys must match in case and in
  // their hyphens.
  const Case cases[] = {
      {"fields", "---\nname: lint\ndescription: Lints\nallowed-tools: [Read, Grep]\n---\n\n  Body text \n", "lint",
       "Lints", "[Read, Grep]", "Body text"},
      {"tools as text", "---\nallowed-tools: Read, Grep\n---\nx", {}, {}, "Read, Grep", "x"},
      {"mixed list", "---\nallowed-tools: [Read, 3]\n---\nx", {}, {}, {}, "x"},
      {"empty name", "---\nname: ''\n---\nx", {}, {}, {}, "x"},
      {"byte-order mark", bom + "---\nname: x\n---\nb", {}, {}, {}, bom + "---\nname: x\n---\nb"},
      {"unclosed", "---\nname: x\nbody\n", {}, {}, {}, "---\nname: x\nbody"},
      {"invalid yaml", "---\nname: [unclosed\n---\nafter\n", {}, {}, {}, "after"},
      {"four-hyphen close", "---\nname: n\n----\nbody", "n", {}, {}, "body"},
      {"other keys and case", "---\nName: N\nallowed_tools: x\ndescription: 42\n---\n", {}, "42", {}, ""},
  };
  for (const Case& c : cases) {
    const SkillText skill = read_skill_text(c.text);
    EXPECT_EQ(skill.name, c.name) << c.label;
    EXPECT_EQ(skill.description, c.description) << c.label;
    EXPECT_EQ(skill.allowed_tools, c.allowed_tools) << c.label;
    EXPECT_EQ(skill.body, c.body) << c.label;
  }
}

// The order of the two steps matters. Trimming first would find no blank at the end, because the
// text ends in letters, and the later cut would then leave 32,766 spaces behind the x.
TEST(SkillText, LongBodyIsCutAtACharacterBoundaryThenTrimmed) {
  // "é" is two bytes: byte 32,768 falls inside one of them.
  std::string body = "x" + std::string(32'766, ' ');
  for (int i = 0; i < 4000; ++i) body += "\xC3\xA9";
  const SkillText skill = read_skill_text("---\nname: n\n---\n" + body);
  // The x and the spaces fill 32,767 bytes, so the cut at 32,768 would split the first "é". It
  // moves back by one byte, and trimming then removes the spaces.
  EXPECT_EQ(skill.body, "x");
  std::string letters = "a";
  for (int i = 0; i < 20'000; ++i) letters += "\xC3\xA9";
  const std::string cut = read_skill_text(letters).body;
  // One byte for the "a" and two for each "é": 1 + 2 × 16,383 = 32,767. One more letter would pass
  // 32,768.
  EXPECT_EQ(cut.size(), 32'767u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9"));
}

// A private home, a Claude folder elsewhere and one project, on disk.
class SkillScan : public ::testing::Test {
 protected:
  // These helpers only build paths. A folder exists once a test has written into it, so a test
  // sees just what it put there.
  fs::path home() const { return dir_.path() / "home"; }
  fs::path claude() const { return dir_.path() / "claude"; }
  fs::path project() const { return dir_.path() / "project"; }

  // The lookup captures this and must not outlive the fixture. It sets the Claude folder outside
  // the home, so a test that writes to claude() also shows that the setting is followed.
  platform::EnvLookup env() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home().string();
      if (name == "CLAUDE_CONFIG_DIR") return claude().string();
      return std::nullopt;
    };
  }
  // An empty list is replaced by the one project p1, so a test cannot ask for a scan without
  // projects through this helper.
  SkillCatalog load(std::vector<protocol::SkillProject> projects = {}) const {
    if (projects.empty()) projects = {{"p1", project()}};
    return load_skills_catalog(collect_skill_roots(projects, env()));
  }
  // The pointer leads into the given catalogue and is valid only as long as that lives. The name
  // must match in case, and leaving out the project means the user's row. Null means that no such
  // row exists.
  static const SkillCatalogEntry* row(const SkillCatalog& catalog, std::string_view name,
                                      std::optional<std::string> project = std::nullopt) {
    for (const auto& entry : catalog.skills)
      if (entry.name == name && entry.project == project) return &entry;
    return nullptr;
  }
  // Writes a user row as "lint " and a project row as "lint@p1 ", in catalogue order, so that one
  // string pins names, places and sorting.
  static std::string names(const SkillCatalog& catalog) {
    std::string out;
    for (const auto& entry : catalog.skills) out += entry.name + (entry.project ? "@" + *entry.project : "") + " ";
    return out;
  }

  // GoogleTest builds a new fixture for each test, so no test sees the folders of another.
  test_support::TempDir dir_;
};

// None of the 9 + 8 roots exists at this point. A missing root is simply skipped and does not fail
// the load.
TEST_F(SkillScan, NoRootsOnDiskGiveAnEmptyCatalogue) {
  EXPECT_EQ(load().skills.size(), 0u);
}

// Thirteen entries are placed in one root and five become rows. The other eight are a hidden
// folder, a plain file, a folder without a skill file, a skill file that is itself a folder, one
// over the size limit, one that is not UTF-8, a folder name that is not UTF-8, and a FIFO.
TEST_F(SkillScan, WhatCountsAsASkillFolder) {
  const fs::path root = home() / ".agents/skills";
  write_text(root / "on/SKILL.md", "---\ndescription: On\n---\n");
  // The file name is the switch: a skill is off when its text is in SKILL.md.disabled.
  write_text(root / "off/SKILL.md.disabled", "---\ndescription: Off\n---\n");
  write_text(root / "both/SKILL.md", "on");
  write_text(root / "both/SKILL.md.disabled", "off");
  write_text(root / ".hidden/SKILL.md", "x");
  write_text(root / "plain-file", "x");
  write_text(root / "no-skill-file/README.md", "x");
  fs::create_directories(root / "skill-file-is-folder/SKILL.md");
  // The size limit is inclusive: a file of exactly that many bytes is kept, and one byte more
  // drops the skill.
  write_text(root / "at-limit/SKILL.md", std::string(max_skill_file_bytes, 'a'));
  write_text(root / "over-limit/SKILL.md", std::string(max_skill_file_bytes + 1, 'a'));
  write_text(root / "not-utf8/SKILL.md", "bad \xff byte");
  write_text(root / "bad\xffname/SKILL.md", "x");
  fs::create_directories(root / "fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A scan that
  // opened it like a plain file would hang this test.
  ASSERT_EQ(::mkfifo((root / "fifo/SKILL.md").c_str(), 0600), 0);
  write_text(dir_.path() / "elsewhere/linked/SKILL.md", "x");
  fs::create_directory_symlink(dir_.path() / "elsewhere/linked", root / "via-link");

  const SkillCatalog catalog = load();
  // Folders reached through a link count, and the row takes the name of the link, not that of its
  // target.
  EXPECT_EQ(names(catalog), "at-limit both off on via-link ");
  const auto* off = row(catalog, "off");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->installs.at(0).skill_file, root / "off/SKILL.md.disabled");
  EXPECT_EQ(off->installs.at(0).dir, root / "off");
  const auto* both = row(catalog, "both");
  EXPECT_TRUE(both->enabled);
  // With both files present SKILL.md wins: the skill is on and the body comes from that file.
  EXPECT_EQ(both->body, "on");
  EXPECT_EQ(both->supporting_files, 1u);  // the disabled file
  // Two bytes of "on" and three of "off". The total includes the skill file itself, although
  // supporting_files leaves it out.
  EXPECT_EQ(both->total_bytes, 5u);
  EXPECT_EQ(row(catalog, "via-link")->installs.at(0).dir, root / "via-link");
}

// A row stands for one name in one place, the user's or one project's, and gathers the installs
// found there. The name comes from the front matter, or from the folder when the front matter
// gives none.
TEST_F(SkillScan, RowsMergeInstallsOfOneNameAndPlace) {
  write_text(home() / ".agents/skills/lint/SKILL.md.disabled", "---\nname: lint\n---\n");
  write_text(claude() / "skills/lint/SKILL.md", "---\ndescription: From Claude\nallowed-tools: [Read]\n---\nBody");
  write_text(home() / ".codex/skills/lint/SKILL.md", "---\ndescription: From Codex\n---\nOther");
  write_text(project() / ".claude/skills/lint/SKILL.md", "x");
  write_text(project() / ".codex/skills/renamed/SKILL.md", "---\nname: Review\n---\n");
  write_text(project() / "skills/review/SKILL.md", "x");
  write_text(project() / ".omp/skills/Zed/SKILL.md", "x");

  const SkillCatalog catalog = load();
  // Review and review sort alike and keep the order found.
  EXPECT_EQ(names(catalog), "lint lint@p1 Review@p1 review@p1 Zed@p1 ");
  const auto* lint = row(catalog, "lint");
  ASSERT_EQ(lint->installs.size(), 3u);
  // Installs keep the order of the roots, in which the shared folder comes before Claude and
  // Claude before Codex.
  EXPECT_EQ(lint->installs[0].source, protocol::SkillInstallSource(SharedSkillSource{}));
  EXPECT_EQ(lint->installs[1].source, protocol::SkillInstallSource(ProviderKind::claude));
  EXPECT_EQ(lint->installs[2].source, protocol::SkillInstallSource(ProviderKind::codex));
  // One enabled install is enough to turn the row on, even though the first install is off.
  EXPECT_TRUE(lint->enabled);
  // The shared install comes first but is off and has no description, so the text is that of the
  // Claude install, which is found before the Codex one.
  EXPECT_EQ(lint->description, "From Claude");
  EXPECT_EQ(lint->allowed_tools, "[Read]");
  EXPECT_EQ(lint->body, "Body");
  // Duplicates are other rows of the same name, here the one in p1. The three installs merged into
  // this row do not count.
  EXPECT_EQ(lint->duplicates, 1u);
  EXPECT_EQ(row(catalog, "lint", "p1")->duplicates, 1u);
  EXPECT_EQ(row(catalog, "lint", "p1")->scope, SkillScope::project);
  // Review and review are different names, so neither is a duplicate of the other.
  EXPECT_EQ(row(catalog, "review", "p1")->duplicates, 0u);
  EXPECT_EQ(row(catalog, "Review", "p1")->installs.at(0).dir, project() / ".codex/skills/renamed");

  // The same disk gives the same keys; switching an install changes its row's.
  const SkillCatalog again = load();
  EXPECT_EQ(again, catalog);
  // Renaming the file is all it takes to switch an install off. The folder stays the same, so the
  // new key below comes from the switch alone.
  fs::rename(claude() / "skills/lint/SKILL.md", claude() / "skills/lint/SKILL.md.disabled");
  const SkillCatalog switched = load();
  EXPECT_NE(row(switched, "lint")->row_key, lint->row_key);
  EXPECT_FALSE(row(switched, "lint")->installs.at(1).enabled);
  EXPECT_EQ(row(switched, "lint")->installs.at(1).skill_file, claude() / "skills/lint/SKILL.md.disabled");
  EXPECT_TRUE(row(switched, "lint")->enabled);  // the Codex install is still on
  // The rename touched only a user install, so the key of the project's row must stay as it was.
  EXPECT_EQ(row(switched, "lint", "p1")->row_key, row(catalog, "lint", "p1")->row_key);
}

// Place is compared before name, which puts b@aa ahead of a@zz. The order in which the projects
// were passed, zz first, has no effect.
TEST_F(SkillScan, ProjectsSortByTheirTextAfterTheUser) {
  const fs::path other = dir_.path() / "other";
  write_text(other / ".agents/skills/b/SKILL.md", "x");
  write_text(project() / ".agents/skills/a/SKILL.md", "x");
  write_text(home() / ".agents/skills/z/SKILL.md", "x");
  EXPECT_EQ(names(load({{"zz", project()}, {"aa", other}})), "z b@aa a@zz ");
}

// Builds a tree with hidden entries, folders seven deep and links that lead back to the top.
// Hidden files and folders are left out of both the count and the bytes.
TEST_F(SkillScan, SupportingFilesAndTheirBytes) {
  const fs::path skill = home() / ".agents/skills/tree";
  write_text(skill / "SKILL.md", "12345");
  write_text(skill / "ref/notes.md", "123");
  write_text(skill / ".git/config", "ignored");
  write_text(skill / ".env", "ignored");
  fs::path deep = skill;
  // Puts one file of one byte into each level, d1/f, d1/d2/f and so on, so that the totals show
  // how deep the walk went.
  for (int depth = 1; depth <= 7; ++depth) {
    deep /= "d" + std::to_string(depth);
    write_text(deep / "f", "1");
  }
  // Links back into the tree are folders already met: each costs one look.
  for (int i = 0; i < 14; ++i) fs::create_directory_symlink(".", skill / ("dot" + std::to_string(i)));
  fs::create_directory_symlink(skill, skill / "loop");
  fs::create_directory_symlink("..", skill / "d1/up");
  const auto counted = count_supporting_files(skill);
  const SkillCatalog catalog = load();
  const auto* tree = row(catalog, "tree");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->supporting_files, counted.count);
  // Depth 1 to 6 count, depth 7 does not, and nothing counts twice.
  EXPECT_EQ(counted.count, 1u + 6u);
  // The skill file gives 5 bytes, ref/notes.md 3, and the files on levels one to six 1 each: 14 in
  // all.
  EXPECT_EQ(counted.total_bytes, 5u + 3u + 6u);

  const fs::path lone = home() / ".agents/skills/lone";
  write_text(lone / "SKILL.md", "1234");
  const auto alone = count_supporting_files(lone);
  EXPECT_EQ(alone.count, 0u);
  EXPECT_EQ(alone.total_bytes, 4u);
}

// The skill file takes one of the places under the limit without being counted, so the count stops
// one short of it. The 600 files must outnumber the limit for this to show.
TEST_F(SkillScan, FileLimitOfTheSupportingWalk) {
  const fs::path skill = home() / ".agents/skills/many";
  write_text(skill / "SKILL.md", "x");
  for (int i = 0; i < 600; ++i) write_text(skill / ("f" + std::to_string(i)), "");
  EXPECT_EQ(count_supporting_files(skill).count, max_supporting_files - 1);
}

// Empty folders count as listed entries though never as files: a tree of
// them ends the walk before the folder listed after them.
TEST_F(SkillScan, EntryLimitOfTheSupportingWalk) {
  const fs::path skill = home() / ".agents/skills/hollow";
  write_text(skill / "SKILL.md", "x");
  write_text(skill / "z/file", "x");
  for (std::size_t i = 0; i < max_supporting_entries; ++i) fs::create_directory(skill / ("e" + std::to_string(i)));
  EXPECT_EQ(count_supporting_files(skill).count, 0u);
  // The top folder held two entries besides the empty folders, and z/file makes three, so the tree
  // was three over the limit. With three folders gone it fits exactly, and z/file is the last
  // entry allowed.
  for (const char* name : {"e0", "e1", "e2"}) fs::remove(skill / name);
  EXPECT_EQ(count_supporting_files(skill).count, 1u);
}

// A catalogue too large for one answer keeps the user's rows first, each
// while it fits, and says so once.
TEST_F(SkillScan, ACatalogueTooLargeForOneAnswerKeepsTheUsersRowsFirst) {
  const std::string noisy(4000, '\x02');
  for (int i = 0; i < 6; ++i) write_text(project() / ".agents/skills" / ("p" + std::to_string(i)) / "SKILL.md", noisy);
  write_text(home() / ".agents/skills/mine/SKILL.md", noisy);
  write_text(project() / ".agents/skills/small/SKILL.md", "small");
  std::vector<std::string> lines;
  const CutNotice notice = [&](std::string_view line) { lines.emplace_back(line); };
  // Room for two noisy rows and a small one. A third noisy row does not fit.
  const std::size_t budget = 2 * 25'000 + 2'000;
  const SkillCatalog fitted = load_skills_catalog(collect_skill_roots({{"p1", project()}}, env()), notice, budget);
  // The text measured here also holds the JSON around the rows, hence the small allowance above
  // the budget.
  EXPECT_LE(json::to_string(fitted)->size(), budget + 20);
  EXPECT_EQ(fitted.skills.size(), 3u) << names(fitted);
  ASSERT_FALSE(fitted.skills.empty());
  EXPECT_EQ(names(fitted).substr(0, 5), "mine ");
  // A row that does not fit is passed over and the search goes on. Otherwise small, which sorts
  // after the noisy project rows, would be lost.
  EXPECT_NE(names(fitted).find("small@p1"), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning: the skills catalogue was cut to fit one answer: 3 of 8 rows kept, the user's own first");
}

TEST_F(SkillScan, ModifiedAtInWholeSecondsAndNullBefore1970) {
  const fs::path root = home() / ".agents/skills";
  write_text(root / "new/SKILL.md", "x");
  write_text(root / "old/SKILL.md", "x");
  // An ASSERT returns from the function it stands in, so a failure here leaves only the lambda,
  // which must return void.
  const auto set_time = [](const fs::path& file, time_t seconds, long micros) {
    const struct timeval times[2] = {{seconds, micros}, {seconds, micros}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
  };
  // The 0.9 seconds are dropped, not rounded up.
  set_time(root / "new/SKILL.md", 1'700'000'000, 900'000);
  set_time(root / "old/SKILL.md", -100, 0);
  const SkillCatalog catalog = load();
  EXPECT_EQ(row(catalog, "new")->modified_at, 1'700'000'000u);
  EXPECT_EQ(row(catalog, "old")->modified_at, std::nullopt);
}

// The shared install is found first but is the older one. The row must take the greater time,
// 5000, not that of its first install.
TEST_F(SkillScan, LatestModifiedTimeOfTheInstallsWins) {
  write_text(home() / ".agents/skills/s/SKILL.md", "x");
  write_text(claude() / "skills/s/SKILL.md", "x");
  const struct timeval early[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((home() / ".agents/skills/s/SKILL.md").c_str(), early), 0);
  const struct timeval late[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimes((claude() / "skills/s/SKILL.md").c_str(), late), 0);
  // The temporary catalogue lives until the end of the full expression, so the pointer from row is
  // still valid when it is read.
  EXPECT_EQ(row(load(), "s")->modified_at, 5000u);
}

// The limit spans all roots together. The shared root comes first and its 505 folders use it up,
// so the Claude root, next in order, adds nothing.
TEST_F(SkillScan, AtMostFiveHundredFoldersAndLaterRootsUnread) {
  const fs::path root = home() / ".agents/skills";
  for (int i = 0; i < 505; ++i) write_text(root / ("s" + std::to_string(i)) / "SKILL.md", "x");
  write_text(claude() / "skills/late/SKILL.md", "x");
  const SkillCatalog catalog = load();
  EXPECT_EQ(catalog.skills.size(), max_skill_folders);
  EXPECT_FALSE(row(catalog, "late"));
}

// Needs a file system that tells Foo from foo. Where the two are one folder, only four rows would
// come back.
TEST_F(SkillScan, NamesThatDifferInCaseAreTwoRowsSideBySide) {
  write_text(home() / ".agents/skills/Foo/SKILL.md", "x");
  write_text(home() / ".agents/skills/foo/SKILL.md", "x");
  write_text(home() / ".agents/skills/bar/SKILL.md", "x");
  write_text(home() / ".agents/skills/ÉCLAIR/SKILL.md", "x");
  write_text(home() / ".agents/skills/zed/SKILL.md", "x");
  const SkillCatalog catalog = load();
  ASSERT_EQ(catalog.skills.size(), 5u);
  EXPECT_EQ(catalog.skills[0].name, "bar");
  // Lowercasing both names leaves it open which of the two comes first; the test asks only that
  // they stand together.
  EXPECT_EQ(to_ascii_lower(catalog.skills[1].name), "foo");
  EXPECT_EQ(to_ascii_lower(catalog.skills[2].name), "foo");
  EXPECT_EQ(catalog.skills[3].name, "zed");
  EXPECT_EQ(catalog.skills[4].name, "ÉCLAIR");  // "é" sorts after every ASCII letter
  EXPECT_EQ(catalog.skills[1].duplicates, 0u);
}

// A double holds whole numbers exactly only up to 2^53 = 9,007,199,254,740,992. The time used here
// is one more, and the key is 2^64 − 15, so a writer that went through double would change the
// digits.
TEST(SkillCatalogJson, RowKeysAboveTwoToThe53AreWrittenExactly) {
  SkillCatalogEntry entry;
  entry.name = "n";
  entry.row_key = 0xFFFFFFFFFFFFFFF1ULL;
  entry.modified_at = 9'007'199'254'740'993ULL;
  const std::string text = json::to_string(SkillCatalog{{entry}}).value();
  EXPECT_NE(text.find(R"("rowKey":18446744073709551601)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("modifiedAt":9007199254740993)"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvo::catalogs
