#pragma once

// OpenCode's permission requests and questions, read into the daemon's
// prompts, and the session's permission bookkeeping: which requests are
// shown, which were answered, and the rules that "always" answers added.
// OpenCode itself is only ever told "once" or "reject".

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/opencode/commands.hpp"

namespace orvo::providers::opencode {

struct PendingOpenCodePermission {
  std::string permission;             // may be empty
  std::vector<std::string> patterns;
  std::vector<std::string> always;    // become rules on an "always" answer
};

inline constexpr std::size_t kKeptAnsweredRequests = 4096;

// Ids of requests that wait for no answer any more, at most
// `kKeptAnsweredRequests`. Past that the oldest is forgotten first: the
// recent ones are those a late second answer may still come for, and that
// answer would reach OpenCode as a 404.
class AnsweredPermissionIds {
 public:
  // An id already held keeps its place.
  void insert(const std::string& id);
  bool contains(const std::string& id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> oldest_first_;
};

// Shared by the event reader and the handle; one lock over all three.
struct OpenCodePermissionState {
  std::mutex mutex;
  std::map<std::string, PendingOpenCodePermission> pending;
  // Answered here or elsewhere, or dropped when their turn ended. A second
  // answer to one of them (two windows, a late click) is ignored. Kept
  // across turns.
  AnsweredPermissionIds answered;
  std::set<std::pair<std::string, std::string>> always_rules;  // (permission pattern, pattern pattern)
};

// {"permission": permission, "pattern": "*", "action": action}.
json::Value build_opencode_permission_rule(std::string_view permission, std::string_view action);

// Wildcard match over Unicode scalar values, "*" any run and "?" one
// character; backslashes count as slashes, and "X *" also matches "X".
bool match_permission_pattern(std::string_view text, std::string_view pattern);

// Whether every pattern of the request is covered by some rule; a request
// without patterns never is.
bool covered_by_rules(const PendingOpenCodePermission& request,
                      const std::set<std::pair<std::string, std::string>>& rules);

// The string elements of an array, in order; anything else gives none.
std::vector<std::string> collect_string_array(const json::Value* value);

// "Allow NAME?" in the current locale.
std::string allow_named_permission_title(std::string_view name);

// One permission request, from the event stream or the pending list: shown
// as a prompt, answered "once" at once (auto-approving modes, or covered
// by the rules), or ignored as already pending or answered.
void read_opencode_permission_request(const json::Value& value, const protocol::RuntimeEventSender& events,
                                      const OpenCodeCommandSender& commands, bool auto_approve,
                                      OpenCodePermissionState& state);

// The next usable question of a "questions" array at or after `position`,
// which moves past it; ids are "question-N-slug" by array position.
std::optional<protocol::UserInputQuestion> read_opencode_question(const json::Array& questions,
                                                                  std::size_t& position);

}  // namespace orvo::providers::opencode
