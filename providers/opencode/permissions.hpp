#pragma once

// OpenCode's permission configuration as the daemon sets it.

#include <string_view>

#include "json/value.hpp"

namespace orvo::providers::opencode {

// {"permission": permission, "pattern": "*", "action": action}.
json::Value build_opencode_permission_rule(std::string_view permission, std::string_view action);

}  // namespace orvo::providers::opencode
