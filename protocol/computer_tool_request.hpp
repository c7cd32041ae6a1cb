#pragma once

// One Computer Use tool call named by `runComputerTool` and
// `rejectComputerTool`.

#include <string>

#include "json/declare.hpp"
#include "json/value.hpp"

namespace orvo::protocol {

struct WireComputerToolRequest {
  std::string call_id;
  std::string tool;
  json::Value arguments;  // as sent; null is a value here, not an absence
  friend bool operator==(const WireComputerToolRequest&, const WireComputerToolRequest&) = default;
};

ORVO_JSON_DECLARE(WireComputerToolRequest);

}  // namespace orvo::protocol
