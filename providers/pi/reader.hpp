#pragma once

// The reader of a Pi or Oh My Pi process's output: responses go to their
// waiting calls, events become the task's runtime events.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/activity.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/common/read_batch.hpp"
#include "providers/pi/chunks.hpp"
#include "providers/pi/rpc.hpp"
#include "providers/pi/turn_ledger.hpp"

namespace orvo::providers::pi {

// The reader's own view of the running turn; nobody else touches it.
struct PiTurnState {
  struct Tool {
    protocol::ActivityKind kind = protocol::ActivityKind::tool;
    std::string title;
  };
  std::unordered_map<std::string, Tool> tool_calls;
  bool turn_active = false;
  bool text_streamed = false;
  bool thinking_streamed = false;
  bool turn_failed = false;
  // An error of the current assistant message was already reported.
  bool message_error_sent = false;
  // The turn ended because the user cancelled it.
  bool turn_aborted = false;
};

struct PiReaderContext {
  PiVariant variant;
  // Where extension dialogs are answered.
  std::shared_ptr<PiInput> input;
  protocol::RuntimeEventSender events;
  std::shared_ptr<PiPendingRequests> pending;
  // Shared with the driver thread; none in tests of the reader alone.
  std::shared_ptr<PiTurnLedger> turns;
  // While the reader thread reads: the events of the current read, handed
  // on together. Without it each event is sent at once.
  ReadBatch<protocol::RuntimeEvent>* batch = nullptr;
};

// Everything one reader keeps between lines.
struct PiReaderState {
  PiTurnState turn;
  ChunkedFrameState chunks;
};

// One line of output, without its line end. Never fails.
void read_pi_line(std::string_view line, const PiReaderContext& context, PiReaderState& state);

// One event (a parsed value that is not a response).
void translate_pi_event(const json::Value& event, const PiReaderContext& context, PiTurnState& turn);

// The thread body: reads `output` to its end, then fails every waiting call.
void read_pi_events(PiReaderContext context, platform::UniqueFd output);

// The first of error, errorMessage, reason that is text, else "NAME
// reported an error".
std::string extract_pi_error_text(PiVariant variant, const json::Value* value);

// The tokens a finished assistant message used: its totalTokens, else its
// input, output and cache counts added; nothing for 0.
std::optional<std::uint64_t> read_pi_message_usage(const json::Value* message);

// Sends the first non-empty text and thinking block of a message whose
// kind did not already arrive as deltas.
void emit_unstreamed_pi_content(const json::Value* message, const PiReaderContext& context, PiTurnState& turn);

// At an assistant message's end: a stopReason "aborted" marks the turn
// cancelled; "error" fails it and sends its errorMessage as `error`, unless
// an error update of the same message already did.
void read_pi_stop_reason(const json::Value* message, const PiReaderContext& context, PiTurnState& turn);

}  // namespace orvo::providers::pi
