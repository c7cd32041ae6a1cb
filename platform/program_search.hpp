#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform {

// Whether `path` names a file the daemon could start: a regular file once
// links are followed (a dangling link is nothing) that the effective user
// may execute.
bool is_program_file(const std::filesystem::path& path);

// Splits a PATH value at ":". Empty entries stay (they mean the current
// folder) and nothing is unquoted: the empty value gives one empty entry.
std::vector<std::string> split_search_path(std::string_view value);

// The first program file named `name` in the folders of `path_value`, in
// order; an empty entry is the current folder. The result is absolute, made
// so against the daemon's working folder.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name, std::string_view path_value);

}  // namespace orvo::platform
