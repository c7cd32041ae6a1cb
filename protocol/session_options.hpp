#pragma once

// The options the front end sends with `start` and `applyOptions`. The
// provider, the two modes and the resume cursor stay as they arrived: the
// daemon core converts and checks them when it uses them, so a bad name fails
// the command rather than making the whole message unreadable.

#include <filesystem>
#include <optional>
#include <string>

#include "json/declare.hpp"
#include "json/value.hpp"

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

ORVO_JSON_DECLARE(WireDriverStartOptions);
ORVO_JSON_DECLARE(WireSessionOptions);

}  // namespace orvo::protocol
