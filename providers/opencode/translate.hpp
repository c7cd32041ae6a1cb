#pragma once

// OpenCode server events, already filtered by session, turned into the
// task's runtime events. Runs on the event reader's thread, one event at a
// time, with a little state of its own between events.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/opencode/commands.hpp"
#include "providers/opencode/permissions.hpp"
#include "providers/opencode/usage.hpp"

namespace orvo::providers::opencode {

// What the event reader and its translator work with.
struct OpenCodeReaderShared {
  protocol::RuntimeEventSender events;
  OpenCodeCommandSender commands;  // for automatic permission answers
  std::shared_ptr<OpenCodeModelState> model_state;
  std::shared_ptr<OpenCodePermissionState> permission_state;
  std::shared_ptr<OpenCodeTurnFlag> turn_flag;
  bool auto_approve = false;  // the auto and fullAccess modes
};

struct OpenCodeTranslatorState {
  std::unordered_set<std::string> reasoning_parts;
  // Per unfinished tool call: the kind of its first sighting, the last title.
  std::unordered_map<std::string, std::pair<protocol::ActivityKind, std::string>> open_tool_calls;
  // Ids of the user messages seen, each one a prompt OpenCode took.
  std::unordered_set<std::string> user_messages;
  // When set (the event reader sets it), the events of text deltas and tool
  // parts, nearly all of a stream, are collected here and handed on
  // together by flush_opencode_events: one wake-up of the receiver per read
  // instead of one per event.
  bool collect_events = false;
  std::vector<protocol::RuntimeEvent> collected;
};

void translate_opencode_event(const json::Value& event, const OpenCodeReaderShared& shared,
                              OpenCodeTranslatorState& state);

// Hands on what `state` collected, in order, with one send.
void flush_opencode_events(const OpenCodeReaderShared& shared, OpenCodeTranslatorState& state);

}  // namespace orvo::providers::opencode
