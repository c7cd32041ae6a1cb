/*
 * Turns the daemon's outgoing messages into compact JSON text. Events take a path of their own:
 * the kind and payload become a body, and the session, runtime, epoch and sequence are then
 * wrapped around it, so a body made once can be reused without serializing its payload again.
 * Other messages go through a JSON writer, whose result carries success or failure back to the
 * caller. The functions keep no state between calls.
 */
#include "daemon/server_message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace orvo::daemon {

namespace {

// Merges several lambdas into one visitor. The using declaration puts their call operators in one
// scope, so overload resolution can choose among them by argument type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Writes one complete object as the value of a key the caller has already written. An error "x"
// gives {"status":"error","error":{"message":"x"}}. The is_ok() test must come first, because each
// accessor throws when the variant holds the other alternative.
void write_outcome(json::Writer& out, const ResponseOutcome& outcome) {
  out.begin_object();
  out.key("status");
  if (outcome.is_ok()) {
    out.string("ok");
    out.key("payload");
    write_response_payload(out, outcome.payload());
  } else {
    out.string("error");
    out.key("error");
    out.begin_object();
    out.key("message");
    out.string(outcome.error_message());
    out.end_object();
  }
  out.end_object();
}

}  // namespace

Result<std::string> serialize_event_body(std::string_view kind, const json::Value& payload) {
  json::Writer out;
  out.begin_object();
  out.key("kind");
  out.string(kind);
  out.key("payload");
  out.value(payload);
  out.end_object();
  return std::move(out).finish();
}

std::string event_body_text(std::string_view kind, std::string_view payload) {
  // The writer serves only to quote and escape the kind; the payload is appended unchecked, so it
  // must already be valid JSON.
  json::Writer out;
  out.string(kind);
  std::string body;
  // The fixed pieces take 8 + 11 + 1 = 20 bytes, so 22 covers them and the body is built without
  // reallocating.
  body.reserve(out.text().size() + payload.size() + 22);
  body += R"({"kind":)";
  body += out.text();
  body += R"(,"payload":)";
  body += payload;
  body += '}';
  return body;
}

std::string event_message_text(const Uuid& session_id, const Uuid& runtime_id, const Uuid& epoch,
                               std::uint64_t sequence, std::string_view body) {
  // Written piece by piece into one block: this runs for every event.
  // UUID texts and numbers never need escaping.
  static constexpr std::string_view kType = R"({"type":"event","sessionId":")";
  // Each separator after a UUID starts with the quote that closes it. The sequence is a bare
  // number, so kEvent starts with a comma instead.
  static constexpr std::string_view kRuntime = R"(","runtimeId":")";
  static constexpr std::string_view kEpoch = R"(","epoch":")";
  static constexpr std::string_view kSequence = R"(","sequence":)";
  static constexpr std::string_view kEvent = R"(,"event":)";
  const auto number = fmt::format_int(sequence);
  std::string text;
  // This sum must match the bytes written below exactly, the final 1 being the closing brace. A
  // piece added to only one of the two places would overrun the buffer or leave unwritten
  // characters in the text.
  text.resize_and_overwrite(kType.size() + kRuntime.size() + kEpoch.size() + kSequence.size() + kEvent.size() +
                                3 * Uuid::kTextSize + number.size() + body.size() + 1,
                            [&](char* out, std::size_t size) {
                              auto put = [&](std::string_view piece) {
                                out = std::copy(piece.begin(), piece.end(), out);
                              };
                              auto put_uuid = [&](const Uuid& id) {
                                id.write_text(out);
                                out += Uuid::kTextSize;
                              };
                              put(kType);
                              put_uuid(session_id);
                              put(kRuntime);
                              put_uuid(runtime_id);
                              put(kEpoch);
                              put_uuid(epoch);
                              put(kSequence);
                              put({number.data(), number.size()});
                              put(kEvent);
                              put(body);
                              *out = '}';
                              return size;
                            });
  return text;
}

Result<MessageText> share_server_message(const ServerMessage& message) {
  return std::make_shared<const std::string>(ORVO_TRY(serialize_server_message(message)));
}

Result<std::string> serialize_server_message(const ServerMessage& message) {
  // Events return early, so both ways of building an event message share the same code and give
  // identical bytes.
  if (const auto* event = std::get_if<EventMessage>(&message)) {
    auto body = ORVO_TRY(serialize_event_body(event->kind, event->payload));
    return event_message_text(event->session_id, event->runtime_id, event->epoch, event->sequence, body);
  }
  json::Writer out;
  out.begin_object();
  out.key("type");
  // The key "type" is already written, so each handler must write its type string first, before
  // any further key. std::visit needs a handler for every alternative, even the event one that is
  // not reached here.
  std::visit(Overloaded{
                 [&](const HelloMessage& hello) {
                   out.string("hello");
                   out.key("protocolVersion");
                   out.u64(hello.protocol_version);
                   out.key("daemonVersion");
                   out.string(hello.daemon_version);
                 },
                 [&](const RejectedMessage& rejected) {
                   out.string("rejected");
                   out.key("message");
                   out.string(rejected.message);
                 },
                 [&](const ResponseMessage& response) {
                   out.string("response");
                   out.key("requestId");
                   out.string(response.request_id.to_string());
                   out.key("outcome");
                   write_outcome(out, response.outcome);
                 },
                 [&](const EventMessage&) {},  // written above
                 [&](const TaskStateChangedMessage& changed) {
                   out.string("taskStateChanged");
                   out.key("revision");
                   out.u64(changed.revision);
                 },
                 [&](const ShuttingDownMessage&) { out.string("shuttingDown"); },
             },
             message);
  out.end_object();
  return std::move(out).finish();
}

}  // namespace orvo::daemon
