#pragma once

// A new task's title, asked of Codex itself: a second, short-lived
// app-server child opens an ephemeral read-only thread and answers one turn
// under a JSON schema. Best effort throughout: whatever fails, the task goes
// on without a title and nothing is reported.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "providers/codex/driver.hpp"
#include "providers/codex/incoming.hpp"

namespace orvo::providers::codex {

// What one title exchange works with.
struct CodexTitleRequest {
  int stdin_fd = -1;  // the title child's input; one JSON value a line
  std::filesystem::path cwd;
  Receiver<json::Value> messages;  // the child's output lines, parsed
  std::string text;                // the prompt to title
};

// The whole exchange: the title, cleaned, or why there is none. One
// deadline of `budget` covers everything after "thread/start" is written.
Result<std::string> generate_codex_title(CodexTitleRequest request,
                                         std::chrono::milliseconds budget = std::chrono::seconds(60));

// Every line of a title child's output that parses as JSON and that the
// exchange acts on, sent on with the members the exchange reads; lines that
// do not parse are skipped, and a failed send does not stop it. A line past
// `max_line_bytes` ends it.
void read_title_stdout(platform::UniqueFd output, Sender<json::Value> messages,
                       std::size_t max_line_bytes = kCodexMaxLineBytes);

struct CodexTitleInputs {
  CodexCommandSender commands;
  std::filesystem::path executable;
  std::filesystem::path cwd;
  std::string seed;
  CodexTimings timings;
  // The task's hold on the title child; none in tests that run one alone.
  std::shared_ptr<CodexTitleChild> control;
};

// Starts the title child, holds the exchange, ends the child through its
// group and hands a title to the driver thread as `TitleGenerated`.
void run_codex_title_process(CodexTitleInputs inputs);

// Whether `message` is a "turn/started" of the task's own thread.
bool is_own_turn_start(const json::Value& message, CodexShared& shared);

// Takes the seed once and starts the thread "orvo-codex-title" with it;
// nothing when titles are not wanted, already started or not yet seeded.
void start_codex_title_once(const CodexReaderContext& context);

}  // namespace orvo::providers::codex
