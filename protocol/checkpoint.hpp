#pragma once

// The git checkpoint taken at the end of a turn, and the metadata that the
// turn-start snapshot commit carries in its message so that the end of the
// turn can find the base of its diff.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace orvo::protocol {

enum class CheckpointStatus : std::uint8_t {
  ready,
  // The task's folder is not inside a git work tree: no files, both counts 0.
  unavailable,
  // Only ever arrives from the front end; such a turn is captured anew.
  error,
};

struct CheckpointFile {
  std::string path;  // as git's line counts give it, relative to the work tree
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const CheckpointFile&, const CheckpointFile&) = default;
};

struct Checkpoint {
  std::uint64_t turn_count = 0;
  std::string git_ref;
  CheckpointStatus status = CheckpointStatus::ready;
  std::vector<CheckpointFile> files;
  std::uint64_t additions = 0;  // summed over files
  std::uint64_t deletions = 0;
  std::uint64_t created_at = 0;  // whole seconds since 1970
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct TurnStartMetadata {
  std::optional<std::string> head;    // commit id; absent when HEAD named none
  std::optional<std::string> branch;  // full ref name; absent when detached
  // Branch, remote and tag refs to the commit each resolved to, in byte order.
  std::map<std::string, std::string> refs;
  friend bool operator==(const TurnStartMetadata&, const TurnStartMetadata&) = default;
};

// The message of a turn-start snapshot commit, with the metadata trailer.
Result<std::string> turn_start_commit_message(const TurnStartMetadata& metadata);

// The metadata from the first "Orvo-Turn-Start: " line of a commit message
// (line feeds or CRLF): "turn starting checkpoint metadata is unavailable"
// without one, "invalid turn starting checkpoint metadata" over the reading
// error when the rest of that line is not one whole metadata record.
Result<TurnStartMetadata> read_turn_start_metadata(std::string_view message);

}  // namespace orvo::protocol

template <>
struct orvo::json::Enum<orvo::protocol::CheckpointStatus> {
  using E = orvo::protocol::CheckpointStatus;
  static constexpr std::string_view name = "CheckpointStatus";
  static constexpr std::array values = {
      json::enum_value(E::ready, "ready"),
      json::enum_value(E::unavailable, "unavailable"),
      json::enum_value(E::error, "error"),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::CheckpointFile> {
  using T = orvo::protocol::CheckpointFile;
  static constexpr std::string_view name = "CheckpointFile";
  static inline const auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("additions", &T::additions),
      json::field("deletions", &T::deletions),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::Checkpoint> {
  using T = orvo::protocol::Checkpoint;
  static constexpr std::string_view name = "Checkpoint";
  static inline const auto fields = std::tuple{
      json::field("turn_count", &T::turn_count).with<json::Usize>(),
      json::field("git_ref", &T::git_ref),
      json::field("status", &T::status),
      json::field("files", &T::files).defaulted(),
      json::field("additions", &T::additions).defaulted(),
      json::field("deletions", &T::deletions).defaulted(),
      json::field("created_at", &T::created_at),
  };
};

template <>
struct orvo::json::Record<orvo::protocol::TurnStartMetadata> {
  using T = orvo::protocol::TurnStartMetadata;
  static constexpr std::string_view name = "TurnStartMetadata";
  static inline const auto fields = std::tuple{
      json::field("head", &T::head),
      json::field("branch", &T::branch),
      json::field("refs", &T::refs),
  };
};
