#pragma once

// The small values of the stored task record: its enumerations, the slash
// commands its provider reported, how full its context window was and how
// far it had read its runtime's event stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "json/declare.hpp"

namespace orvo::protocol {

enum class SessionStatus : std::uint8_t { idle, connecting, working, waiting, failed };

enum class RuntimeMode : std::uint8_t { plan, ask, auto_accept_edits, auto_, full_access };

enum class InteractionMode : std::uint8_t { build, plan };

// The mode texts of start and applyOptions: an unknown name fails with
// "invalid protocol enum value \"X\"" over the unknown-variant error.
Result<RuntimeMode> parse_runtime_mode(std::string_view text);
Result<InteractionMode> parse_interaction_mode(std::string_view text);

// A slash command the provider reported. Read from a bare name or from an
// object; written as the object, "description" only when not empty.
struct ReportedCommand {
  std::string name;
  std::string description;
  friend bool operator==(const ReportedCommand&, const ReportedCommand&) = default;
};

// The stored and sent form of one ReportedCommand: untagged.
using ReportedCommandRepr = std::variant<std::string, ReportedCommand>;

// One element of "available_commands": either form fits, anything else fails
// with "data did not match any variant of untagged enum ReportedCommandRepr".
struct ReportedCommandCodec {
  static json::ReadResult<ReportedCommand> read(json::TextReader& r);
  static json::ReadResult<ReportedCommand> read(json::ValueIn in);
  static void write(json::Writer& w, const ReportedCommand& command);
};
using AvailableCommandsCodec = json::SequenceCodec<ReportedCommand, ReportedCommandCodec>;

struct ContextUsage {
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> window;  // when known
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// Where a task stood in its runtime's event stream when it was saved.
struct RuntimeEventCursor {
  Uuid runtime_id;
  Uuid epoch;
  std::uint64_t sequence = 0;  // the last event seen; numbering starts at 1
  friend bool operator==(const RuntimeEventCursor&, const RuntimeEventCursor&) = default;
};

ORVO_JSON_DECLARE(SessionStatus);
ORVO_JSON_DECLARE(RuntimeMode);
ORVO_JSON_DECLARE(InteractionMode);
ORVO_JSON_DECLARE(ReportedCommand);
ORVO_JSON_DECLARE(ContextUsage);
ORVO_JSON_DECLARE(RuntimeEventCursor);

}  // namespace orvo::protocol
