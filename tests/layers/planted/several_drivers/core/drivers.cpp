// A module above the providers may use one driver; only the launcher table
// names several.
#include "providers/claude/driver.hpp"
#include "providers/codex/launch.hpp"
