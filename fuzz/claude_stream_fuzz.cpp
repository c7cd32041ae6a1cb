// Feeds arbitrary bytes, as Claude Code's standard output, through the
// driver's line reader and stream interpreter, with a turn running so that
// result lines take the full path.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "providers/claude/reader.hpp"
#include "fuzz/memfd_input.hpp"

using namespace orvo;
using namespace orvo::providers;
using namespace orvo::providers::claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool configured = [] {
    // No transcript is found: the turn end skips the title and cursor.
    ::setenv("CLAUDE_CONFIG_DIR", "/nonexistent-orvo-fuzz", 1);
    return true;
  }();
  (void)configured;
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [commands, command_receiver] = channel<ClaudeDriverCommand>();
  auto shared = std::make_shared<ClaudeShared>();
  shared->add_prompt();
  // A stop request in flight, so that answers to it take their full path.
  shared->pending_stop_requests.insert_or_assign("orvo-1",
                                                 protocol::BackgroundWorkKey{protocol::BackgroundWorkKind::process, "t1"});
  const bool auto_allow = size > 0 && (data[0] & 1);
  run_claude_reader(ClaudeReaderContext{"0a1b2c3d-0000-4000-8000-000000000000", std::move(events),
                                        std::move(commands), shared, auto_allow},
                    memfd_input(data, size));
  std::size_t turn_ends = 0;
  while (auto event = event_receiver.try_recv())
    turn_ends += std::holds_alternative<protocol::runtime_event::TurnFinished>(*event);
  // One prompt, at most one turn end.
  if (turn_ends > 1) std::abort();
  // Only an auto-allowing session allows on its own; any session refuses a
  // question it cannot show.
  while (auto command = command_receiver.try_recv()) {
    const auto* respond = std::get_if<claude_command::Respond>(&*command);
    if (!respond || (!auto_allow && respond->option_id != "deny")) std::abort();
  }
  return 0;
}
