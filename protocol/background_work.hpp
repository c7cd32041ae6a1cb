#pragma once

// Background work of a running task as the events show it: the processes,
// monitors and sub-agents a provider keeps going beside its turns. Only
// events carry these records; the stored task record never holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.hpp"
#include "protocol/activity.hpp"

namespace orvo::protocol {

enum class BackgroundWorkStatus : std::uint8_t {
  starting,
  running,
  monitoring,
  stopping,
  completed,
  failed,
  stopped,
  lost,
};

// Names one piece of work: its kind and the provider's own id for it.
struct BackgroundWorkKey {
  BackgroundWorkKind kind = BackgroundWorkKind::process;
  std::string provider_id;
  friend bool operator==(const BackgroundWorkKey&, const BackgroundWorkKey&) = default;
};

// Every key is written every time, an absent value as null.
struct BackgroundWorkItem {
  BackgroundWorkKey key;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> command;
  std::optional<std::string> cwd;  // as the provider gave it; never resolved
  std::optional<std::string> output;
  bool output_truncated = false;
  std::uint64_t started_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  bool background = false;
  bool can_stop = false;
  std::optional<std::string> control_id;
  std::optional<std::string> origin_activity_id;
  std::optional<std::string> role;
  std::optional<std::string> model;
  std::optional<std::string> parent_id;
  BackgroundWorkStatus status = BackgroundWorkStatus::starting;
  friend bool operator==(const BackgroundWorkItem&, const BackgroundWorkItem&) = default;
};

namespace background_work {
// New output of one piece of work.
struct OutputDelta {
  BackgroundWorkKey key;
  std::string delta;
  friend bool operator==(const OutputDelta&, const OutputDelta&) = default;
};
// The whole list of the provider's processes, or of its live work.
struct ReconcileProcesses {
  std::vector<BackgroundWorkItem> items;
  friend bool operator==(const ReconcileProcesses&, const ReconcileProcesses&) = default;
};
struct ReconcileLive {
  std::vector<BackgroundWorkItem> items;
  friend bool operator==(const ReconcileLive&, const ReconcileLive&) = default;
};
struct StopFailed {
  BackgroundWorkKey key;
  std::string message;
  friend bool operator==(const StopFailed&, const StopFailed&) = default;
};
}  // namespace background_work

// Tagged by "type". An upserted item and a stop request's key stand flat
// beside the tag; the other kinds nest theirs under "key" or "items".
using BackgroundWorkUpdate =
    std::variant<BackgroundWorkItem, background_work::OutputDelta, background_work::ReconcileProcesses,
                 background_work::ReconcileLive, BackgroundWorkKey, background_work::StopFailed>;

ORVO_JSON_DECLARE(BackgroundWorkStatus);
ORVO_JSON_DECLARE(BackgroundWorkKey);
ORVO_JSON_DECLARE(BackgroundWorkItem);
ORVO_JSON_DECLARE(BackgroundWorkUpdate);

}  // namespace orvo::protocol
