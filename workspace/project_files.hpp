#pragma once
// A project's files for the front end, as a flat list (the file picker)
// and as a tree (the file browser). Neither ever fails: what cannot be read
// is left out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walk.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// Names the folder walk passes over (exact bytes), besides every name that
// begins with ".".
bool is_walk_skipped_name(std::string_view name);

// At most `cap` entries, folders as "path/", shallow entries first, then by
// path bytes. git's list (tracked and untracked, ignored files left out)
// when git answers with valid UTF-8; otherwise a walk of the folder that
// stops at `cap` files and 8 levels below the root.
std::vector<protocol::ProjectFileEntry> list_project_files(const std::filesystem::path& root, std::uint64_t cap);

// The entries for a file list: the first `cap` files, every folder they
// imply, sorted and cut to `cap`.
std::vector<protocol::ProjectFileEntry> project_file_entries(std::vector<std::string> files, std::uint64_t cap);

// The folders a front end has expanded, compared component by component:
// "/" and "\" both separate, empty and "." components do not count, case
// matters.
class ExpandedPaths {
 public:
  ExpandedPaths() = default;
  explicit ExpandedPaths(const std::vector<std::filesystem::path>& paths);
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view relative_path) const;
  static std::string key(std::string_view path);

 private:
  std::set<std::string, std::less<>> keys_;
};

// One entry of a tree folder: ".git" is passed over; a link is never a
// folder.
struct TreeItem {
  std::string name;  // as listed; may be any bytes
  std::filesystem::path path;
  bool is_dir = false;
};
std::optional<TreeItem> next_tree_item(platform::DirWalk& walk, const std::filesystem::path& folder);

// Appends the entries of `folder` (folders first, then by lower-cased name),
// each followed by its own entries when it is expanded.
void list_tree(const std::filesystem::path& folder, const std::string& relative_path, std::uint64_t depth,
               const ExpandedPaths& expanded, std::vector<protocol::FileTreeEntry>& out);

// The stable sort of listings: folders first, then by the names' full
// Unicode lower case, compared as bytes.
template <class T, class Name, class IsDir>
void sort_listing(std::vector<T>& items, Name name_of, IsDir is_dir_of);

}  // namespace orvo::workspace

#include <algorithm>

#include "base/unicode.hpp"

namespace orvo::workspace {

template <class T, class Name, class IsDir>
void sort_listing(std::vector<T>& items, Name name_of, IsDir is_dir_of) {
  struct Keyed {
    bool is_dir;
    std::string key;
    T item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (T& item : items) {
    bool dir = is_dir_of(item);
    std::string key = to_unicode_lower(name_of(item));
    keyed.push_back(Keyed{dir, std::move(key), std::move(item)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.key < b.key;
  });
  items.clear();
  for (Keyed& k : keyed) items.push_back(std::move(k.item));
}

}  // namespace orvo::workspace
