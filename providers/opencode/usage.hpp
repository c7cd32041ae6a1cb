#pragma once

// How full a session's context window is: the token counts OpenCode puts
// on each assistant message, and the window of the model in use, which a
// lookup reads once from the server's model list.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/opencode/server.hpp"

namespace orvo::providers::opencode {

// Shared by the launch, the event reader and the limit lookup. Each field
// has its own lock; no two are held together.
struct OpenCodeModelState {
  std::mutex model_mutex;
  std::optional<std::string> current_model;  // "{providerID}/{modelID}"

  std::mutex limits_mutex;
  std::unordered_map<std::string, std::uint64_t> context_limits;

  void set_current_model(std::optional<std::string> key) {
    std::lock_guard lock(model_mutex);
    current_model = std::move(key);
  }
  std::optional<std::string> model() {
    std::lock_guard lock(model_mutex);
    return current_model;
  }
  std::optional<std::uint64_t> limit_of(const std::string& key) {
    std::lock_guard lock(limits_mutex);
    auto found = context_limits.find(key);
    if (found == context_limits.end()) return std::nullopt;
    return found->second;
  }
};

// The tokens a message's "info" says are in context: "total" when it is a
// positive whole number, else input, output and cache read and write added
// (saturating); nothing for 0 or without "tokens".
std::optional<std::uint64_t> read_opencode_context_tokens(const json::Value& info);

// For every "message.updated": the message's model becomes the current
// one, and an assistant message reports its tokens and the model's window
// when either is known.
void report_opencode_message_usage(const json::Value& properties, OpenCodeModelState& state,
                                   const protocol::RuntimeEventSender& events);

// The context window by model key from a "/api/model" answer.
std::unordered_map<std::string, std::uint64_t> read_context_limits(const json::Value& answer);

// The lookup's waits; tests shorten them.
struct ContextLimitTimings {
  std::chrono::milliseconds give_up_after{30000};
  std::chrono::milliseconds retry_pause{2000};
  std::chrono::milliseconds request_limit{30000};
};

// The body of the "orvo-opencode-usage-metadata" thread: reads the model
// list (retrying while the server has none to give), replaces the limits
// table, and reports the current model's window once when it is known.
void fetch_opencode_context_limit(protocol::RuntimeEventSender events, std::shared_ptr<OpenCodeModelState> state,
                                  OpenCodeEndpoint endpoint, ContextLimitTimings timings = {});

}  // namespace orvo::providers::opencode
