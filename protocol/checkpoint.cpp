#include "protocol/checkpoint.hpp"

namespace orvo::protocol {

namespace {

constexpr std::string_view trailer_prefix = "Orvo-Turn-Start: ";

}  // namespace

Result<std::string> turn_start_commit_message(const TurnStartMetadata& metadata) {
  auto text = json::to_string(metadata);
  if (!text) return std::unexpected(std::move(text.error()));
  return "Orvo turn start snapshot\n\n" + std::string(trailer_prefix) + *text;
}

Result<TurnStartMetadata> read_turn_start_metadata(std::string_view message) {
  while (!message.empty()) {
    auto end = message.find('\n');
    auto line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(trailer_prefix)) continue;
    auto metadata = json::read<TurnStartMetadata>(line.substr(trailer_prefix.size()));
    if (!metadata) return std::unexpected(std::move(metadata.error()).context("invalid turn starting checkpoint metadata"));
    return std::move(*metadata);
  }
  return fail("turn starting checkpoint metadata is unavailable");
}

}  // namespace orvo::protocol
