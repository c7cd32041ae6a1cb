/*
 * Resolves a program name against a PATH value: the value is split at colons, each folder is
 * joined with the name in order, and the first candidate that passes the file test is returned as
 * an absolute path. A candidate that fails the test or cannot be made absolute is skipped, not
 * reported.
 */
#include "platform/program_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace orvo::platform {

namespace fs = std::filesystem;

bool is_program_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // AT_EACCESS: the daemon's effective ids decide, as they do for execve.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> split_search_path(std::string_view value) {
  std::vector<std::string> entries;
  while (true) {
    auto colon = value.find(':');
    // With no colon left, the length is npos and the whole rest is taken: "a::b:" gives "a", "",
    // "b" and "".
    entries.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    value.remove_prefix(colon + 1);
  }
}

std::optional<fs::path> find_program_in_path(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  for (const auto& entry : split_search_path(path_value)) {
    // An absolute name replaces the folder when joined, so "/bin/sh" is tested as it stands.
    fs::path candidate = fs::path(entry.empty() ? "." : entry) / fs::path(name);
    if (!is_program_file(candidate)) continue;
    std::error_code error;
    fs::path absolute = fs::absolute(candidate, error);
    if (!error) return absolute;
  }
  return std::nullopt;
}

}  // namespace orvo::platform
