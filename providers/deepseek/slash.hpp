#pragma once

// The harness's slash commands of a session: listed for the front end and
// for the options, run for the user's "/" prompts and for permission and
// Plan mode changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers::deepseek {

struct HarnessCommand {
  std::string name;
  std::string description;  // empty when the harness gives none
  friend bool operator==(const HarnessCommand&, const HarnessCommand&) = default;
};

struct DeepSeekCommandResult {
  std::optional<std::string> text;
  bool success = false;
  friend bool operator==(const DeepSeekCommandResult&, const DeepSeekCommandResult&) = default;
};

// A "commands/list" answer: anything but an array lists nothing.
std::vector<HarnessCommand> read_deepseek_command_list(const json::Value& answer);
// A "commands/execute" answer for `line`.
Result<DeepSeekCommandResult> read_deepseek_command_result(const json::Value& answer, std::string_view line);

Result<std::vector<HarnessCommand>> list_deepseek_commands(std::uint16_t port, std::string_view session_id);
Result<DeepSeekCommandResult> execute_deepseek_command(std::uint16_t port, std::string_view session_id,
                                                       std::string_view line);

}  // namespace orvo::providers::deepseek
