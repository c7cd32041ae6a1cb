#pragma once

// What the front end sends: one JSON text per WebSocket message, tagged by
// `type`: hello (with the replay cursors of a reconnecting client), request
// or shutdown.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/command.hpp"

namespace orvo::protocol {

// The last event a client has seen of one session runtime.
struct ReplayCursor {
  Uuid session_id;
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;
  friend bool operator==(const ReplayCursor&, const ReplayCursor&) = default;
};

struct Hello {
  std::uint32_t protocol_version = 0;
  std::string token;
  Uuid client_id;
  std::vector<ReplayCursor> resume_from;  // missing: empty
  friend bool operator==(const Hello&, const Hello&) = default;
};

// A command and its envelope: the fields stand beside `type` in the message.
struct Request {
  Uuid request_id;
  Uuid session_id;
  Uuid runtime_id;
  Command command;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};

using ClientMessage = std::variant<Hello, Request, Shutdown>;

// Reads the text of one WebSocket message. Errors met in the text carry its
// position; errors in the buffered body of a variant carry none.
Result<ClientMessage> parse_client_message_text(std::string_view text);

ORVO_JSON_DECLARE(ReplayCursor);
ORVO_JSON_DECLARE(ClientMessage);

}  // namespace orvo::protocol
