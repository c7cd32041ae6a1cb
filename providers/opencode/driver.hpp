#pragma once

// The driver thread of one OpenCode task runtime: the one place where the
// user's actions become requests to the server, one command at a time.
// What OpenCode does in answer arrives on the event stream.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "json/value.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/opencode/commands.hpp"
#include "providers/opencode/server.hpp"

namespace orvo::providers::opencode {

struct OpenCodeDriverContext {
  protocol::RuntimeEventSender events;
  Receiver<OpenCodeDriverCommand> commands;
  std::string session_id;
  std::optional<std::string> model;  // "provider/model" from the launch
  std::shared_ptr<OpenCodeTurnFlag> turn_flag;
  std::string agent;
  std::shared_ptr<OpenCodeServer> server;
};

// {"agent", "parts": [{"type": "text", "text"}], "model" when it holds "/"}.
json::Value build_opencode_prompt_body(std::string_view text, const std::optional<std::string>& model,
                                       std::string_view agent);

// {"answers": [[...], ...]}: the answer lists in order, without their ids.
json::Value build_opencode_question_reply(const std::vector<protocol::UserInputAnswer>& answers);

// Serves commands until Shutdown or until every sender is gone.
void run_opencode_driver(OpenCodeDriverContext context);

}  // namespace orvo::providers::opencode
