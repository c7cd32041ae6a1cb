/*
 * Joins and compares folder paths and PATH-style values as text, without asking the file system,
 * so symbolic links are not resolved. Equality rests on splitting a path into components, which
 * are views into the caller's text and must not outlive it.
 */
#include "platform/path_list.hpp"

#include <algorithm>

#include "platform/program_search.hpp"

namespace orvo::platform {

namespace {

// The components that count for equality, and whether the path is rooted.
struct PathShape {
  bool rooted = false;
  std::vector<std::string_view> components;
  bool operator==(const PathShape&) const = default;
};

PathShape shape_of(std::string_view path) {
  return {.rooted = path.starts_with('/'), .components = path_components(path)};
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") components.push_back(part);
    // The last part has no slash after it; going on would compute npos + 1, which wraps to 0, and
    // the loop would never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return components;
}

std::vector<std::string> split_path_list(std::string_view value) { return platform::split_search_path(value); }

std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    // The separator depends on position, not on content, so a, "" and b give "a::b".
    if (i > 0) joined.push_back(':');
    joined.append(entries[i]);
  }
  return joined;
}

bool same_path(std::string_view a, std::string_view b) { return shape_of(a) == shape_of(b); }

void remove_duplicate_paths(std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return same_path(k, entry); });
    // The first spelling wins: "/a/" followed by "/a" keeps "/a/". Moved-from entries are not read
    // again before `entries` is replaced.
    if (!seen) kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

std::string join_folder(std::string_view folder, std::string_view text) {
  std::string joined(folder);
  if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
  joined.append(text);
  return joined;
}

}  // namespace orvo::platform
