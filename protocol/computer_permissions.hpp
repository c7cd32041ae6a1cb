#pragma once

// Whether the two operating-system permissions that Computer Use needs are
// granted: the helper's answer to a permission probe, passed on to the front
// end in the computerPermissions reply.

#include "json/json.hpp"

namespace orvo::protocol {

struct ComputerPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  friend bool operator==(const ComputerPermissions&, const ComputerPermissions&) = default;
};

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::ComputerPermissions> {
  using T = orvo::protocol::ComputerPermissions;
  static constexpr std::string_view name = "ComputerPermissions";
  static inline const auto fields = std::tuple{
      json::field("screenRecording", &T::screen_recording),
      json::field("accessibility", &T::accessibility),
  };
};
