#pragma once

// The permission probe: runs the installed Computer Use helper once and
// reads its answer about the screen-recording and accessibility
// permissions, or has it ask the user for them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/declare.hpp"
#include "platform/folders.hpp"
#include "protocol/computer_permissions.hpp"

namespace orvo::computer_use {

// The helper's answer on its standard output: an object, or the array
// [success, error, permissions].
struct HelperResponse {
  bool success = false;
  std::optional<std::string> error;
  std::optional<protocol::ComputerPermissions> permissions;
};

ORVO_JSON_DECLARE(HelperResponse);

// A repeated key, a missing "success", a value of another type or text
// after the value is an error.
Result<HelperResponse> read_helper_response_json(std::string_view bytes);

// The most standard output the helper may write.
inline constexpr std::size_t kHelperOutputLimit = 24u << 20;

// Installs the helper, runs it with "status" (or "request-permissions" when
// `prompt`) and the compact request on standard input, and waits for it as
// long as it takes: the user may be answering the system's prompts. The
// helper runs in the daemon's own environment.
Result<protocol::ComputerPermissions> probe_computer_permissions(
    bool prompt, const platform::EnvLookup& env = platform::process_env());

}  // namespace orvo::computer_use
