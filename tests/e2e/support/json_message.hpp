#pragma once

// A daemon message read as JSON, for tests that look into its members.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace orvo::e2e {

struct JsonMessage {
  std::string text;
  json::Value value;

  std::string type() const { return field("type"); }
  bool is_event() const { return type() == "event"; }
  std::uint64_t sequence() const { return value.find("sequence")->as_u64(); }
  // A string member, or "" when there is none.
  std::string field(std::string_view key) const {
    const auto* found = value.find(key);
    return found != nullptr && found->is_string() ? found->as_string() : "";
  }
};

// The next message; anything but a JSON text message fails the test.
inline std::optional<JsonMessage> read_json_message(WsClient& ws,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto received = ws.read(timeout);
  if (received.kind != Received::Kind::text) {
    ADD_FAILURE() << "no message: " << describe(received);
    return std::nullopt;
  }
  auto value = json::parse(received.data);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << received.data;
    return std::nullopt;
  }
  return JsonMessage{received.data, std::move(*value)};
}

}  // namespace orvo::e2e
