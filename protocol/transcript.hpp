#pragma once

// The transcript of a task: the activity items the agent produced between
// messages, in blocks anchored after one message and naming their turn.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/activity.hpp"

namespace orvo::protocol {

// A stored block's content, tagged adjacently ("kind" beside "data"). Only
// `activities` is ever written; `reasoning` comes from older stored tasks.
struct StoredTranscriptBlockContent : std::variant<ReasoningBlock, std::vector<ActivityItem>> {
  using variant::variant;
};

// A block as the daemon holds it; stored as a TranscriptBlockRepr, whose
// reasoning content becomes one finished reasoning item as it is read.
struct TranscriptBlock {
  // Shown after the message this designates; stored unchanged and only ever
  // compared for equality.
  std::uint64_t after_message = 0;
  std::optional<Uuid> turn_id;
  std::vector<ActivityItem> activities;
  friend bool operator==(const TranscriptBlock&, const TranscriptBlock&) = default;
};

ORVO_JSON_DECLARE(StoredTranscriptBlockContent);
ORVO_JSON_DECLARE(TranscriptBlock);

}  // namespace orvo::protocol
