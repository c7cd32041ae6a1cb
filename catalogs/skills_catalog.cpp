/*
 * Finds skill folders below a list of roots and turns them into one sorted catalogue that fits a
 * byte budget. The scan reads each folder into a DiscoveredSkill, the merge joins those sharing a
 * project and exact name into a row, and the fitting drops rows when the JSON would be too large.
 * Root order carries through all of this: skills found earlier supply a merged row's texts, and
 * they are the ones kept when the scan reaches its limit. Keys and duplicate counts are worked out
 * after merging, since they depend on the finished rows. Unusable folders and files are passed
 * over, so one bad skill does not stop the rest.
 */
#include "catalogs/skills_catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/unicode.hpp"
#include "catalogs/answer_fit.hpp"
#include "catalogs/command_files.hpp"
#include "json/json.hpp"
#include "catalogs/front_matter.hpp"
#include "catalogs/siphash.hpp"
#include "catalogs/slash_command_catalog.hpp"
#include "platform/dir_walk.hpp"

namespace orvo::catalogs {

namespace fs = std::filesystem;
using protocol::ProviderKind;
using protocol::SharedSkillSource;
using protocol::SkillCatalog;
using protocol::SkillCatalogEntry;
using protocol::SkillInstall;
using protocol::SkillInstallSource;
using protocol::SkillScope;

namespace {

// The user roots below the profile folder; the Claude folder's own root
// takes the second place.
struct ProfileSkillRoot {
  std::string_view relative;
  SkillInstallSource source;
};

// Their order is the order of scanning, so it decides whose description and body a merged row
// takes when several providers hold the same skill.
const ProfileSkillRoot kProfileSkillRoots[] = {
    {".codex/skills", ProviderKind::codex},
    {".config/opencode/skills", ProviderKind::open_code},
    {".cursor/skills", ProviderKind::cursor},
    {".fx/skills", ProviderKind::fx},
    {".pi/agent/skills", ProviderKind::pi},
    {".omp/agent/skills", ProviderKind::oh_my_pi},
    {".config/agents/skills", ProviderKind::amp},
};

// Paired by index with project_skill_parts: the sixth entry, fx, belongs to the plain "skills"
// part. The assertion below checks the lengths alone, so a reordering must be made in both lists.
const SkillInstallSource kProjectSkillSources[] = {
    SharedSkillSource{},     ProviderKind::claude, ProviderKind::codex, ProviderKind::open_code,
    ProviderKind::cursor,    ProviderKind::fx,     ProviderKind::pi,    ProviderKind::oh_my_pi,
};
static_assert(std::size(kProjectSkillSources) == std::size(project_skill_parts));

// Steps back while the first byte left out is a UTF-8 continuation byte. Cutting the three bytes
// of "aé" at 2 would split the "é", so the end moves to 1 and "a" remains.
std::string cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::optional<std::uint64_t> skill_file_modified_at(const fs::path& file) {
  const auto info = followed_stat(file);
  // A time before 1970 is negative and would turn into a huge number when made unsigned, so it is
  // reported as unknown.
  if (!info || info->st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info->st_mtim.tv_sec);
}

bool is_regular_followed(const fs::path& path) {
  const auto info = followed_stat(path);
  return info && S_ISREG(info->st_mode);
}

// SKILL.md is tried first, so a folder holding both files is read as enabled and the disabled text
// is ignored. A file that cannot be read as text within the size cap drops the whole folder.
// Without a name in the front matter, the folder's name stands in.
std::optional<DiscoveredSkill> read_skill_folder(const SkillRoot& root, const std::string& name) {
  const fs::path dir = join_skill_path(root.path, name);
  bool enabled = true;
  fs::path file = join_skill_path(dir, "SKILL.md");
  if (!is_regular_followed(file)) {
    file = join_skill_path(dir, "SKILL.md.disabled");
    if (!is_regular_followed(file)) return std::nullopt;
    enabled = false;
  }
  // Capped: a larger file is refused by its size before any read.
  const auto text = read_regular_utf8(file, max_skill_file_bytes);
  if (!text) return std::nullopt;
  SkillText parsed = read_skill_text(*text);
  const SupportingFiles supporting = count_supporting_files(dir);
  DiscoveredSkill skill;
  skill.install = SkillInstall{.source = root.source, .dir = dir, .skill_file = file, .enabled = enabled};
  skill.name = parsed.name ? std::move(*parsed.name) : name;
  skill.description = parsed.description.value_or("");
  skill.allowed_tools = std::move(parsed.allowed_tools);
  skill.body = std::move(parsed.body);
  skill.modified_at = skill_file_modified_at(file);
  skill.supporting_files = supporting.count;
  skill.total_bytes = supporting.total_bytes;
  skill.project = root.project;
  skill.scope = root.scope;
  return skill;
}

// Path components as the row key sees them: the root, then each name;
// empty and "." components fold away.
std::vector<std::string_view> row_key_components(const std::string& path) {
  // The root is kept as a part of its own, so "/a" and "a" give different keys. A ".." stays as it
  // is, because folding it away could name another folder when links are involved.
  std::vector<std::string_view> parts;
  const std::string_view text = path;
  if (text.starts_with('/')) parts.push_back("/");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

// Joined as text because the path operator "/" would throw away `base` if `relative` began with a
// slash.
fs::path join_skill_path(const fs::path& base, std::string_view relative) {
  std::string joined = base.native();
  if (!joined.ends_with('/')) joined += '/';
  joined += relative;
  return fs::path(std::move(joined));
}

std::vector<SkillRoot> user_skill_roots(const platform::EnvLookup& env) {
  std::optional<fs::path> profile;
  if (auto found = platform::profile_dir(env)) profile = std::move(*found);
  return user_skill_roots(profile, env);
}

std::vector<SkillRoot> user_skill_roots(const std::optional<fs::path>& profile, const platform::EnvLookup& env) {
  const auto claude = claude_config_dir(profile, env);
  std::vector<SkillRoot> roots;
  // Without a profile folder the remaining roots have no place to hang from, and the Claude folder
  // may be missing too, hence the check. Further down it is dereferenced unchecked, which relies
  // on claude_config_dir giving a folder whenever a profile is known.
  if (!profile) {
    if (claude) roots.push_back({join_skill_path(*claude, "skills"), std::nullopt, SkillScope::user, ProviderKind::claude});
    return roots;
  }
  roots.push_back({join_skill_path(*profile, ".agents/skills"), std::nullopt, SkillScope::user, SharedSkillSource{}});
  roots.push_back({join_skill_path(*claude, "skills"), std::nullopt, SkillScope::user, ProviderKind::claude});
  for (const ProfileSkillRoot& row : kProfileSkillRoots)
    roots.push_back({join_skill_path(*profile, row.relative), std::nullopt, SkillScope::user, row.source});
  return roots;
}

std::vector<SkillRoot> project_skill_roots(const std::string& project, const fs::path& base) {
  std::vector<SkillRoot> roots;
  // `base` is where the folders are looked for, while `project` is the string stored with each
  // root and later used to group and sort the rows.
  for (std::size_t i = 0; i < std::size(project_skill_parts); ++i)
    roots.push_back({join_skill_path(base, project_skill_parts[i]), project, SkillScope::project, kProjectSkillSources[i]});
  return roots;
}

std::vector<SkillRoot> collect_skill_roots(const std::vector<protocol::SkillProject>& projects,
                                           const platform::EnvLookup& env) {
  std::vector<SkillRoot> roots = user_skill_roots(env);
  for (const auto& [project, base] : projects) {
    auto more = project_skill_roots(project, base);
    roots.insert(roots.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return roots;
}

SkillText read_skill_text(std::string_view text) {
  auto [map, body] = split_front_matter(text);
  SkillText skill;
  if (map)
    read_front_matter_fields(*map, {{"name", &skill.name},
                                    {"description", &skill.description},
                                    {"allowed-tools", &skill.allowed_tools}});
  // The cut comes before the trim, so leading white space uses up part of the limit and the result
  // can be shorter than it.
  skill.body = std::string(trim_white_space(cut_at_char_boundary(body, max_skill_body_bytes)));
  return skill;
}

// Walks the tree with an explicit stack instead of recursion. The counter includes the skill file
// itself, which is taken off on return: SKILL.md and two scripts give a count of 2, with the bytes
// of all three. Since the counter stops at 500, the highest count returned is 499.
SupportingFiles count_supporting_files(const fs::path& skill_dir) {
  struct Pending {
    fs::path dir;
    std::size_t depth;
  };
  WalkBounds bounds(max_supporting_entries);
  // The top folder is marked before the walk, so a link further down that leads back to it is not
  // listed again.
  if (const auto info = followed_stat(skill_dir)) bounds.first_visit(*info);
  std::vector<Pending> stack{{skill_dir, 0}};
  std::uint64_t counter = 0;
  std::uint64_t bytes = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (counter >= max_supporting_files) continue;
    auto walk = platform::DirWalk::open(folder.dir);
    if (!walk) continue;
    while (auto entry = platform::read_next_dir_entry(*walk)) {
      if (counter >= max_supporting_files) break;
      // Running out of entries ends the whole walk with the totals so far, whereas a folder that
      // cannot be opened is just skipped.
      if (!bounds.take_entry()) return {counter == 0 ? 0 : counter - 1, bytes};
      if (!usable_entry_name(entry->name)) continue;
      const fs::path path = join_skill_path(folder.dir, entry->name);
      const auto info = followed_stat(path);
      if (!info) continue;
      if (S_ISDIR(info->st_mode)) {
        // Only folders that will be listed are marked: one past the depth
        // bound may yet be met again nearer the top.
        if (folder.depth < max_supporting_depth && bounds.first_visit(*info))
          stack.push_back({path, folder.depth + 1});
      } else if (S_ISREG(info->st_mode)) {
        ++counter;
        bytes += static_cast<std::uint64_t>(info->st_size);
      }
    }
  }
  return {counter == 0 ? 0 : counter - 1, bytes};
}

// The order of the installs and their on or off state are part of the key, so switching a skill or
// finding another copy of it changes the row's key.
std::uint64_t skill_row_key(const std::vector<SkillInstall>& installs) {
  SipHasher13 hasher;
  for (const SkillInstall& install : installs) {
    // Each component with its length, a zero length closing the path: no
    // two lists of installs feed the same bytes.
    for (const std::string_view part : row_key_components(install.dir.native())) {
      // For "/a/b" the parts are "/", "a" and "b", each preceded by its length 1. Without the
      // lengths, "/ab/c" and "/a/bc" would feed the same bytes.
      hasher.write_u64(part.size());
      hasher.write(part);
    }
    hasher.write_u64(0);
    hasher.write_u8(install.enabled ? 1 : 0);
  }
  return hasher.finish();
}

SkillCatalog skill_catalog_from(std::vector<DiscoveredSkill> skills) {
  std::vector<SkillCatalogEntry> rows;
  // Holds positions rather than pointers, because `rows` may move its elements as it grows.
  std::map<std::pair<std::optional<std::string>, std::string>, std::size_t> row_of;
  for (DiscoveredSkill& skill : skills) {
    // The key is built from copies of the project and name, so moving them into the row afterwards
    // leaves the map intact. The size passed in is the position the new row is about to take.
    auto [found, created] = row_of.try_emplace({skill.project, skill.name}, rows.size());
    if (created) {
      SkillCatalogEntry row;
      row.name = std::move(skill.name);
      row.description = std::move(skill.description);
      row.scope = skill.scope;
      row.project = std::move(skill.project);
      row.enabled = skill.install.enabled;
      row.installs.push_back(std::move(skill.install));
      row.allowed_tools = std::move(skill.allowed_tools);
      row.body = std::move(skill.body);
      row.supporting_files = skill.supporting_files;
      row.total_bytes = skill.total_bytes;
      row.modified_at = skill.modified_at;
      rows.push_back(std::move(row));
      continue;
    }
    SkillCatalogEntry& row = rows[found->second];
    // A row is on as soon as one of its installs is. Description, tools and body come from the
    // first install that has them and the time from the newest, while the supporting file count
    // and bytes stay those of the first install.
    row.enabled = row.enabled || skill.install.enabled;
    row.installs.push_back(std::move(skill.install));
    if (row.description.empty()) row.description = std::move(skill.description);
    if (!row.allowed_tools) row.allowed_tools = std::move(skill.allowed_tools);
    if (row.body.empty()) row.body = std::move(skill.body);
    if (skill.modified_at && (!row.modified_at || *skill.modified_at > *row.modified_at))
      row.modified_at = skill.modified_at;
  }

  // Sorted on keys computed once: user rows first, then projects and
  // lower-cased names, each byte for byte.
  struct Keyed {
    SkillCatalogEntry row;
    std::string lower_name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (SkillCatalogEntry& row : rows) {
    std::string lower = to_unicode_lower(row.name);
    keyed.push_back({std::move(row), std::move(lower)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // An absent project compares less than any string, which is what puts the user's rows first.
    if (a.row.project != b.row.project) return a.row.project < b.row.project;
    // Names differing in case alone, such as "Demo" and "demo", are equal here, and the stable
    // sort leaves them in the order found.
    return a.lower_name < b.lower_name;
  });

  // Counted over all projects by exact name. A name with one user row and rows in two projects
  // gives each of the three a `duplicates` of 2; installs merged into one row do not add to it.
  std::unordered_map<std::string, std::uint64_t> name_count;
  for (const Keyed& entry : keyed) ++name_count[entry.row.name];
  SkillCatalog catalog;
  catalog.skills.reserve(keyed.size());
  for (Keyed& entry : keyed) {
    entry.row.duplicates = name_count.at(entry.row.name) - 1;
    entry.row.row_key = skill_row_key(entry.row.installs);
    catalog.skills.push_back(std::move(entry.row));
  }
  return catalog;
}

// The folder limit is shared by all roots, so early roots can use it up, while the entry limit
// starts afresh for each root. Only folders that yield a skill count towards the first, but every
// entry read counts towards the second.
std::vector<DiscoveredSkill> scan_skill_roots(const std::vector<SkillRoot>& roots) {
  std::vector<DiscoveredSkill> found;
  for (const SkillRoot& root : roots) {
    if (found.size() >= max_skill_folders) break;
    auto walk = platform::DirWalk::open(root.path);
    if (!walk) continue;
    WalkBounds bounds(max_listed_entries);
    while (auto entry = platform::read_next_dir_entry(*walk)) {
      if (found.size() >= max_skill_folders || !bounds.take_entry()) break;
      // The entry is looked up through links, so a linked skill folder is found like a real one.
      const auto info = followed_stat(join_skill_path(root.path, entry->name));
      if (!info || !S_ISDIR(info->st_mode) || !usable_entry_name(entry->name)) continue;
      if (auto skill = read_skill_folder(root, entry->name)) found.push_back(std::move(*skill));
    }
  }
  return found;
}

namespace {

// Estimates a row's JSON size from its texts and paths without writing it. A new text field in the
// row needs its own term here, or long values would go uncounted.
std::size_t skill_json_bound(const SkillCatalogEntry& row) {
  std::size_t bound = 512 + json_text_bound(row.name) + json_text_bound(row.description) +
                      (row.project ? json_text_bound(*row.project) : 0) +
                      (row.allowed_tools ? json_text_bound(*row.allowed_tools) : 0) + json_text_bound(row.body);
  for (const SkillInstall& install : row.installs)
    bound += 128 + json_text_bound(install.dir.native()) + json_text_bound(install.skill_file.native());
  return bound;
}

}  // namespace

SkillCatalog fit_skill_catalog(SkillCatalog catalog, std::size_t budget, const CutNotice& notice) {
  // The rows are sorted with the user's own first: they are kept first.
  std::vector<std::size_t> order(catalog.skills.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t kept = 0;
  // A row is written alone in a catalogue, less that catalogue's own bytes.
  // The long texts are measured, not written; the rest is written as is.
  const auto written_size = [](const SkillCatalogEntry& row) -> std::optional<std::size_t> {
    SkillCatalog alone;
    // The copy is cleared so that the row being measured keeps its texts.
    SkillCatalogEntry bare = row;
    bare.description.clear();
    bare.body.clear();
    alone.skills.push_back(std::move(bare));
    auto text = json::to_string(alone);
    if (!text) return std::nullopt;
    // Takes off the 13 bytes of the empty catalogue, then adds the two cleared texts. Their quotes
    // were already written for the empty strings, so 2 comes off each: "abc" measures 5 with
    // quotes and adds 3.
    return text->size() - std::string_view(R"({"skills":[]})").size() + json::escaped_size(row.description) - 2 +
           json::escaped_size(row.body) - 2;
  };
  const std::vector<bool> keep = fit_entries(catalog.skills, order, budget, skill_json_bound, written_size, kept);
  // When every row fits, the catalogue goes back as it came and no notice is given.
  if (kept == catalog.skills.size()) return catalog;
  SkillCatalog fitted;
  fitted.skills.reserve(kept);
  for (std::size_t i = 0; i < catalog.skills.size(); ++i)
    if (keep[i]) fitted.skills.push_back(std::move(catalog.skills[i]));
  // The notice may be empty, and calling an empty function would throw. The total can still be
  // read here, as moving rows out does not shrink the vector.
  if (notice)
    notice("warning: the skills catalogue was cut to fit one answer: " + std::to_string(kept) + " of " +
           std::to_string(catalog.skills.size()) + " rows kept, the user's own first");
  return fitted;
}

// The order is fixed: rows must be merged and sorted before fitting, because fitting takes them in
// the order it is given.
SkillCatalog load_skills_catalog(const std::vector<SkillRoot>& roots, const CutNotice& notice, std::size_t budget) {
  return fit_skill_catalog(skill_catalog_from(scan_skill_roots(roots)), budget, notice);
}

}  // namespace orvo::catalogs
