#pragma once

// What the app-server writes, turned into the task's events: answers routed
// to the request that waits for them, notifications by method name.

#include <filesystem>
#include <memory>

#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/codex/citations.hpp"
#include "providers/codex/driver.hpp"

namespace orvo::providers::codex {

struct CodexReaderContext {
  protocol::RuntimeEventSender events;
  CodexCommandSender commands;
  std::shared_ptr<CodexShared> shared;
  // What a title child is started with: the task's program and folder.
  std::filesystem::path executable;
  std::filesystem::path cwd;
  CodexTimings timings;
};

// One parsed message of the app-server's output; never fails. Malformed or
// unknown messages are dropped, but an answer nobody claims that carries an
// error message becomes an `error` event.
void handle_codex_message(json::Value message, const CodexReaderContext& context, CodexTurnTextState& text);

// The routing of an answer (a message without "method"); false when no
// pending request owns its id.
bool route_codex_answer(const json::Value& message, const CodexReaderContext& context);

// The reader thread's body: reads `output` to its end.
void read_codex_stdout(CodexReaderContext context, platform::UniqueFd output);

}  // namespace orvo::providers::codex
