/*
 * Gathers a project's files in two shapes: a flat, capped list and a tree that opens expanded
 * folders. The flat list starts from git's answer or, when that cannot be used, from a bounded
 * walk of the disk; both yield relative file paths, from which the folders are then derived. The
 * tree reads one folder at a time and descends where the relative path is in the expanded set.
 * Failures shrink the result instead of being reported, so an unreadable folder looks like an
 * empty one.
 */
#include "workspace/project_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "workspace/git_runner.hpp"

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

// The root is depth 0 and a folder at depth 8 is still read, so a walked file has at most eight
// folders above it.
constexpr std::uint64_t kMaxWalkDepth = 8;

// A folder's closing slash is dropped before counting, so "src/" and "README" are both at depth 0
// and "src/a.cpp" is at 1.
std::size_t entry_depth(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Returns nothing when git fails or any of its output is not UTF-8, which sends the caller to the
// walk; an empty list is a valid answer and does not. With -z the names come unquoted and
// NUL-separated, so newlines in them survive.
std::optional<std::vector<std::string>> git_file_list(const fs::path& root, std::uint64_t cap) {
  auto output = run_git({}, {"-C", root.string(), "ls-files", "--cached", "--others", "--exclude-standard", "-z"});
  if (!output || !output->success() || !is_valid_utf8(output->stdout_bytes)) return std::nullopt;
  std::vector<std::string> files;
  std::string_view rest = output->stdout_bytes;
  while (!rest.empty() && files.size() < cap) {
    std::size_t end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) files.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return files;
}

// Uses a stack, so the folder found last is read first. Which files fit under the cap depends on
// directory order, as sorting comes later.
std::vector<std::string> walked_file_list(const fs::path& root, std::uint64_t cap) {
  struct Pending {
    fs::path path;
    std::string relative;
    std::uint64_t depth;
  };
  std::vector<std::string> files;
  std::vector<Pending> stack{{root, {}, 0}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (folder.depth > kMaxWalkDepth || files.size() >= cap) continue;
    auto walk = platform::DirWalk::open(folder.path);
    if (!walk) continue;
    while (files.size() < cap) {
      auto entry = platform::read_next_dir_entry(*walk);
      if (!entry) break;
      if (!is_valid_utf8(entry->name) || is_walk_skipped_name(entry->name)) continue;
      std::string relative = folder.relative.empty() ? entry->name : folder.relative + "/" + entry->name;
      // Links count as what they point to; the depth bound ends loops.
      struct stat info {};
      if (::fstatat(walk->fd(), entry->name.c_str(), &info, 0) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(Pending{folder.path / entry->name, std::move(relative), folder.depth + 1});
      } else if (S_ISREG(info.st_mode)) {
        files.push_back(std::move(relative));
      }
    }
  }
  return files;
}

// Splits at "/" and "\", leaving out empty and "." components.
template <class F>
void for_each_component(std::string_view path, F&& visit) {
  std::size_t start = 0;
  // With "a/" start goes 0, 2, 3: the empty part at 2 is dropped, and 3 lies past the end.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") visit(part);
    start = end + 1;
  }
}

}  // namespace

bool is_walk_skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> skipped = {"out",    "dist",        "build",       "target",
                                                              "vendor", "__pycache__", "node_modules"};
  return name.starts_with('.') || std::find(skipped.begin(), skipped.end(), name) != skipped.end();
}

std::vector<protocol::ProjectFileEntry> project_file_entries(std::vector<std::string> files, std::uint64_t cap) {
  if (files.size() > cap) files.resize(static_cast<std::size_t>(cap));
  std::set<std::string, std::less<>> folders;
  for (const std::string& file : files) {
    // From the deepest ancestor up; one already known has its own known.
    std::size_t cut = file.rfind('/');
    // For "a/b/c.txt" this adds "a/b" and then "a". A cut at 0 stops the loop, as the folder name
    // would be empty and cut - 1 would wrap.
    while (cut != std::string::npos && cut > 0) {
      if (!folders.insert(file.substr(0, cut)).second) break;
      cut = file.rfind('/', cut - 1);
    }
  }
  std::vector<protocol::ProjectFileEntry> entries;
  entries.reserve(folders.size() + files.size());
  for (const std::string& folder : folders) entries.push_back({folder + "/", true});
  for (std::string& file : files) entries.push_back({std::move(file), false});
  // Depths once per entry rather than once per comparison.
  std::vector<std::pair<std::size_t, protocol::ProjectFileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) {
    const std::size_t depth = entry_depth(entry.path);
    keyed.emplace_back(depth, std::move(entry));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.path < b.second.path;
  });
  entries.clear();
  for (auto& [depth, entry] : keyed) entries.push_back(std::move(entry));
  // Cut after the sort, so the deepest entries go first. With a cap of 2, "a/x" and "b/y" leave
  // just "a/" and "b/".
  if (entries.size() > cap) entries.resize(static_cast<std::size_t>(cap));
  return entries;
}

std::vector<protocol::ProjectFileEntry> list_project_files(const fs::path& root, std::uint64_t cap) {
  if (cap == 0) return {};
  auto files = git_file_list(root, cap);
  return project_file_entries(files ? std::move(*files) : walked_file_list(root, cap), cap);
}

// Stored paths and lookups both go through this form, so "a\b/./c" matches "a/b/c". A ".." stays
// as an ordinary component, and "" and "." both give an empty key.
std::string ExpandedPaths::key(std::string_view path) {
  // A rooted path never equals a relative one.
  std::string key = !path.empty() && (path.front() == '/' || path.front() == '\\') ? "/" : "";
  const std::size_t start = key.size();
  for_each_component(path, [&](std::string_view part) {
    if (key.size() > start) key.push_back('/');
    key.append(part);
  });
  return key;
}

ExpandedPaths::ExpandedPaths(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) keys_.insert(key(path.native()));
}

bool ExpandedPaths::contains(std::string_view relative_path) const { return keys_.contains(key(relative_path)); }

std::optional<TreeItem> next_tree_item(platform::DirWalk& walk, const fs::path& folder) {
  while (auto entry = platform::read_next_dir_entry(walk)) {
    if (entry->name == ".git") continue;
    return TreeItem{entry->name, folder / entry->name, entry->kind == platform::EntryKind::directory};
  }
  return std::nullopt;
}

// A folder's contents come between its own entry and its next sibling. The folder is read to the
// end before anything is appended, since sorting needs the full set.
void list_tree(const fs::path& folder, const std::string& relative_path, std::uint64_t depth,
               const ExpandedPaths& expanded, std::vector<protocol::FileTreeEntry>& out) {
  auto walk = platform::DirWalk::open(folder);
  if (!walk) return;
  std::vector<TreeItem> items;
  while (auto item = next_tree_item(*walk, folder)) items.push_back(std::move(*item));
  sort_listing(items, [](const TreeItem& i) -> std::string_view { return i.name; },
               [](const TreeItem& i) { return i.is_dir; });
  for (TreeItem& item : items) {
    std::string relative = relative_path.empty() ? item.name : relative_path + "/" + item.name;
    // Looked up by the raw name, because the lossy text below can make two different names look
    // alike.
    const bool is_expanded = item.is_dir && !expanded.empty() && expanded.contains(relative);
    protocol::FileTreeEntry entry;
    entry.relative_path = utf8_lossy(relative);
    // Written as text, so a name in another encoding shows as U+FFFD rather
    // than failing the whole answer.
    entry.absolute_path = is_valid_utf8(item.path.native()) ? item.path : fs::path(utf8_lossy(item.path.native()));
    entry.name = utf8_lossy(item.name);
    entry.is_dir = item.is_dir;
    entry.expanded = is_expanded;
    entry.depth = depth;
    out.push_back(std::move(entry));
    if (is_expanded) list_tree(item.path, relative, depth + 1, expanded, out);
  }
}

}  // namespace orvo::workspace
