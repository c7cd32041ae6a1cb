#pragma once

// What one open DeepSeek Harness session keeps: the driver thread's own
// state, and the two small records it shares with the request threads (the
// ends of the completed turns, and the runtime mode approvals are judged by).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"
#include "protocol/task_values.hpp"

namespace orvo::providers::deepseek {

// The `seq` of every completed turn's end, oldest first. The driver thread
// appends at each translated turn end; fork and rollback hold the lock
// across their calls so that no turn end slips in meanwhile.
struct DeepSeekTurnEnds {
  DeepSeekTurnEnds() = default;
  explicit DeepSeekTurnEnds(std::vector<std::uint64_t> initial) : seqs(std::move(initial)) {}

  std::mutex mutex;
  std::vector<std::uint64_t> seqs;

  void append(std::uint64_t seq);
  std::vector<std::uint64_t> snapshot();
};
using SharedDeepSeekTurnEnds = std::shared_ptr<DeepSeekTurnEnds>;

// The task's runtime mode: stored by the command handling after each
// successful options change, read for every approval request.
class DeepSeekRuntimeModeCell {
 public:
  explicit DeepSeekRuntimeModeCell(protocol::RuntimeMode mode) : mode_(mode) {}
  protocol::RuntimeMode load() const;
  void store(protocol::RuntimeMode mode);

 private:
  mutable std::mutex mutex_;
  protocol::RuntimeMode mode_;
};
using SharedDeepSeekRuntimeMode = std::shared_ptr<DeepSeekRuntimeModeCell>;

// An approval waiting for the user.
struct PendingDeepSeekApproval {
  std::string rpc_id;
  std::string approval_id;
};

// One question as shown: its id and the labels of its options (empty when
// it has none).
struct PendingDeepSeekQuestionAnswer {
  std::string question_id;
  std::set<std::string> option_labels;
};

// A question request waiting for the user: one element per question, in
// the order shown.
struct PendingDeepSeekQuestion {
  std::string rpc_id;
  std::vector<PendingDeepSeekQuestionAnswer> answers;
};

using PendingDeepSeekRequest = std::variant<PendingDeepSeekApproval, PendingDeepSeekQuestion>;

// A tool call announced and not yet answered.
struct PendingDeepSeekToolCall {
  std::string name;  // or "tool"
  std::string title;
  protocol::ActivityKind kind = protocol::ActivityKind::tool;
  json::Value arguments;
};

// The driver thread's own state: only that thread touches it, so it has no
// lock; the command handling and the translators borrow it.
struct DeepSeekDriverState {
  std::unordered_set<std::string> command_names;
  SharedDeepSeekTurnEnds turn_end_seqs;
  // Assistant steps (turn, step) whose text or reasoning came as deltas.
  std::set<std::pair<std::uint64_t, std::uint64_t>> streamed_steps;
  // By call id.
  std::map<std::string, PendingDeepSeekToolCall> tool_calls;
  // By request id (the server request's rpcId); a new entry replaces the old.
  std::map<std::string, PendingDeepSeekRequest> pending_requests;
  // The largest session-event seq translated so far; -1 before any.
  std::int64_t last_seq = -1;
  bool turn_active = false;
};

}  // namespace orvo::providers::deepseek
