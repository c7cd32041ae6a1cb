#pragma once

// ProviderSessionForkRequest: which native provider conversation to copy,
// and how much of it, for a forked task. Internally tagged by `provider`
// (camelCase tags, snake_case keys); five providers can fork. Cursor has no
// native fork, so its request carries the whole source task instead.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "json/declare.hpp"
#include "protocol/agent_session.hpp"

namespace orvo::protocol {

namespace fork_request {
struct Claude {
  std::string session_id;
  std::optional<std::string> resume_at;  // none: the message closing turn `turn_count`
  std::uint64_t turn_count = 0;
  std::string title;
  friend bool operator==(const Claude&, const Claude&) = default;
};
struct Amp {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string thread_id;
  std::optional<std::string> fork_context;
  std::uint64_t turn_count = 0;
  friend bool operator==(const Amp&, const Amp&) = default;
};
struct Cursor {
  AgentSession source;
  std::uint64_t turn_count = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
struct OpenCode {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string session_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const OpenCode&, const OpenCode&) = default;
};
struct Grok {
  std::filesystem::path binary;
  std::filesystem::path cwd;
  std::string session_id;
  std::uint64_t turn_count = 0;
  friend bool operator==(const Grok&, const Grok&) = default;
};
}  // namespace fork_request

using ProviderSessionForkRequest =
    std::variant<fork_request::Claude, fork_request::Amp, fork_request::Cursor, fork_request::OpenCode,
                 fork_request::Grok>;

namespace fork_request {
ORVO_JSON_DECLARE(ProviderSessionForkRequest);
}

}  // namespace orvo::protocol
