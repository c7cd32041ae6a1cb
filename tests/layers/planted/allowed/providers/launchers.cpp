// The launcher table names every driver; a driver uses common and itself;
// a module above uses one driver.
#include "providers/claude/driver.hpp"
#include "providers/codex/launch.hpp"
#include "providers/common/provider_transport.hpp"
