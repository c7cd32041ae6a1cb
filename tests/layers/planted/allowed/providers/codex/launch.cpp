#include "providers/codex/launch.hpp"
#include "providers/common/json_lines.hpp"
#include "protocol/task_values.hpp"
