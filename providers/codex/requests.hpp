#pragma once

// The JSON-RPC messages the writer sends the app-server. None carries
// "jsonrpc"; members stand in the order the app-server is given them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "providers/codex/driver.hpp"

namespace orvo::providers::codex {

json::Value codex_initialize_request();
json::Value codex_initialized_notification();

// "thread/resume" when `resume_thread_id` is given, else "thread/start";
// always id 1.
struct CodexThreadRequest {
  std::string cwd;
  CodexPolicy policy;
  std::optional<std::string> resume_thread_id;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
};
json::Value codex_thread_request(const CodexThreadRequest& request);

// The options a turn is started with.
struct CodexTurnOptions {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
};
json::Value codex_turn_start(std::uint64_t id, std::string_view thread_id, std::string_view text,
                             const CodexPolicy& policy, const CodexTurnOptions& options);
json::Value codex_turn_steer(std::uint64_t id, std::string_view thread_id, std::string_view turn_id,
                             std::string_view text);
json::Value codex_turn_interrupt(std::uint64_t id, std::string_view thread_id, std::string_view turn_id);

}  // namespace orvo::providers::codex
