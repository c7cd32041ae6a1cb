#pragma once

// Runtime events as short texts, for comparing whole event sequences.

#include <string>

#include "json/json.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers::pi::test {

// "kind payload" as clients receive it; a rich activity without its random
// id: "richActivity SOURCE KIND TITLE complete|running [failed] [output]".
inline std::string describe(const protocol::RuntimeEvent& event) {
  if (const auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&event)) {
    const auto& item = rich->item;
    std::string text = "richActivity " + item.source_id.value_or("-") + " " +
                       json::to_string(item.kind).value_or("?") + " " + item.title +
                       (item.complete ? " complete" : " running");
    if (item.failed) text += " failed";
    if (item.output) text += " [" + *item.output + "]";
    if (item.arguments) text += " args";
    return text;
  }
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  if (wire->payload.empty() || wire->payload == "null") return wire->kind;
  return wire->kind + " " + wire->payload;
}

}  // namespace orvo::providers::pi::test
