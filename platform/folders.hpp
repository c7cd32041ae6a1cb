#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::platform {

// Looks up an environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
EnvLookup process_env();

// These compute paths only and never touch the disk. A missing home is an
// error: falling back to the shared temporary folder would let another user
// plant files where the daemon keeps its data.

// $HOME when set and absolute, else the user's passwd entry.
Result<std::filesystem::path> profile_dir(const EnvLookup& env = process_env());
// The login shell of the user's passwd entry, as written there.
std::optional<std::filesystem::path> passwd_shell();

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share.
Result<std::filesystem::path> local_app_data_dir(const EnvLookup& env = process_env());
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
Result<std::filesystem::path> roaming_app_data_dir(const EnvLookup& env = process_env());

// The daemon's data folder: the local application-data folder + "Tindlewharf".
Result<std::filesystem::path> data_dir(const EnvLookup& env = process_env());
// The configuration folder: the profile folder + ".tindlewharf".
Result<std::filesystem::path> config_dir(const EnvLookup& env = process_env());

}  // namespace orvo::platform
