#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "daemon/response_payload.hpp"
#include "json/value.hpp"

namespace orvo::daemon {

// What a request produced: a payload, or the outermost message of its error.
class ResponseOutcome {
 public:
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  static ResponseOutcome ok(ResponsePayload payload) { return ResponseOutcome(std::move(payload)); }
  static ResponseOutcome error(std::string message) { return ResponseOutcome(Error{std::move(message)}); }

  bool is_ok() const { return std::holds_alternative<ResponsePayload>(value_); }
  const ResponsePayload& payload() const { return std::get<ResponsePayload>(value_); }
  const std::string& error_message() const { return std::get<Error>(value_).message; }

  friend bool operator==(const ResponseOutcome&, const ResponseOutcome&) = default;

 private:
  template <class T>
  explicit ResponseOutcome(T value) : value_(std::move(value)) {}
  std::variant<ResponsePayload, Error> value_;
};

// Everything the daemon sends to a client, one compact JSON text each.
struct HelloMessage {
  std::uint32_t protocol_version = 0;
  std::string daemon_version;
};
struct RejectedMessage {
  std::string message;
};
struct ResponseMessage {
  Uuid request_id;
  ResponseOutcome outcome;
};
struct EventMessage {
  Uuid session_id;
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  std::string kind;
  json::Value payload;
};
struct TaskStateChangedMessage {
  std::uint64_t revision = 0;
};
struct ShuttingDownMessage {};

using ServerMessage = std::variant<HelloMessage, RejectedMessage, ResponseMessage, EventMessage,
                                   TaskStateChangedMessage, ShuttingDownMessage>;

// The message as one line of compact JSON, keys in their fixed order and
// every key present. Fails when a payload holds text that cannot be JSON
// (a path that is not UTF-8).
Result<std::string> serialize_server_message(const ServerMessage& message);

// A message written once and shared, never changed, by the event logs, the
// response cache and every connection's queue.
using MessageText = std::shared_ptr<const std::string>;

Result<MessageText> share_server_message(const ServerMessage& message);

// The `event` object of an event message: {"kind":…,"payload":…}.
Result<std::string> serialize_event_body(std::string_view kind, const json::Value& payload);
// The same around a payload already written as compact JSON text, which is
// copied in unchanged.
std::string event_body_text(std::string_view kind, std::string_view payload);

// An event message around a body from serialize_event_body; the same bytes
// as serialize_server_message gives for the whole message.
std::string event_message_text(const Uuid& session_id, const Uuid& runtime_id, const Uuid& epoch,
                               std::uint64_t sequence, std::string_view body);

}  // namespace orvo::daemon
