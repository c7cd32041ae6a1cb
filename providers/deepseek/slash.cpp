/*
 * Runs a session's slash commands through two harness calls on a local port and turns the JSON
 * answers into plain values. A call that fails, or whose answer makes no sense, comes back as an
 * error. A command that ran and failed is a value with `success` false, so callers have to check
 * both.
 */
#include "providers/deepseek/slash.hpp"

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/rpc.hpp"

namespace orvo::providers::deepseek {

namespace {

json::Value command_execute_params(std::string_view session_id, std::string_view line, bool with_images) {
  json::Value args{json::Object{}};
  args.insert("agentId", session_id);
  args.insert("line", line);
  if (with_images) args.insert("images", json::Array{});
  json::Value params{json::Object{}};
  params.insert("args", std::move(args));
  return params;
}

// Older harnesses describe their arguments without "images" and refuse any
// call that carries it.
bool refuses_images_member(const Error& error) {
  // Both fragments have to occur: a mismatch over some other field does not mention "images", and
  // leaving that member out would not cure it.
  const auto& text = error.message();
  return text.find("args fields do not match the descriptor") != std::string::npos &&
         text.find("images") != std::string::npos;
}

}  // namespace

std::vector<HarnessCommand> read_deepseek_command_list(const json::Value& answer) {
  std::vector<HarnessCommand> commands;
  if (!answer.is_array()) return commands;
  for (const auto& element : answer.as_array()) {
    const auto* name = string_at(&element, "name");
    // One entry without a name is passed over instead of failing the whole list.
    if (!name) continue;
    const auto* description = string_at(&element, "description");
    commands.push_back({*name, description ? *description : std::string()});
  }
  return commands;
}

Result<DeepSeekCommandResult> read_deepseek_command_result(const json::Value& answer, std::string_view line) {
  // Told apart before the member lookup, so that the message can quote the typed line.
  if (answer.is_null()) return fail("unknown or malformed command: " + std::string(line));
  const auto* result = member(&answer, "result");
  if (!result) return fail("DeepSeek Harness returned no command result");
  const auto* kind = string_at(result, "kind");
  if (!kind) return fail("DeepSeek Harness returned an invalid command result");
  std::optional<std::string> text;
  // Blank text counts as none: a failed command then gets the default message below, a successful
  // one stays without text.
  if (const auto* sent = string_at(result, "text"); sent && !is_blank(*sent)) text = *sent;
  if (*kind == "success") return DeepSeekCommandResult{std::move(text), true};
  if (*kind == "error")
    return DeepSeekCommandResult{text ? std::move(text) : std::optional<std::string>("DeepSeek Harness command failed"),
                                 false};
  return fail("DeepSeek Harness returned unknown command result " + *kind);
}

Result<std::vector<HarnessCommand>> list_deepseek_commands(std::uint16_t port, std::string_view session_id) {
  json::Value args{json::Object{}};
  args.insert("agentId", session_id);
  json::Value params{json::Object{}};
  params.insert("args", std::move(args));
  const auto answer = ORVO_TRY(call_deepseek_rpc(port, "commands/list", std::move(params)));
  return read_deepseek_command_list(answer);
}

Result<DeepSeekCommandResult> execute_deepseek_command(std::uint16_t port, std::string_view session_id,
                                                       std::string_view line) {
  auto answer = call_deepseek_rpc(port, "commands/execute", command_execute_params(session_id, line, true));
  // The second call follows only this one refusal. Any other failure is returned as it is, so a
  // command that may already have run is not sent twice.
  if (!answer && refuses_images_member(answer.error()))
    answer = call_deepseek_rpc(port, "commands/execute", command_execute_params(session_id, line, false));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_deepseek_command_result(*answer, line);
}

}  // namespace orvo::providers::deepseek
