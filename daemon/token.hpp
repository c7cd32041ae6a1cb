#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::daemon {

inline constexpr std::string_view kTokenVariable = "ORVO_DAEMON_TOKEN";

// Reads the shared token from the environment and removes it, so that no
// child process inherits it. The bytes of the variable in the process's
// original environment block are overwritten first: unsetenv alone leaves
// them readable in /proc/PID/environ by other processes of the user.
// Call before any other thread starts. An absent or non-UTF-8 value fails
// with "Orvo daemon authentication token is missing"; an empty one is valid.
Result<std::string> take_daemon_token();

// Equality whose running time depends on the lengths only, never on where
// the first difference lies.
bool check_daemon_token(std::string_view expected, std::string_view given);

}  // namespace orvo::daemon
