#pragma once
// The skills catalogue behind `loadSkills`: every skill folder of every
// provider, for the user and in each project, read and merged into one row
// per name and place. It only reads, and never fails: whatever cannot be
// used is left out without a word.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs/answer_fit.hpp"
#include "catalogs/command_files.hpp"
#include "platform/folders.hpp"
#include "protocol/catalog.hpp"
#include "protocol/command_records.hpp"

namespace orvo::catalogs {

// One folder whose sub-folders are skills.
struct SkillRoot {
  std::filesystem::path path;
  std::optional<std::string> project;  // the client's string, for project roots
  protocol::SkillScope scope = protocol::SkillScope::user;
  protocol::SkillInstallSource source;
  friend bool operator==(const SkillRoot&, const SkillRoot&) = default;
};

inline constexpr std::size_t max_skill_folders = 500;
inline constexpr std::size_t max_skill_body_bytes = 32'768;
inline constexpr std::size_t max_supporting_depth = 6;
inline constexpr std::uint64_t max_supporting_files = 500;
// Entries one skill folder's tree may list, counted or not: twice the files
// counted, so that a tree of empty or looping folders ends the walk early.
inline constexpr std::size_t max_supporting_entries = 1'000;

// The parts joined below a project's folder, in the order of its roots.
inline constexpr std::string_view project_skill_parts[] = {
    ".agents/skills", ".claude/skills", ".codex/skills", ".opencode/skills",
    ".cursor/skills", "skills",         ".pi/skills",    ".omp/skills",
};

// `base`, a "/" unless it already ends in one, then `relative` as written.
std::filesystem::path join_skill_path(const std::filesystem::path& base, std::string_view relative);

// The nine user roots; without a profile folder only the Claude root, when
// CLAUDE_CONFIG_DIR names one, else none.
std::vector<SkillRoot> user_skill_roots(const platform::EnvLookup& env = platform::process_env());
// The same for a profile folder already looked up (nothing: none).
std::vector<SkillRoot> user_skill_roots(const std::optional<std::filesystem::path>& profile,
                                        const platform::EnvLookup& env);
// The eight roots of one project.
std::vector<SkillRoot> project_skill_roots(const std::string& project, const std::filesystem::path& base);
// The user roots, then each project's, nothing de-duplicated.
std::vector<SkillRoot> collect_skill_roots(const std::vector<protocol::SkillProject>& projects,
                                           const platform::EnvLookup& env = platform::process_env());

// What one skill file says.
struct SkillText {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> allowed_tools;
  std::string body;  // after the front matter, cut to 32 KiB at a character boundary, trimmed
};
SkillText read_skill_text(std::string_view text);

// One skill folder as the scan reads it, before rows are formed.
struct DiscoveredSkill {
  protocol::SkillInstall install;
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;
  std::string body;
  std::optional<std::uint64_t> modified_at;
  std::uint64_t supporting_files = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> project;
  protocol::SkillScope scope = protocol::SkillScope::user;
};

// The files of a skill folder's tree other than its skill file, and the
// bytes of all of them; links followed, hidden names passed over, depth 6
// and 500 files at most. Files are looked up, never opened. No folder is
// listed twice, and the walk ends after max_supporting_entries entries.
struct SupportingFiles {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
};
SupportingFiles count_supporting_files(const std::filesystem::path& skill_dir);

// The row key: SipHash-1-3 under zero keys of each install's folder, fed by
// its components (so "/a//b/./c" and "/a/b/c" agree), then one byte for on
// or off.
std::uint64_t skill_row_key(const std::vector<protocol::SkillInstall>& installs);

// Rows by (project, exact name) in the order found, sorted user first, then
// by project and lower-cased name; duplicates counted, keys computed.
protocol::SkillCatalog skill_catalog_from(std::vector<DiscoveredSkill> skills);

// Reads at most 500 skill folders from the roots in order, looking at no
// more than max_listed_entries entries of each root.
std::vector<DiscoveredSkill> scan_skill_roots(const std::vector<SkillRoot>& roots);

// The catalogue cut to `budget` bytes of JSON when it would not fit: rows
// are kept in their order, the user's own first, each while it still fits,
// and `notice` hears how many were kept.
protocol::SkillCatalog fit_skill_catalog(protocol::SkillCatalog catalog, std::size_t budget, const CutNotice& notice);

protocol::SkillCatalog load_skills_catalog(const std::vector<SkillRoot>& roots, const CutNotice& notice = {},
                                           std::size_t budget = catalog_answer_budget);

}  // namespace orvo::catalogs
