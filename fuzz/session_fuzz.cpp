// Reads a stored task from arbitrary text, brings it up to the current rules
// and cuts it back and forks it at a turn picked from the input's length.
// Checks what the operations promise: no neighbouring blocks left to join,
// every turn reference pointing at a turn of the same task, blocks pointing
// within the messages, and fresh message ids in a fork.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/session_fork.hpp"
#include "protocol/session_normalize.hpp"

using namespace orvo;
using namespace orvo::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_turn_references(const AgentSession& task) {
  std::unordered_set<Uuid> turns;
  for (const auto& turn : task.turns) turns.insert(turn.id);
  for (const auto& message : task.messages) check(!message.turn_id || turns.contains(*message.turn_id));
  for (const auto& block : task.transcript_blocks) {
    check(!block.turn_id || turns.contains(*block.turn_id));
    check(block.after_message <= task.messages.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = json::read<AgentSession>(text);
  if (!read) return 0;
  AgentSession task = std::move(*read);

  const bool had_turns = !task.turns.empty();
  normalize_stored_session(task);
  (void)session_display_title(task);
  // Blocks are joined before turns are built from messages, which may give
  // neighbours the same turn afterwards; only with stored turns do none stay.
  const auto& blocks = task.transcript_blocks;
  for (std::size_t i = 1; had_turns && i < blocks.size(); ++i)
    check(blocks[i].after_message != blocks[i - 1].after_message || blocks[i].turn_id != blocks[i - 1].turn_id);
  if (!had_turns) {
    const auto users = std::count_if(task.messages.begin(), task.messages.end(),
                                     [](const Message& m) { return m.role == MessageRole::user; });
    check(task.turns.size() == static_cast<std::size_t>(users));
  }
  check(count_provider_started_turns(task, task.turns.size() + 1) == 0);
  check(!copy_session_summary(task).details_loaded);

  const std::uint64_t keep = size % 5;
  AgentSession cut = task;
  truncate_session_turns(cut, keep);
  check(cut.turns.size() == std::min<std::size_t>(keep, task.turns.size()));
  // A truncated task names only its own turns, whatever it named before.
  check_turn_references(cut);

  auto fork = fork_session_from_response(task, keep, std::nullopt, "copy");
  check(fork.has_value() == (keep != 0 && keep <= task.turns.size()));
  if (fork) {
    check(fork->turns.size() == keep && fork->queued_messages.empty() && fork->id != task.id);
    check_turn_references(*fork);
    std::unordered_set<Uuid> source_ids;
    for (const auto& message : task.messages) source_ids.insert(message.id);
    for (const auto& message : fork->messages) check(!message.streaming && !source_ids.contains(message.id));
  }
  return 0;
}
