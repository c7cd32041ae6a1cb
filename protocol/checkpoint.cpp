/*
 * Describes checkpoints and turn-start metadata to the json library, and carries the metadata
 * through git commit messages. turn_start_commit_message puts the record on a prefixed line below
 * the subject, and read_turn_start_metadata looks for that line again, so the two rely on the same
 * prefix.
 */
#include "protocol/checkpoint.hpp"

#include "json/define.hpp"

namespace orvo::protocol {

constexpr auto json_enum(json::Of<CheckpointStatus>) {
  using E = CheckpointStatus;
  return json::enumeration("CheckpointStatus",
                           json::enum_value(E::ready, "ready"),
                           json::enum_value(E::unavailable, "unavailable"),
                           json::enum_value(E::error, "error"));
}
ORVO_JSON_DEFINE(CheckpointStatus);

constexpr auto json_record(json::Of<CheckpointFile>) {
  return json::record("CheckpointFile",
                      json::field("path", &CheckpointFile::path),
                      json::field("additions", &CheckpointFile::additions),
                      json::field("deletions", &CheckpointFile::deletions));
}
ORVO_JSON_DEFINE(CheckpointFile);

constexpr auto json_record(json::Of<Checkpoint>) {
  // `files` and the two sums may be missing from a record and then read as empty and 0; the sums
  // are not worked out from the files here.
  return json::record("Checkpoint",
                      json::field("turn_count", &Checkpoint::turn_count).with<json::Usize>(),
                      json::field("git_ref", &Checkpoint::git_ref),
                      json::field("status", &Checkpoint::status),
                      json::field("files", &Checkpoint::files).defaulted(),
                      json::field("additions", &Checkpoint::additions).defaulted(),
                      json::field("deletions", &Checkpoint::deletions).defaulted(),
                      json::field("created_at", &Checkpoint::created_at));
}
ORVO_JSON_DEFINE(Checkpoint);

constexpr auto json_record(json::Of<TurnStartMetadata>) {
  return json::record("TurnStartMetadata",
                      json::field("head", &TurnStartMetadata::head),
                      json::field("branch", &TurnStartMetadata::branch),
                      json::field("refs", &TurnStartMetadata::refs));
}
ORVO_JSON_DEFINE(TurnStartMetadata);

namespace {

constexpr std::string_view trailer_prefix = "Orvo-Turn-Start: ";

}  // namespace

Result<std::string> turn_start_commit_message(const TurnStartMetadata& metadata) {
  auto text = json::to_string(metadata);
  if (!text) return std::unexpected(std::move(text.error()));
  // The JSON has to stay on one line, since the reader takes it no further than the next line
  // feed.
  return "Orvo turn start snapshot\n\n" + std::string(trailer_prefix) + *text;
}

Result<TurnStartMetadata> read_turn_start_metadata(std::string_view message) {
  while (!message.empty()) {
    auto end = message.find('\n');
    // With "a\r\nb", `end` is 2, the line "a\r" loses its CR and `message` goes on as "b"; that
    // has no line feed and is taken whole as the last line.
    auto line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(trailer_prefix)) continue;
    // The first prefixed line decides: if its JSON is bad the error is returned, and later lines
    // are not tried.
    auto metadata = json::read<TurnStartMetadata>(line.substr(trailer_prefix.size()));
    if (!metadata) return std::unexpected(std::move(metadata.error()).context("invalid turn starting checkpoint metadata"));
    return std::move(*metadata);
  }
  return fail("turn starting checkpoint metadata is unavailable");
}

}  // namespace orvo::protocol
