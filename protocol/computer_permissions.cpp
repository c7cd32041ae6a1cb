/*
 * Maps the two Computer Use types to and from JSON objects, each through one table that pairs a
 * key with a struct member.
 */
#include "protocol/computer_permissions.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_record(json::Of<ComputerPermissions>) {
  return json::record("ComputerPermissions",
                      json::field("screenRecording", &ComputerPermissions::screen_recording),
                      json::field("accessibility", &ComputerPermissions::accessibility));
}
ORVO_JSON_DEFINE(ComputerPermissions);

constexpr auto json_record(json::Of<ComputerTarget>) {
  using T = ComputerTarget;
  // The keys are camelCase while the members are snake_case. Renaming a member leaves the JSON
  // unchanged, but editing a key string changes the form both ends must agree on.
  return json::record("ComputerTarget",
                      json::field("windowId", &T::window_id),
                      json::field("bundleId", &T::bundle_id),
                      json::field("teamId", &T::team_id).omit_empty(),
                      json::field("appName", &T::app_name),
                      json::field("windowTitle", &T::window_title),
                      json::field("width", &T::width),
                      json::field("height", &T::height));
}
ORVO_JSON_DEFINE(ComputerTarget);
}  // namespace orvo::protocol
