#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace orvo::platform {

// Creates `dir` and every missing ancestor with mode 0700; an existing
// folder is no error.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// `target` in its folder with the last extension of its file name replaced
// by `extension` (a leading dot is not an extension; a name without one gets
// "." and `extension` appended).
std::filesystem::path with_last_extension(const std::filesystem::path& target, std::string_view extension);

// The temporary sibling used while `target` is replaced: the last extension
// becomes "json.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// Replaces `target` whole: the text goes to the temporary sibling (0600),
// which is flushed to disk and renamed over the target, and then the folder
// is flushed. A reader sees the old file or the new one, never a torn one.
// Errors are the OS error unchanged; on failure the target keeps its bytes.
Result<void> replace_json_file(const std::filesystem::path& target, std::string_view text);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace orvo::platform
