#pragma once

// The Computer Use helper: the application bundle shipped in the
// application's "Helpers" folder, copied into the user's configuration
// folder and kept current by comparing the two copies' fingerprint files.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "platform/folders.hpp"

namespace orvo::computer_use {

// The helper executable's file name inside Contents/MacOS: the bundle's
// name without its last extension ("a.b.app" gives "a.b"; a name without a
// dot, one whose only dot leads, and ".." stay whole).
std::string helper_executable_name(const std::string& bundle_name);

// Installs or refreshes the helper under the roaming folder's
// Tindlewharf/Computer Use and returns its executable's path. Nothing is
// copied when the fingerprints are equal; a failed refresh keeps the copy
// installed before.
Result<std::filesystem::path> install_computer_use_helper(const platform::EnvLookup& env = platform::process_env());

// Copies the folder tree at `source` into the new folder `target`, which
// must not exist. Links are made again with the same text, never followed;
// folders and files keep their mode bits. A FIFO, socket or device fails
// the copy. The first error ends it as the bare OS error; what was copied
// stays.
Result<void> copy_directory_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace orvo::computer_use
