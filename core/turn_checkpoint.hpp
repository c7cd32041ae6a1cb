#pragma once
// Recording a turn's checkpoint: captured in git once, then kept in the turn
// of its stored task, so that later requests for the same turn answer from
// the task without running git again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "store/task_state.hpp"
#include "protocol/checkpoint.hpp"

namespace orvo::core {

// One lock per (working directory, task, turn), so that recordings of one
// turn run one after the other while other turns record in parallel.
// Entries are never removed: a turn's lock must stay the same object for
// every recording of the run.
class TurnCheckpointLocks {
 public:
  // The lock of the key, created on first use. Directories equal as paths
  // ("/" components; repeated and trailing "/" and "." components ignored)
  // share one lock.
  std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& cwd, const Uuid& session_id,
                                       std::uint64_t turn_count);
  std::size_t size() const;

  // The form under which `cwd` is looked up.
  static std::string path_key(const std::filesystem::path& cwd);

 private:
  mutable std::mutex mutex_;  // guards entries_; nothing is taken inside it
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> entries_;
};

// What a recording works on: the core's task state, its lock and store,
// and its turn locks.
struct TurnCheckpointAccess {
  std::mutex& task_state_mutex;  // guards `store` and `state`
  store::TaskStore& store;
  store::TaskState& state;
  TurnCheckpointLocks& locks;
};

using TurnCheckpointCapture =
    std::function<Result<protocol::Checkpoint>(const std::filesystem::path&, const Uuid&, std::uint64_t)>;

// The checkpoint of turn `turn_count` of `session_id`: the stored one when
// the turn already holds one that is not an error, else a fresh capture,
// stored into that turn and saved when the task holds the turn. A task or
// turn the state does not hold is answered with the capture and nothing is
// stored. Errors of hydration, capture and save pass through unchanged.
// The git capture runs with only the turn's lock held.
Result<protocol::Checkpoint> record_turn_checkpoint(const TurnCheckpointAccess& access,
                                                    const std::filesystem::path& cwd, const Uuid& session_id,
                                                    std::uint64_t turn_count,
                                                    const TurnCheckpointCapture& capture = {});

}  // namespace orvo::core
