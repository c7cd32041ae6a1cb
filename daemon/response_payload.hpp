#pragma once

#include <optional>
#include <variant>

#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::daemon {

// The ok payload of a response, tagged by `type`. The other kinds come with
// the commands that answer with them.
struct AckPayload {
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

// The runtime registered for the request's session, if any.
struct SessionRuntimePayload {
  std::optional<Uuid> runtime_id;
  bool supports_steer = false;
  friend bool operator==(const SessionRuntimePayload&, const SessionRuntimePayload&) = default;
};

struct StartedPayload {
  bool supports_steer = false;
  friend bool operator==(const StartedPayload&, const StartedPayload&) = default;
};

using ResponsePayload = std::variant<AckPayload, SessionRuntimePayload, StartedPayload>;

// Writes the payload object, `type` first.
void write_response_payload(json::Writer& out, const ResponsePayload& payload);

}  // namespace orvo::daemon
