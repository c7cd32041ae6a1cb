#pragma once

// The reader of Amp's standard output: each stream-JSON line becomes the
// task's events. At the end of a turn it starts the title lookup.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/activity.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/amp/driver.hpp"
#include "providers/common/read_batch.hpp"

namespace orvo::providers::amp {

struct AmpReaderContext {
  protocol::RuntimeEventSender events;
  std::filesystem::path binary;  // for the title lookup
  std::filesystem::path cwd;
  std::shared_ptr<AmpShared> shared;
  AmpTimings timings;
  // While the reader thread reads: the events of the current read, handed
  // on together. Without it each event is sent at once.
  ReadBatch<protocol::RuntimeEvent>* batch = nullptr;
};

// The reader's own state, private to its thread.
struct AmpReaderState {
  // The continued thread's id, then whatever Amp's latest init names.
  std::optional<std::string> thread_id;
  // Tool-use id -> the kind and title its call showed, for its result.
  std::unordered_map<std::string, std::pair<protocol::ActivityKind, std::string>> pending_tool_calls;
};

// Interprets one parsed output line; never fails.
void read_amp_message(const json::Value& line, const AmpReaderContext& context, AmpReaderState& state);

// The thread body: reads `output` to its end.
void read_amp_stream(AmpReaderContext context, std::optional<std::string> thread_id, platform::UniqueFd output);

}  // namespace orvo::providers::amp
