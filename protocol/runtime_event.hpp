#pragma once

// RuntimeEvent: what a running session's driver reports, turned into the
// kind and payload of an `event` message by convert_runtime_event. Only the
// kinds that carry plain values are declared so far; the others come with
// the records they carry.

#include <string>
#include <utility>
#include <variant>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/task_values.hpp"

namespace orvo::protocol {

namespace runtime_event {
// Only clients send cursors; the daemon refuses to emit one.
struct RuntimeCursor {
  RuntimeEventCursor cursor;
  friend bool operator==(const RuntimeCursor&, const RuntimeCursor&) = default;
};
struct TurnStarted {
  friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct ProcessExited {
  friend bool operator==(const ProcessExited&, const ProcessExited&) = default;
};
}  // namespace runtime_event

using RuntimeEvent = std::variant<runtime_event::RuntimeCursor, runtime_event::TurnStarted, runtime_event::TextDelta,
                                  runtime_event::Error, runtime_event::ProcessExited>;

// One session runtime's events: the driver's threads hold the senders, the
// session's events thread the receiver.
using RuntimeEventSender = Sender<RuntimeEvent>;
using RuntimeEventReceiver = Receiver<RuntimeEvent>;

struct WireEvent {
  std::string kind;
  json::Value payload;
};

// The event's kind and payload as clients receive them. Pure: takes no lock.
Result<WireEvent> convert_runtime_event(RuntimeEvent event);

}  // namespace orvo::protocol
