#pragma once

// A harness session's whole event history, read page by page and put in
// seq order, with what the driver derives from it (turn ends, the newest
// seq, a running turn), and the session's projection values (context
// pressure, title) as events for the front end.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::providers::deepseek {

struct DeepSeekSessionHistory {
  std::vector<json::Value> events;  // entries, ordered and de-duplicated by "/event/seq"
  std::vector<std::uint64_t> turn_end_seqs;
  std::optional<json::Value> projections;
  std::int64_t last_seq = -1;
  bool turn_running = false;
};

// The pages as read, in reading order, turned into the history.
DeepSeekSessionHistory build_deepseek_history(std::vector<json::Value> entries,
                                              std::optional<json::Value> projections);

Result<DeepSeekSessionHistory> read_deepseek_history(std::uint16_t port, std::string_view session_id);

json::Value build_deepseek_session_params(const std::filesystem::path& cwd, std::string_view session_id,
                                          const std::optional<std::string>& agent_preset);

void apply_deepseek_projections(const json::Value& values, const protocol::RuntimeEventSender& events);
void apply_deepseek_projection(std::string_view key, const json::Value& value,
                               const protocol::RuntimeEventSender& events);

}  // namespace orvo::providers::deepseek
