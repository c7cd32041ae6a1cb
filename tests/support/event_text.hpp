#pragma once

#include <string>

#include "protocol/runtime_event.hpp"

namespace orvo::test_support {

// "kind" or "kind payload", as clients receive the event.
inline std::string describe(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  if (wire->payload.empty() || wire->payload == "{}" || wire->payload == "null") return wire->kind;
  return wire->kind + " " + wire->payload;
}

}  // namespace orvo::test_support
