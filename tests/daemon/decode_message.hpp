/*
 * Picks the message type from the "type" field and rebuilds the matching struct from the other
 * fields. It expects well-formed text: lookups are dereferenced without a check, so a missing
 * field is not reported as an error.
 */
#pragma once

// Reads a queued message text back into the message it was written from,
// so that tests can look at what a connection would send.

#include <optional>
#include <string>

#include "daemon/server_message.hpp"
#include "json/json.hpp"

namespace orvo::daemon::wire {

// The field must be present, be a string and hold a valid UUID.
inline Uuid uuid_field(const json::Value& object, std::string_view key) {
  return *Uuid::parse(object.find(key)->as_string());
}

inline ResponsePayload decode_payload(const json::Value& payload) {
  return json::read_value<ResponsePayload>(payload).value();
}

// The text must not be null; response_outcome checks for that before it calls this.
inline ServerMessage decode_message(const MessageText& text) {
  auto value = *json::parse(*text);
  const auto& type = value.find("type")->as_string();
  if (type == "event") {
    // The ids, epoch and sequence lie on the message itself, the kind and payload one level deeper
    // in "event".
    const auto& event = *value.find("event");
    return EventMessage{.session_id = uuid_field(value, "sessionId"),
                        .runtime_id = uuid_field(value, "runtimeId"),
                        .epoch = uuid_field(value, "epoch"),
                        .sequence = value.find("sequence")->as_u64(),
                        .kind = event.find("kind")->as_string(),
                        .payload = *event.find("payload")};
  }
  if (type == "taskStateChanged") return TaskStateChangedMessage{value.find("revision")->as_u64()};
  // A status other than "ok" is read as an error and must carry a message.
  if (type == "response") {
    const auto& outcome = *value.find("outcome");
    auto decoded = outcome.find("status")->as_string() == "ok"
                       ? ResponseOutcome::ok(decode_payload(*outcome.find("payload")))
                       : ResponseOutcome::error(outcome.find("error")->find("message")->as_string());
    return ResponseMessage{.request_id = uuid_field(value, "requestId"), .outcome = std::move(decoded)};
  }
  if (type == "shuttingDown") return ShuttingDownMessage{};
  if (type == "rejected") return RejectedMessage{value.find("message")->as_string()};
  // Reached for each type not matched above, so a new kind of message needs its own branch before
  // this one.
  return HelloMessage{.protocol_version = static_cast<std::uint32_t>(value.find("protocolVersion")->as_u64()),
                      .daemon_version = value.find("daemonVersion")->as_string()};
}

// The outcome a response text carries; nothing for no text.
inline std::optional<ResponseOutcome> response_outcome(const MessageText& text) {
  if (!text) return std::nullopt;
  // Text of another message type makes std::get throw.
  return std::get<ResponseMessage>(decode_message(text)).outcome;
}

}  // namespace orvo::daemon::wire
