#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::platform {

// PATH-style values and folder paths as the executable search and the child
// PATH see them. Paths are bytes; only "/" separates components.

// Splits at ":", keeping empty entries: "" gives one empty entry, "a::b"
// gives a, "" and b. Nothing is unquoted.
std::vector<std::string> split_path_list(std::string_view value);

// Joins with ":". Fails when an entry holds ":", which no PATH can carry.
// Empty entries stay.
std::optional<std::string> join_path_list(const std::vector<std::string>& entries);

// Whether two paths name the same folder by their text: compared by "/"
// components, where repeated and trailing "/" and "." components do not
// count, ".." does, and bytes compare exactly. "/a" and "a" differ.
bool same_path(std::string_view a, std::string_view b);

// The components that count for `same_path`: the texts between "/",
// leaving out empty and "." ones.
std::vector<std::string_view> path_components(std::string_view path);

// Removes every entry that is the same path as an earlier one, keeping the
// order of the rest.
void remove_duplicate_paths(std::vector<std::string>& entries);

// Appends `text` to `folder` with one "/" between them; an empty folder
// gives `text` alone.
std::string join_folder(std::string_view folder, std::string_view text);

}  // namespace orvo::platform
