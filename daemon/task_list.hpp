#pragma once

// The hub's copy of what the clients' task lists show, compared after
// loadTaskState and saveTaskState to decide whether the other clients hear
// that the stored task state changed. It only decides whether to notify:
// nothing is ever read back from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command_records.hpp"
#include "protocol/response_payload.hpp"

namespace orvo::daemon {

struct ProjectListEntry {
  std::string name;
  std::filesystem::path path;
  std::uint64_t created_at = 0;
};

// The fields of a task that a task list shows; `updated_at` is not among
// them, so a save that only touches it is no change.
struct TaskListEntry {
  std::string title;
  std::optional<std::string> auto_title;
  std::optional<std::string> model;
  Uuid project_id;
  std::uint64_t created_at = 0;
  protocol::SessionStatus status = protocol::SessionStatus::idle;
  protocol::ProviderKind provider = protocol::ProviderKind{};
  std::optional<std::uint64_t> last_reply_at;
  friend bool operator==(const TaskListEntry&, const TaskListEntry&) = default;
};

TaskListEntry summarize_session(const protocol::AgentSession& session);

// Whether two project paths name the same folder as a task list shows it:
// compared component by component, `/` and `\` both separating, repeated
// and trailing separators and inner `.` components ignored.
bool same_project_path(std::string_view a, std::string_view b);

struct TaskListSnapshot {
  std::map<Uuid, ProjectListEntry> projects;
  std::map<Uuid, TaskListEntry> sessions;

  // Refills both maps from a loadTaskState answer.
  void load(const protocol::TaskStatePayload& state);
  // Adds or replaces the saved projects and the sessions the save answered
  // with; true when any of them was new or differed. Entries are never
  // removed: leaving a project or task out of a save is no change.
  bool save(const std::vector<protocol::Project>& projects, const std::vector<protocol::AgentSession>& sessions);
};

}  // namespace orvo::daemon
