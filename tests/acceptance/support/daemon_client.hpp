#pragma once

// A WebSocket client of the real daemon for the acceptance tests: requests
// answered by id, every session's events kept in arrival order; and the
// processes that carry a given environment entry.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "platform/group_guardian.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::acceptance {

using namespace std::chrono_literals;

struct Event {
  std::uint64_t sequence;
  std::string kind;
  json::Value payload;
};

// One WebSocket client of the daemon: requests answered by id, the events of
// every session kept in arrival order.
class DaemonClient {
 public:
  explicit DaemonClient(const e2e::ReadyLine& ready) : ws_(e2e::WsClient::connect(ready)) {
    if (!ws_ || !ws_->hello().is_text(e2e::kDaemonHello)) throw std::runtime_error("no session with the daemon");
  }

  std::string send(const std::string& session, const std::string& runtime, std::string_view command) {
    std::string id = e2e::new_uuid();
    ws_->send_text(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + session +
                   R"(","runtimeId":")" + runtime + R"(","command":)" + std::string(command) + "}");
    return id;
  }
  // The outermost error of the response, "" when it succeeded.
  std::string request(const std::string& session, const std::string& runtime, std::string_view command) {
    const auto response = respond(session, runtime, command);
    if (!response) return "no response to " + std::string(command);
    const auto* error = member_at(*response, {"outcome", "error", "message"});
    return error != nullptr ? error->as_string() : "";
  }
  // The whole response, or nothing within a minute.
  std::optional<json::Value> respond(const std::string& session, const std::string& runtime,
                                     std::string_view command) {
    const std::string id = send(session, runtime, command);
    for (auto deadline = e2e::Clock::now() + 60s; e2e::Clock::now() < deadline;) {
      auto message = next(deadline);
      if (!message) break;
      if (message->type() == "response" && message->field("requestId") == id) return std::move(message->value);
    }
    return std::nullopt;
  }
  // Reads until an event of `session` from the `from`th on satisfies `done`,
  // or the deadline. Indexes, not sequence numbers: each runtime counts anew.
  bool wait_event(const std::string& session, std::size_t from, const std::function<bool(const Event&)>& done,
                  std::chrono::seconds limit = 60s) {
    for (std::size_t i = from; i < events(session).size(); ++i) {
      if (done(events(session)[i])) return true;
    }
    for (auto deadline = e2e::Clock::now() + limit; e2e::Clock::now() < deadline;) {
      auto before = events_[session].size();
      if (!next(deadline)) return false;
      if (events_[session].size() > before && done(events_[session].back())) return true;
    }
    return false;
  }
  bool wait_kind(const std::string& session, std::string_view kind, std::size_t from = 0,
                 std::chrono::seconds limit = 60s) {
    return wait_event(session, from, [&](const Event& e) { return e.kind == kind; }, limit);
  }
  const std::vector<Event>& events(const std::string& session) { return events_[session]; }
  std::string describe(const std::string& session) {
    std::string text;
    for (const auto& e : events_[session]) {
      text += std::to_string(e.sequence) + " " + e.kind + " " + json::to_string(e.payload).substr(0, 300) + "\n";
    }
    return text;
  }

 private:
  std::optional<e2e::JsonMessage> next(e2e::Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - e2e::Clock::now());
    auto received = ws_->read(std::max(left, 1ms));
    if (received.kind != e2e::Received::Kind::text) return std::nullopt;
    auto value = json::parse(received.data);
    if (!value) return std::nullopt;
    e2e::JsonMessage message{received.data, std::move(*value)};
    if (message.is_event()) {
      events_[message.field("sessionId")].push_back(Event{message.sequence(), text_at(message.value, {"event", "kind"}),
                                                          *member_at(message.value, {"event", "payload"})});
    }
    return message;
  }

  std::unique_ptr<e2e::WsClient> ws_;
  std::map<std::string, std::vector<Event>> events_;
};

// The agents' drivers run inside the daemon: a sanitizer build's report
// there fails the test, though the daemon carries on.
inline void expect_no_sanitizer_report(const e2e::DaemonProcess* daemon) {
  if (!daemon) return;
  const std::string err = daemon->err().text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
}

// Processes whose environment holds `entry` exactly. A daemon's guardian,
// a copy of the daemon with its environment, is none of them.
inline std::vector<pid_t> processes_with_env(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (test_support::read_text(dir.path() / "comm") == std::string(platform::kGuardianName) + "\n") continue;
    std::string environ = test_support::read_text(dir.path() / "environ");
    for (std::size_t start = 0; start < environ.size();) {
      std::size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      if (std::string_view(environ).substr(start, end - start) == entry) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

// Stops the daemon as the desktop does when it quits (SIGTERM) and expects
// every process whose environment holds `entry` to end with it. The
// fixtures' destructor sends SIGKILL instead, which would leave a pooled
// server running after the test.
inline void expect_stop_leaves_none(e2e::DaemonProcess& daemon, const std::string& entry) {
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_TRUE(daemon.wait_exit()) << "the daemon did not stop on SIGTERM";
  std::vector<pid_t> left;
  for (auto deadline = e2e::Clock::now() + std::chrono::seconds(10); e2e::Clock::now() < deadline;) {
    left = processes_with_env(entry);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the daemon";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// The text of every textDelta, joined.
inline std::string joined_text(const std::vector<Event>& events) {
  std::string text;
  for (const auto& e : events) {
    if (e.kind == "textDelta" && e.payload.is_string()) text += e.payload.as_string();
  }
  return text;
}

}  // namespace orvo::acceptance
