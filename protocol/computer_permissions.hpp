#pragma once

// Whether the two operating-system permissions that Computer Use needs are
// granted: the helper's answer to a permission probe, passed on to the front
// end in the computerPermissions reply.

#include "json/declare.hpp"

namespace orvo::protocol {

struct ComputerPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  friend bool operator==(const ComputerPermissions&, const ComputerPermissions&) = default;
};

ORVO_JSON_DECLARE(ComputerPermissions);

}  // namespace orvo::protocol
