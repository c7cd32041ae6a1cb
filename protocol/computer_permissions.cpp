#include "protocol/computer_permissions.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_record(json::Of<ComputerPermissions>) {
  return json::record("ComputerPermissions",
                      json::field("screenRecording", &ComputerPermissions::screen_recording),
                      json::field("accessibility", &ComputerPermissions::accessibility));
}
ORVO_JSON_DEFINE(ComputerPermissions);
}  // namespace orvo::protocol
