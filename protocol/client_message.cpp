/*
 * Describes the front end's messages to the json library and reads them. A text enters at
 * parse_client_message_text, `type` picks hello, request or shutdown, and the matching record
 * supplies the fields. A request holds a command with a tag of its own one level down, as in
 * {"type":"request", ..., "command":{"type":"cancel"}}.
 */
#include "protocol/client_message.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_record(json::Of<ReplayCursor>) {
  return json::record("ReplayCursor",
                      json::field("sessionId", &ReplayCursor::session_id),
                      json::field("runtimeId", &ReplayCursor::runtime_id),
                      json::field("epoch", &ReplayCursor::epoch),
                      json::field("sequence", &ReplayCursor::sequence));
}
ORVO_JSON_DEFINE(ReplayCursor);

constexpr auto json_record(json::Of<Hello>) {
  // Only `resumeFrom` is marked defaulted(), so a client with nothing to resume may leave it out.
  return json::record("Hello",
                      json::field("protocolVersion", &Hello::protocol_version),
                      json::field("token", &Hello::token),
                      json::field("clientId", &Hello::client_id),
                      json::field("resumeFrom", &Hello::resume_from).defaulted());
}

constexpr auto json_record(json::Of<Request>) {
  return json::record("Request",
                      json::field("requestId", &Request::request_id),
                      json::field("sessionId", &Request::session_id),
                      json::field("runtimeId", &Request::runtime_id),
                      json::field("command", &Request::command));
}

constexpr auto json_union(json::Of<ClientMessage>) {
  // Shutdown is a unit variant: its tag is the whole message, with no body to read.
  return json::union_of("ClientMessage", json::internally_tagged("type"),
                        json::struct_variant<Hello>("hello"),
                        json::newtype_variant<Request>("request"),
                        json::unit_variant<Shutdown>("shutdown"));
}
ORVO_JSON_DEFINE(ClientMessage);

Result<ClientMessage> parse_client_message_text(std::string_view text) {
  return json::read<ClientMessage>(text);
}

}  // namespace orvo::protocol
