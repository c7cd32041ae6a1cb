/*
 * Turns markdown command files and skill folders into slash commands. The command scan walks a
 * tree with an explicit stack, the skill scan looks at the direct entries of one root; both filter
 * names, read files under a size cap, parse the front matter and append to the caller's list.
 * WalkBounds limits how much a scan lists, while the size of the shared list limits what it adds,
 * so an earlier scan can leave less room for a later one. For codex, skill names also go through a
 * search up the parent folders for a plugin manifest, with the results remembered for the length
 * of the scan.
 */
#include "catalogs/command_files.hpp"

#include <sys/stat.h>


#include "base/unicode.hpp"
#include "catalogs/front_matter.hpp"
#include "json/json.hpp"
#include "platform/dir_walk.hpp"
#include "platform/files.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::SlashCommand;
using protocol::SlashCommandScope;

namespace {

// A folder still to be listed, with the folder names that lead to it from the root. The root
// itself has none, so names.size() is the depth.
struct PendingFolder {
  fs::path path;
  std::vector<std::string> names;
};

// Joins folders and stem into the name: folders {"git", "hooks"} and "add.md" give
// "git:hooks:add". The file name must end in ".md", since three bytes are cut off unchecked.
SlashCommand command_file_entry(const std::vector<std::string>& folders, const std::string& file_name,
                                std::string_view text, SlashCommandScope scope, bool with_template) {
  const CommandFrontMatter header = parse_front_matter(text);
  SlashCommand command;
  for (const std::string& folder : folders) {
    command.name += folder;
    command.name += ':';
  }
  command.name += file_name.substr(0, file_name.size() - 3);
  command.description = header.description ? *header.description : body_description(header.body);
  command.scope = scope;
  command.argument_hint = header.argument_hint;
  if (with_template) command.template_text = std::string(trim_white_space(header.body));
  return command;
}

// Yields the trimmed name, or nothing when the manifest is unreadable, is no JSON object, or has a
// missing, non-text or blank name. The caller treats these cases alike and goes on to the next
// candidate.
std::optional<std::string> manifest_name(const fs::path& manifest) {
  auto text = read_regular_utf8(manifest, max_plugin_manifest_bytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* name = value->find("name");
  if (!name || !name->is_string()) return std::nullopt;
  const auto trimmed = trim_white_space(name->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool usable_entry_name(const std::string& name) { return is_valid_utf8(name) && !name.starts_with('.'); }

std::optional<struct stat> followed_stat(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<std::string> read_regular_utf8(const fs::path& path, std::uint64_t cap) {
  auto text = platform::read_regular_file(path, cap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string body_description(std::string_view body) {
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = trim_white_space(body.substr(0, end));
    // Steps past the line before it is judged, so that the continue below cannot loop on the same
    // line. Without a line feed the rest is empty and the loop ends.
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // Counts characters, not bytes, so the cut never splits a UTF-8 sequence. A line of 130
    // characters becomes its first 100 plus the ellipsis; one of exactly 100 stays whole.
    if (utf8_char_count(line) <= max_body_description_chars) return std::string(line);
    return std::string(line.substr(0, utf8_prefix_bytes(line, max_body_description_chars))) + "\u2026";
  }
  return {};
}

void collect_command_files(const fs::path& root, SlashCommandScope scope, bool with_template,
                           std::vector<SlashCommand>& commands) {
  WalkBounds bounds(max_listed_entries);
  // Marks the root as visited, so that a link further down that leads back to it is not entered.
  if (const auto info = followed_stat(root)) bounds.first_visit(*info);
  std::vector<PendingFolder> stack;
  stack.push_back({root, {}});
  while (!stack.empty()) {
    // Moved out before the pop, because pop_back destroys the element and later pushes may move
    // the stack's storage.
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    if (folder.names.size() > max_command_folder_depth || commands.size() >= max_folder_commands) continue;
    auto walk = platform::DirWalk::open(folder.path);
    if (!walk) continue;
    while (auto entry = platform::read_next_dir_entry(*walk)) {
      // Returns instead of skipping: either bound ends the whole walk, including folders still on
      // the stack. Hidden and unusable names count as listed entries too, since the check comes
      // first.
      if (commands.size() >= max_folder_commands || !bounds.take_entry()) return;
      if (!usable_entry_name(entry->name)) continue;
      const fs::path path = folder.path / entry->name;
      const auto info = followed_stat(path);
      if (info && S_ISDIR(info->st_mode)) {
        // A folder below the depth bound is never listed, so it is not
        // marked either: a shorter way to it may still come.
        if (folder.names.size() < max_command_folder_depth && bounds.first_visit(*info)) {
          // The child's depth is one more than its parent's. With a bound of 3, files in a/b/c are
          // still read, as a:b:c:name, but folders inside c are not pushed.
          PendingFolder child{path, folder.names};
          child.names.push_back(entry->name);
          stack.push_back(std::move(child));
        }
        continue;
      }
      // A file called just ".md" was already passed over as hidden, so the stem is never empty
      // here.
      if (!entry->name.ends_with(".md")) continue;
      const auto text = read_regular_utf8(path, max_command_file_bytes);
      if (!text) continue;
      commands.push_back(command_file_entry(folder.names, entry->name, *text, scope, with_template));
    }
  }
}

std::optional<std::string> skill_plugin_name(const fs::path& skill_dir) {
  ManifestNames seen;
  return skill_plugin_name(skill_dir, seen);
}

std::optional<std::string> skill_plugin_name(const fs::path& skill_dir, ManifestNames& seen) {
  std::error_code error;
  // Resolves links first, so that the parents searched are those of the real folder and equal
  // folders share one key in seen.
  fs::path folder = fs::canonical(skill_dir, error);
  if (error) return std::nullopt;
  // The skill folder itself is the first of the nine folders looked at, which leaves eight
  // parents.
  for (std::size_t visited = 0; visited < max_plugin_manifest_folders; ++visited) {
    // try_emplace adds an empty entry for a new folder. It stays empty when no manifest gives a
    // name, so a fruitless folder is remembered as well and not read again.
    auto [known, fresh] = seen.try_emplace(folder);
    if (fresh) {
      for (const char* manifest : {".codex-plugin/plugin.json", ".claude-plugin/plugin.json"})
        if ((known->second = manifest_name(folder / manifest))) break;
    }
    if (known->second) return known->second;
    const fs::path parent = folder.parent_path();
    // The file system root is its own parent, which ends the climb there.
    if (parent == folder) break;
    folder = parent;
  }
  return std::nullopt;
}

void collect_skill_commands(protocol::ProviderKind provider, const fs::path& root, std::vector<SlashCommand>& commands) {
  auto walk = platform::DirWalk::open(root);
  if (!walk) return;
  WalkBounds bounds(max_listed_entries);
  // Lives for one scan, so a manifest changed between two scans is read afresh.
  ManifestNames manifests;
  while (auto entry = platform::read_next_dir_entry(*walk)) {
    if (commands.size() >= max_folder_commands || !bounds.take_entry()) return;
    const fs::path folder = root / entry->name;
    const auto info = followed_stat(folder);
    if (!info || !S_ISDIR(info->st_mode) || !usable_entry_name(entry->name)) continue;
    const auto text = read_regular_utf8(folder / "SKILL.md", max_skill_file_bytes);
    if (!text) continue;
    const CommandFrontMatter header = parse_front_matter(*text);
    SlashCommand command;
    // The name from the front matter wins over the folder's name.
    command.name = header.name ? *header.name : entry->name;
    // A name that already holds a colon is left as it is. Otherwise skill "lint" in a plugin named
    // "tools" becomes "tools:lint".
    if (provider == protocol::ProviderKind::codex && command.name.find(':') == std::string::npos)
      if (auto plugin = skill_plugin_name(folder, manifests)) command.name = *plugin + ":" + command.name;
    command.description = header.description.value_or("");
    command.scope = SlashCommandScope::skill;
    commands.push_back(std::move(command));
  }
}

}  // namespace orvo::catalogs
