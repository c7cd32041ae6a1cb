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
#include "json/json.hpp"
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

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::ReplayCursor> {
  using T = orvo::protocol::ReplayCursor;
  static constexpr std::string_view name = "ReplayCursor";
  static inline const auto fields = std::tuple{
      json::field("sessionId", &T::session_id),
      json::field("runtimeId", &T::runtime_id),
      json::field("epoch", &T::epoch),
      json::field("sequence", &T::sequence),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::Hello> {
  using T = orvo::protocol::Hello;
  static constexpr std::string_view name = "Hello";
  static inline const auto fields = std::tuple{
      json::field("protocolVersion", &T::protocol_version),
      json::field("token", &T::token),
      json::field("clientId", &T::client_id),
      json::field("resumeFrom", &T::resume_from).defaulted(),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::Request> {
  using T = orvo::protocol::Request;
  static constexpr std::string_view name = "Request";
  static inline const auto fields = std::tuple{
      json::field("requestId", &T::request_id),
      json::field("sessionId", &T::session_id),
      json::field("runtimeId", &T::runtime_id),
      json::field("command", &T::command),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::ClientMessage> {
  static constexpr std::string_view name = "ClientMessage";
  static constexpr auto tagging = json::internally_tagged("type");
  static constexpr auto variants = std::tuple{
      json::struct_variant<orvo::protocol::Hello>("hello", "Hello"),
      json::newtype_variant<orvo::protocol::Request>("request", "Request"),
      json::unit_variant<orvo::protocol::Shutdown>("shutdown", "Shutdown"),
  };
};
