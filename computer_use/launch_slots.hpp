#pragma once

// This module's functions for the Computer Use slots of the launcher table.

#include "platform/folders.hpp"
#include "providers/common/computer_use_slots.hpp"

namespace orvo::computer_use {

// Codex: the runtime alone (its skill root and REPL go on the command
// line). Pi: the runtime and the Pi extension. OpenCode: the runtime and the
// merged configuration. Grok Build: the runtime and an isolated Grok home
// inside its process folder. `env` is read when a launch prepares, so the
// lookup must outlive the slots (the process environment's does).
providers::ComputerUseSlots computer_use_launch_slots(platform::EnvLookup env = platform::process_env());

}  // namespace orvo::computer_use
