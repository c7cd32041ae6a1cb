#include "core/turn_checkpoint.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "store/session_details.hpp"
#include "store/task_save.hpp"
#include "workspace/turn_capture.hpp"

namespace orvo::core {

namespace {

using protocol::AgentSession;
using protocol::AgentTurn;
using protocol::Checkpoint;

AgentSession* find_task(store::TaskState& state, const Uuid& session_id) {
  auto found = std::ranges::find(state.sessions, session_id, &AgentSession::id);
  return found == state.sessions.end() ? nullptr : &*found;
}

AgentTurn* find_turn(AgentSession& session, std::uint64_t turn_count) {
  auto found = std::ranges::find(session.turns, turn_count, &AgentTurn::turn_count);
  return found == session.turns.end() ? nullptr : &*found;
}

// A failed capture the front end reported is worth another try; anything
// else stands.
bool usable(const std::optional<Checkpoint>& checkpoint) {
  return checkpoint && checkpoint->status != protocol::CheckpointStatus::error;
}

}  // namespace

std::string TurnCheckpointLocks::path_key(const std::filesystem::path& cwd) {
  const std::string& text = cwd.native();
  std::string key = text.starts_with('/') ? "/" : "";
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + begin, end - begin);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    begin = end + 1;
  }
  return key;
}

std::shared_ptr<std::mutex> TurnCheckpointLocks::lock_for(const std::filesystem::path& cwd, const Uuid& session_id,
                                                          std::uint64_t turn_count) {
  // NUL never occurs in a path, so the parts cannot run into each other.
  std::string key = path_key(cwd);
  key += '\0';
  key += session_id.to_string();
  key += '\0';
  key += std::to_string(turn_count);
  std::lock_guard lock(mutex_);
  auto& entry = entries_[std::move(key)];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::size_t TurnCheckpointLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<Checkpoint> record_turn_checkpoint(const TurnCheckpointAccess& access, const std::filesystem::path& cwd,
                                          const Uuid& session_id, std::uint64_t turn_count,
                                          const TurnCheckpointCapture& capture) {
  // The map's lock is released before the turn's lock is taken.
  const std::shared_ptr<std::mutex> turn_lock = access.locks.lock_for(cwd, session_id, turn_count);
  std::lock_guard turn_guard(*turn_lock);

  {
    std::lock_guard state_lock(access.task_state_mutex);
    if (AgentSession* task = find_task(access.state, session_id)) {
      ORVO_TRY_VOID(store::load_session_details(access.store, *task));
      if (AgentTurn* turn = find_turn(*task, turn_count); turn && usable(turn->checkpoint)) return *turn->checkpoint;
    }
  }

  // git runs with only the turn's lock held.
  Checkpoint captured = ORVO_TRY(capture ? capture(cwd, session_id, turn_count)
                                         : workspace::capture_turn_checkpoint(cwd, session_id, turn_count));

  std::lock_guard state_lock(access.task_state_mutex);
  AgentSession* task = find_task(access.state, session_id);
  if (task == nullptr) return captured;
  // A failure here drops the capture; its refs stay in git for the next try.
  ORVO_TRY_VOID(store::load_session_details(access.store, *task));
  AgentTurn* turn = find_turn(*task, turn_count);
  if (turn == nullptr) return captured;
  turn->checkpoint = captured;
  access.state.changed_sessions.insert(session_id);
  // A failed save leaves the turn in memory holding the new checkpoint; the
  // next save writes it.
  ORVO_TRY_VOID(store::save_task_state(access.store, access.state));
  return captured;
}

}  // namespace orvo::core
