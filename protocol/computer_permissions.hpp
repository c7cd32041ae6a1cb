#pragma once

// Whether the two operating-system permissions that Computer Use needs are
// granted: the helper's answer to a permission probe, passed on to the front
// end in the computerPermissions reply.

#include <cstdint>
#include <optional>
#include <string>

#include "json/declare.hpp"

namespace orvo::protocol {

struct ComputerPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  friend bool operator==(const ComputerPermissions&, const ComputerPermissions&) = default;
};

ORVO_JSON_DECLARE(ComputerPermissions);

// The application window a Computer Use session acts on, as the Computer Use
// server's previews name it; passed on to the front end unchanged.
struct ComputerTarget {
  std::uint32_t window_id = 0;
  std::string bundle_id;
  std::optional<std::string> team_id;  // left out of the written form when absent
  std::string app_name;
  std::string window_title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ComputerTarget&, const ComputerTarget&) = default;
};

ORVO_JSON_DECLARE(ComputerTarget);

}  // namespace orvo::protocol
