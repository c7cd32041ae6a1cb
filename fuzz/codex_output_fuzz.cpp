// Feeds arbitrary bytes, as the Codex app-server's standard output, through
// the driver's line reader and message translation, with steers, goal
// requests, background-terminal requests, rollbacks and forks waiting for
// their answers;
// and each line, as its standard error, through the stderr
// rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/memfd_input.hpp"
#include "providers/codex/incoming.hpp"

using namespace orvo;
using namespace orvo::providers::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [commands, command_receiver] = channel<CodexDriverCommand>();
  auto shared = std::make_shared<CodexShared>();
  shared->pending_steers = {{11, "first"}, {12, "second"}};
  shared->goal_requests.requests = {{13, pending_goal::Refresh{}},
                                    {14, pending_goal::ClearBeforeSet{"goal", protocol::ThreadGoalStatus::active}},
                                    {15, pending_goal::Set{}}};
  shared->background_requests.list_requests = {16};
  shared->background_requests.stop_requests = {{17, {protocol::BackgroundWorkKind::process, "p"}}};
  auto [rollback_reply, rollback_replies] = channel<RollbackReply>();
  auto [revert_reply, revert_replies] = channel<RollbackReply>();
  auto [fork_reply, fork_replies] = channel<ForkReply>();
  shared->pending_rollbacks.emplace(18, PendingRollback{2, std::move(rollback_reply)});
  shared->pending_rollbacks.emplace(19, PendingRollback{1, std::move(revert_reply), true});
  shared->pending_forks.emplace(20, std::move(fork_reply));
  shared->completed_turns = {"t1", "t2", "t3"};
  read_codex_stdout(CodexReaderContext{std::move(events), std::move(commands), shared}, memfd_input(data, size));
  // Each waiting call hears once at most, and its entry went with the reply.
  const auto replies = [](auto& receiver) {
    std::size_t n = 0;
    while (receiver.try_recv()) ++n;
    return n;
  };
  if (replies(rollback_replies) + shared->pending_rollbacks.count(18) > 1) std::abort();
  if (replies(revert_replies) + shared->pending_rollbacks.count(19) > 1) std::abort();
  if (replies(fork_replies) + shared->pending_forks.size() > 1) std::abort();

  std::size_t steer_answers = 0;
  while (auto event = event_receiver.try_recv()) {
    steer_answers += std::holds_alternative<protocol::runtime_event::SteerAccepted>(*event) ||
                     std::holds_alternative<protocol::runtime_event::SteerRejected>(*event);
    // Every event can be sent to clients, whatever the input said.
    if (!protocol::convert_runtime_event(std::move(*event))) std::abort();
  }
  // A steer is answered once at most; its entry goes with the answer.
  if (steer_answers + shared->pending_steers.size() != 2) std::abort();
  // The reader asks the writer only for goals, for answers to the
  // app-server's requests, for a revert in place of a rollback, to let go of
  // a forked copy, and to end a session whose thread never opened or whose
  // line passed the limit.
  while (auto command = command_receiver.try_recv())
    if (!std::holds_alternative<codex_command::Goal>(*command) &&
        !std::holds_alternative<codex_command::RevertInstead>(*command) &&
        !std::holds_alternative<codex_command::RefuseServerRequest>(*command) &&
        !std::holds_alternative<codex_command::RespondUserInput>(*command) &&
        !std::holds_alternative<codex_command::ReleaseFork>(*command) &&
        !std::holds_alternative<codex_command::ThreadOpenFailed>(*command) &&
        !std::holds_alternative<codex_command::Shutdown>(*command))
      std::abort();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const auto end = text.find('\n');
    (void)codex_stderr_report(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
