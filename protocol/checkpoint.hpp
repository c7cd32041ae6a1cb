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
#include "json/declare.hpp"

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

ORVO_JSON_DECLARE(CheckpointStatus);
ORVO_JSON_DECLARE(CheckpointFile);
ORVO_JSON_DECLARE(Checkpoint);
ORVO_JSON_DECLARE(TurnStartMetadata);

}  // namespace orvo::protocol
