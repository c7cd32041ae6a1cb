#pragma once

// A driver state and a capturing event channel for the translation tests,
// with the events described as clients see them (activity ids left out).

#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/deepseek/state.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::deepseek {

// An activity as "richActivity KIND SOURCE TITLE [args=…] [out=…] failed? complete?"
// and every other event as its wire kind and payload.
inline std::string describe_deepseek_event(const protocol::RuntimeEvent& event) {
  if (const auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&event)) {
    const auto& item = rich->item;
    auto kind = json::to_string(item.kind);
    if (kind && kind->size() >= 2) *kind = kind->substr(1, kind->size() - 2);
    std::string text = "richActivity " + (kind ? *kind : "?") + " " + item.source_id.value_or("-") + " \"" +
                       item.title + "\"";
    if (item.arguments) text += " args=" + *item.arguments;
    if (item.output) text += " out=" + *item.output;
    if (item.failed) text += " failed";
    text += item.complete ? " complete" : " running";
    return text;
  }
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  return wire->payload == "null" ? wire->kind : wire->kind + " " + wire->payload;
}

class DeepSeekTranslationState {
 public:
  DeepSeekTranslationState() : channel_(channel<protocol::RuntimeEvent>()) {
    state.turn_end_seqs = std::make_shared<DeepSeekTurnEnds>();
  }

  const protocol::RuntimeEventSender& events() const { return channel_.first; }

  // What was sent since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto event = channel_.second.try_recv()) out.push_back(describe_deepseek_event(*event));
    return out;
  }

  DeepSeekDriverState state;

 private:
  std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> channel_;
};

}  // namespace orvo::providers::deepseek
