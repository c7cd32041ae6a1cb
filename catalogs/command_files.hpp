#pragma once
// Command files (markdown in a command folder and its subfolders) and skill
// folders (a SKILL.md each) as slash commands. Both scanners append to one
// list shared by a whole discovery and add nothing once it holds 500
// entries. What cannot be read is skipped; a scan never fails.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/provider.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::catalogs {

inline constexpr std::size_t max_folder_commands = 500;
inline constexpr std::size_t max_command_folder_depth = 3;
inline constexpr std::uint64_t max_command_file_bytes = 65536;
inline constexpr std::size_t max_body_description_chars = 100;
inline constexpr std::size_t max_plugin_manifest_folders = 9;
// The largest SKILL.md read, as commands and in the skills catalogue.
inline constexpr std::uint64_t max_skill_file_bytes = 262'144;
// The largest plugin manifest read: far above any real one.
inline constexpr std::uint64_t max_plugin_manifest_bytes = 262'144;
// Entries that one command or skill root's walk lists, kept or not: far
// more than a real root holds, and few enough that listing them stays quick.
inline constexpr std::size_t max_listed_entries = 10'000;

// What a folder walk has spent: the folders it entered, by device and
// inode, so that a link loop costs one visit, and the entries it listed,
// so that a huge folder ends it.
class WalkBounds {
 public:
  explicit WalkBounds(std::size_t max_entries) : entries_left_(max_entries) {}
  // True the first time the folder is met.
  bool first_visit(const struct stat& folder) { return visited_.insert({folder.st_dev, folder.st_ino}).second; }
  // Counts one listed entry; false once the bound is spent.
  bool take_entry() {
    if (entries_left_ == 0) return false;
    --entries_left_;
    return true;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t entries_left_;
};

// A listed name that may be a command or skill: UTF-8, not hidden.
bool usable_entry_name(const std::string& name);

// Following links; nothing when the metadata cannot be read.
std::optional<struct stat> followed_stat(const std::filesystem::path& path);

// The whole file as UTF-8 text, when it is a regular file of at most `cap`
// bytes (platform::read_regular_file). Opening never blocks, so a FIFO is
// passed over, not waited on; a device or a sparse giant file is passed
// over unread.
std::optional<std::string> read_regular_utf8(const std::filesystem::path& path, std::uint64_t cap);

// Every ".md" file below `root`, at most three folder names down, named by
// its folders and stem joined with ":". Hidden names are passed over; only
// regular UTF-8 files of at most 64 KiB are read. With `with_template`
// each entry carries its trimmed body. No folder is entered twice, and the
// walk ends after max_listed_entries entries.
void collect_command_files(const std::filesystem::path& root, protocol::SlashCommandScope scope, bool with_template,
                           std::vector<protocol::SlashCommand>& commands);

// Every folder of `root` holding a regular SKILL.md of at most 256 KiB: a command of scope
// Skill named by the front matter or the folder; at most max_listed_entries
// entries of `root` are looked at. For codex the name gains
// the prefix of the plugin whose manifest lies at most 9 folders up.
void collect_skill_commands(protocol::ProviderKind provider, const std::filesystem::path& root,
                            std::vector<protocol::SlashCommand>& commands);

// The name of the plugin a skill folder belongs to: the first manifest
// (".codex-plugin/plugin.json", then ".claude-plugin/plugin.json") with a
// non-blank text "name", in the folder's canonical path and its parents.
std::optional<std::string> skill_plugin_name(const std::filesystem::path& skill_dir);
// The same, remembering what each folder's manifests gave: the skills of
// one root share their parents, whose manifests are then read once.
using ManifestNames = std::map<std::filesystem::path, std::optional<std::string>>;
std::optional<std::string> skill_plugin_name(const std::filesystem::path& skill_dir, ManifestNames& seen);

// A command file's description when its front matter has none: the first
// trimmed body line that is neither empty nor a heading, cut to 100
// characters and "…".
std::string body_description(std::string_view body);

}  // namespace orvo::catalogs
