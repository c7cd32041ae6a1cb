#pragma once

#include <variant>

#include "json/writer.hpp"

namespace orvo::daemon {

// The ok payload of a response, tagged by `type`. Only `ack` exists so far;
// the other kinds come with the commands that answer with them.
struct AckPayload {
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

using ResponsePayload = std::variant<AckPayload>;

// Writes the payload object, `type` first.
void write_response_payload(json::Writer& out, const ResponsePayload& payload);

}  // namespace orvo::daemon
