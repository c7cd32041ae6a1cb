#include "workspace/projectless_root.hpp"

#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace orvo::workspace {

namespace fs = std::filesystem;

namespace {

// A path's root marker ("/" or nothing) and its names. Only "/" separates;
// empty names and "." are dropped, except a "." that begins a relative path.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
};

Components components_of(const std::string& text) {
  Components parts;
  parts.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view name(text.data() + pos, end - pos);
    const bool keep_leading_dot = first && !parts.absolute && name == ".";
    if (!name.empty() && (name != "." || keep_leading_dot)) parts.names.push_back(name);
    first = false;
    pos = end + 1;
  }
  return parts;
}

// True when `base` is a leading part of `path`, or all of it.
bool starts_with(const Components& path, const Components& base) {
  if (path.absolute != base.absolute || base.names.size() > path.names.size()) return false;
  for (std::size_t i = 0; i < base.names.size(); ++i) {
    if (path.names[i] != base.names[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_dated_under(const Components& path, const Components& base) {
  if (!starts_with(path, base)) return false;
  if (path.names.size() == base.names.size()) return true;
  return has_day_folder_shape(path.names[base.names.size()]);
}

// The one root of the run: computed by the first caller, read under the
// shared lock and copied out, so no caller holds the lock while using it.
struct RootSlot {
  std::shared_mutex lock;
  bool computed = false;  // guarded by lock
  std::optional<fs::path> root;  // guarded by lock
};

RootSlot& root_slot() {
  static RootSlot slot;
  return slot;
}

}  // namespace

bool has_day_folder_shape(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(name[i])) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> names_below(const fs::path& path, const fs::path& base) {
  const Components parts = components_of(path.native());
  const Components base_parts = components_of(base.native());
  if (!starts_with(parts, base_parts)) return std::nullopt;
  return std::vector<std::string>(parts.names.begin() + static_cast<std::ptrdiff_t>(base_parts.names.size()),
                                  parts.names.end());
}

std::optional<fs::path> default_projectless_root(const platform::EnvLookup& env) {
  auto config = platform::config_dir(env);
  if (!config) return std::nullopt;
  return *config / "projects";
}

std::optional<fs::path> projectless_root() {
  RootSlot& slot = root_slot();
  {
    std::shared_lock read(slot.lock);
    if (slot.computed) return slot.root;
  }
  // Concurrent first callers queue here; only the first computes.
  std::unique_lock write(slot.lock);
  if (!slot.computed) {
    slot.root = default_projectless_root(platform::process_env());
    slot.computed = true;
  }
  return slot.root;
}

void reset_projectless_root_for_tests() {
  RootSlot& slot = root_slot();
  std::unique_lock write(slot.lock);
  slot.computed = false;
  slot.root.reset();
}

bool is_dated_path_under(const fs::path& path, const fs::path& base) {
  return is_dated_under(components_of(path.native()), components_of(base.native()));
}

bool is_within_projectless_root(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return false;
  const Components parts = components_of(path.native());
  // Nothing relative lies under an absolute root.
  if (!parts.absolute) return false;
  const Components root_parts = components_of(root->native());
  if (starts_with(parts, root_parts)) return true;
  if (root_parts.names.empty()) return false;
  Components legacy = root_parts;
  legacy.names.pop_back();
  return is_dated_under(parts, legacy);
}

bool is_within_projectless_root(const fs::path& path) { return is_within_projectless_root(path, projectless_root()); }

}  // namespace orvo::workspace
