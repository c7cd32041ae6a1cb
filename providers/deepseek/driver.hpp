#pragma once

// The thread of one open harness session: it serves the handle's commands
// and the session's server messages, and is the only one that interprets
// them.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/channel.hpp"
#include "json/value.hpp"
#include "providers/deepseek/handle.hpp"
#include "providers/deepseek/hooks.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/state.hpp"

namespace orvo::providers::deepseek {

struct DeepSeekDriverContext {
  DeepSeekSessionLink link;
  Receiver<DeepSeekDriverCommand> commands;
  DeepSeekSubscription subscription;
  std::shared_ptr<DeepSeekDriverWake> wake;
  std::unordered_set<std::string> command_names;
  SharedDeepSeekTurnEnds turn_ends;
  std::int64_t last_seq = -1;
  bool turn_running = false;
};

// Handles one server message; false when the thread is to stop.
bool dispatch_deepseek_message(const json::Value& message, DeepSeekSessionLink& link, DeepSeekDriverState& state);

// The body of "orvo-deepseek-driver".
void run_deepseek_driver(DeepSeekDriverContext context);

}  // namespace orvo::providers::deepseek
