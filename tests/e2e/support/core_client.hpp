#pragma once

// A WebSocket client of the real daemon for the core's end-to-end tests:
// requests matched to their responses by id, the events and the other
// messages that arrived meanwhile kept for the test.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace orvo::e2e {

using Message = JsonMessage;

inline const json::Value& payload(const Message& response) { return *response.value.find("outcome")->find("payload"); }
// The outermost error message, or "" for an ok response.
inline std::string error(const Message& response) {
  const auto* error = response.value.find("outcome")->find("error");
  return error != nullptr ? error->find("message")->as_string() : "";
}

// A client past its hello; responses are matched by request id, events kept.
class Client {
 public:
  explicit Client(const ReadyLine& ready) : ws_(WsClient::connect(ready)) {
    if (!ws_ || !ws_->hello().is_text(kDaemonHello)) throw std::runtime_error("no session with the daemon");
  }

  std::string send(const std::string& session, const std::string& runtime, std::string_view command) {
    std::string id = new_uuid();
    send_as(id, session, runtime, command);
    return id;
  }
  // Under a request id of the test's choosing, as a client repeating a
  // request does.
  void send_as(const std::string& request_id, const std::string& session, const std::string& runtime,
               std::string_view command) {
    ws_->send_text(R"({"type":"request","requestId":")" + request_id + R"(","sessionId":")" + session +
                   R"(","runtimeId":")" + runtime + R"(","command":)" + std::string(command) + "}");
  }
  // Long enough for a request that starts an agent and runs git in a
  // sanitizer build on a fully loaded machine; an answer that never comes
  // still fails the test.
  static constexpr std::chrono::seconds kAnswerWait{30};
  std::optional<Message> next() { return read_json_message(*ws_, kAnswerWait); }
  std::optional<Message> response(const std::string& request_id) {
    // Answers to requests in flight together may come in either order.
    if (auto early = early_responses_.extract(request_id)) return std::move(early.mapped());
    while (auto message = next()) {
      if (message->type() == "response" && message->field("requestId") == request_id) return message;
      keep(std::move(*message));
    }
    return std::nullopt;
  }
  // The answer to `request_id` when it comes before `deadline`; nothing
  // (and a failure of the test) when it does not.
  std::optional<Message> response_by(const std::string& request_id, std::chrono::steady_clock::time_point deadline) {
    if (auto early = early_responses_.extract(request_id)) return std::move(early.mapped());
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      auto message = read_json_message(*ws_, left);
      if (!message) return std::nullopt;
      if (message->type() == "response" && message->field("requestId") == request_id) return message;
      keep(std::move(*message));
    }
  }
  Message request(const std::string& session, const std::string& runtime, std::string_view command) {
    auto message = response(send(session, runtime, command));
    if (!message) throw std::runtime_error("no response to " + std::string(command));
    return std::move(*message);
  }
  // The runtime attachSession names for `session`: a string, or null.
  json::Value attached_runtime(const std::string& session) {
    return *payload(request(session, new_uuid(), R"({"type":"attachSession"})")).find("runtimeId");
  }
  // The events of `session`, as "kind" texts in sequence order, once
  // `count` of them arrived.
  std::vector<std::pair<std::uint64_t, std::string>> events_of(const std::string& session, std::size_t count) {
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    auto collect = [&] {
      seen.clear();
      for (const auto& e : events) {
        if (e.field("sessionId") != session) continue;
        seen.emplace_back(e.value.find("sequence")->as_u64(), e.value.find("event")->find("kind")->as_string());
      }
    };
    for (collect(); seen.size() < count; collect()) {
      auto message = next();
      if (!message) break;
      keep(std::move(*message));
    }
    return seen;
  }

  // How many taskStateChanged notices arrived; reads what is waiting first.
  std::size_t task_state_notices(std::chrono::milliseconds settle = std::chrono::milliseconds(200)) {
    for (auto received = ws_->read(settle); received.kind == Received::Kind::text; received = ws_->read(settle)) {
      if (auto value = json::parse(received.data)) keep(Message{received.data, std::move(*value)});
    }
    std::size_t count = 0;
    for (const auto& notice : notices) count += notice.type() == "taskStateChanged" ? 1 : 0;
    return count;
  }

  std::vector<Message> events;
  // Messages that are neither events nor awaited responses.
  std::vector<Message> notices;

 private:
  void keep(Message message) {
    if (message.is_event()) {
      events.push_back(std::move(message));
    } else if (message.type() != "response") {
      notices.push_back(std::move(message));
    } else {
      std::string id = message.field("requestId");
      early_responses_.insert_or_assign(std::move(id), std::move(message));
    }
  }

  std::map<std::string, Message> early_responses_;

  std::unique_ptr<WsClient> ws_;
};

}  // namespace orvo::e2e
