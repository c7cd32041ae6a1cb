#pragma once

// The options the front end sends with `start` and `applyOptions`. The
// provider, the two modes and the resume cursor stay as they arrived: the
// daemon core converts and checks them when it uses them, so a bad name fails
// the command rather than making the whole message unreadable.

#include <filesystem>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace orvo::protocol {

// How to start a task's provider driver.
struct WireDriverStartOptions {
  std::string provider;  // a provider id
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string mode;              // a runtime mode name
  std::string interaction_mode;  // an interaction mode name
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  std::optional<std::string> agent_preset;
  bool computer_use_enabled = false;
  // The native session to resume, unread; absent for a new session.
  std::optional<json::Value> provider_cursor;
  friend bool operator==(const WireDriverStartOptions&, const WireDriverStartOptions&) = default;
};

// The options of a running session that the user changed.
struct WireSessionOptions {
  std::string mode;              // a runtime mode name
  std::string interaction_mode;  // an interaction mode name
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> context_window;
  friend bool operator==(const WireSessionOptions&, const WireSessionOptions&) = default;
};

}  // namespace orvo::protocol

template <>
struct orvo::json::Record<orvo::protocol::WireDriverStartOptions> {
  using T = orvo::protocol::WireDriverStartOptions;
  static constexpr std::string_view name = "WireDriverStartOptions";
  static inline const auto fields = std::tuple{
      json::field("provider", &T::provider),
      json::field("binary", &T::binary),
      json::field("cwd", &T::cwd),
      json::field("mode", &T::mode),
      json::field("interactionMode", &T::interaction_mode),
      json::field("model", &T::model),
      json::field("reasoningEffort", &T::reasoning_effort),
      json::field("serviceTier", &T::service_tier),
      json::field("contextWindow", &T::context_window),
      json::field("agentPreset", &T::agent_preset),
      json::field("computerUseEnabled", &T::computer_use_enabled),
      json::field("providerCursor", &T::provider_cursor),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::WireSessionOptions> {
  using T = orvo::protocol::WireSessionOptions;
  static constexpr std::string_view name = "WireSessionOptions";
  static inline const auto fields = std::tuple{
      json::field("mode", &T::mode),
      json::field("interactionMode", &T::interaction_mode),
      json::field("model", &T::model),
      json::field("reasoningEffort", &T::reasoning_effort),
      json::field("serviceTier", &T::service_tier),
      json::field("contextWindow", &T::context_window),
  };
};
