#pragma once

// One Computer Use tool call named by `runComputerTool` and
// `rejectComputerTool`.

#include <string>

#include "json/json.hpp"

namespace orvo::protocol {

struct WireComputerToolRequest {
  std::string call_id;
  std::string tool;
  json::Value arguments;  // as sent; null is a value here, not an absence
  friend bool operator==(const WireComputerToolRequest&, const WireComputerToolRequest&) = default;
};

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::WireComputerToolRequest> {
  using T = orvo::protocol::WireComputerToolRequest;
  static constexpr std::string_view name = "WireComputerToolRequest";
  static inline const auto fields = std::tuple{
      json::field("callId", &T::call_id),
      json::field("tool", &T::tool),
      json::field("arguments", &T::arguments),
  };
};
