/*
 * Keeps a reduced in-memory copy of projects and sessions and reports whether a save changed it.
 * `load` replaces both maps wholesale, while `save` merges its records in and compares each with
 * the entry held under the same id. Project paths go through `same_project_path`, so another
 * spelling of the same folder does not count as a difference. Nothing here locks, so calls on one
 * snapshot must not overlap.
 */
#include "daemon/task_list.hpp"

#include <cctype>

namespace orvo::daemon {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a path, as the comparison sees them. A root (a leading
// separator, or one right after a drive such as `C:`) is a component of its
// own, so that `/a` and `a` stay apart; `.` counts only at the very start.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, which must outlive them. `C:\a\.\b/` gives `C:`, `/`, `a`,
  // `b`, while `./a` keeps its dot. `..` is not resolved, and letter case counts.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    parts.push_back(path.substr(0, 2));
    i = 2;
  }
  // Stored as `/` whichever separator was used, so `\a` equals `/a`.
  if (i < path.size() && is_separator(path[i])) parts.push_back("/");
  bool first = parts.empty();
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    // Only trailing separators were left; going on would add an empty part.
    if (i == start) break;
    std::string_view part = path.substr(start, i - start);
    if (part != "." || first) parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

bool same_project_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

TaskListEntry summarize_session(const protocol::AgentSession& session) {
  return {.title = session.title,
          .auto_title = session.auto_title,
          .model = session.model,
          .project_id = session.project_id,
          .created_at = session.created_at,
          .status = session.status,
          .provider = session.provider,
          .last_reply_at = session.last_reply_at};
}

void TaskListSnapshot::load(const protocol::TaskStatePayload& state) {
  std::map<Uuid, ProjectListEntry> loaded_projects;
  for (const auto& project : state.projects)
    loaded_projects.insert_or_assign(project.id, ProjectListEntry{project.name, project.path, project.created_at});
  std::map<Uuid, TaskListEntry> loaded_sessions;
  for (const auto& session : state.sessions) loaded_sessions.insert_or_assign(session.id, summarize_session(session));
  // Replaced only once both maps are complete, so an exception while building them leaves the old
  // snapshot whole.
  projects = std::move(loaded_projects);
  sessions = std::move(loaded_sessions);
}

bool TaskListSnapshot::save(const std::vector<protocol::Project>& saved_projects,
                            const std::vector<protocol::AgentSession>& saved_sessions) {
  bool differs = false;
  for (const auto& project : saved_projects) {
    ProjectListEntry entry{project.name, project.path, project.created_at};
    // `entry` is passed as a copy, so it is still intact for the move below when the id already
    // exists.
    auto [it, added] = projects.try_emplace(project.id, entry);
    if (!added) {
      const auto& old = it->second;
      if (old.created_at != entry.created_at || old.name != entry.name ||
          !same_project_path(old.path.native(), entry.path.native())) {
        differs = true;
      }
      it->second = std::move(entry);
    } else {
      differs = true;
    }
  }
  for (const auto& session : saved_sessions) {
    auto entry = summarize_session(session);
    auto [it, added] = sessions.try_emplace(session.id, entry);
    if (!added) {
      if (!(it->second == entry)) differs = true;
      it->second = std::move(entry);
    } else {
      differs = true;
    }
  }
  return differs;
}

}  // namespace orvo::daemon
