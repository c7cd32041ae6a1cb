#pragma once

// ResponsePayload: what a command that succeeded answers with, the
// `payload` of an ok response, tagged by `type`. The daemon core returns
// it; the server writes it. The other kinds come with the commands that
// answer with them.

#include <filesystem>
#include <optional>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command_records.hpp"

namespace orvo::protocol {

struct AckPayload {
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

// The runtime registered for the request's session, if any.
struct SessionRuntimePayload {
  std::optional<Uuid> runtime_id;
  bool supports_steer = false;
  friend bool operator==(const SessionRuntimePayload&, const SessionRuntimePayload&) = default;
};

struct StartedPayload {
  bool supports_steer = false;
  friend bool operator==(const StartedPayload&, const StartedPayload&) = default;
};

// The stored projects and tasks, answering loadTaskState.
struct TaskStatePayload {
  std::vector<Project> projects;
  std::vector<AgentSession> sessions;
  std::filesystem::path default_cwd;
  std::optional<std::filesystem::path> projectless_root;
  friend bool operator==(const TaskStatePayload&, const TaskStatePayload&) = default;
};

// The tasks as stored, answering saveTaskState.
struct TaskStateSavedPayload {
  std::vector<AgentSession> sessions;
  friend bool operator==(const TaskStateSavedPayload&, const TaskStateSavedPayload&) = default;
};

using ResponsePayload =
    std::variant<AckPayload, SessionRuntimePayload, StartedPayload, TaskStatePayload, TaskStateSavedPayload>;

// Writes the payload object, `type` first, then its members in their fixed
// order. A path that is not UTF-8 leaves the writer failed (its finish()
// reports it), so such a payload is never sent half-written.
void write_response_payload(json::Writer& out, const ResponsePayload& payload);

}  // namespace orvo::protocol
