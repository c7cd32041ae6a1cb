// A driver that reaches into another driver's folder.
#include "providers/common/json_lines.hpp"
#include "providers/codex/reader.hpp"
#include "providers/claude/reader.hpp"
