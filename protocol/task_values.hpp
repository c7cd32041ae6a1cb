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
#include "json/json.hpp"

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

}  // namespace orvo::protocol

template <>
struct orvo::json::Enum<orvo::protocol::SessionStatus> {
  using E = orvo::protocol::SessionStatus;
  static constexpr std::string_view name = "SessionStatus";
  static constexpr std::array values = {
      json::enum_value(E::idle, "idle"),       json::enum_value(E::connecting, "connecting"),
      json::enum_value(E::working, "working"), json::enum_value(E::waiting, "waiting"),
      json::enum_value(E::failed, "failed"),
  };
};

template <>
struct orvo::json::Enum<orvo::protocol::RuntimeMode> {
  using E = orvo::protocol::RuntimeMode;
  static constexpr std::string_view name = "RuntimeMode";
  static constexpr std::array values = {
      json::enum_value(E::plan, "plan"),
      json::enum_value(E::ask, "ask"),
      json::enum_value(E::auto_accept_edits, "autoAcceptEdits"),
      json::enum_value(E::auto_, "auto"),
      json::enum_value(E::full_access, "fullAccess"),
  };
};

template <>
struct orvo::json::Enum<orvo::protocol::InteractionMode> {
  using E = orvo::protocol::InteractionMode;
  static constexpr std::string_view name = "InteractionMode";
  static constexpr std::array values = {
      json::enum_value(E::build, "build"),
      json::enum_value(E::plan, "plan"),
  };
};

// The object form only: an array is no ReportedCommand.
template <>
struct orvo::json::Record<orvo::protocol::ReportedCommand> {
  using T = orvo::protocol::ReportedCommand;
  static constexpr std::string_view name = "ReportedCommand";
  static constexpr bool array_form = false;
  static inline const auto fields = std::tuple{
      json::field("name", &T::name),
      json::field("description", &T::description).defaulted().omit_empty(),
  };
};

template <>
struct orvo::json::Union<orvo::protocol::ReportedCommandRepr> {
  static constexpr std::string_view name = "ReportedCommandRepr";
  static constexpr auto tagging = json::untagged();
  static constexpr auto variants = std::tuple{
      json::newtype_variant<std::string>("name", "Name"),
      json::struct_variant<orvo::protocol::ReportedCommand>("full", "Full"),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::ContextUsage> {
  using T = orvo::protocol::ContextUsage;
  static constexpr std::string_view name = "ContextUsage";
  static inline const auto fields = std::tuple{
      json::field("tokens", &T::tokens),
      json::field("window", &T::window).defaulted().omit_empty(),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::RuntimeEventCursor> {
  using T = orvo::protocol::RuntimeEventCursor;
  static constexpr std::string_view name = "RuntimeEventCursor";
  static inline const auto fields = std::tuple{
      json::field("runtime_id", &T::runtime_id),
      json::field("epoch", &T::epoch),
      json::field("sequence", &T::sequence),
  };
};
