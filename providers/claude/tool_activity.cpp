/*
 * Turns Claude's question requests and tool-use blocks into runtime events. A tool call is
 * announced when it starts and remembered in the reader state under its id; its result is matched
 * by that id, which takes the remembered title and kind back out for a second activity. Questions
 * take another path: the request's input is kept in the shared state under a lock, and the parsed
 * questions are sent out under the request id.
 */
#include <utility>

#include "base/unicode.hpp"
#include "providers/claude/activity.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"
#include "messages/protocol_catalog.hpp"
#include "protocol/activity_builder.hpp"

namespace orvo::providers::claude {

namespace rt = protocol::runtime_event;

// ------------------------------------------------------------ questions

std::optional<protocol::UserInputQuestion> read_claude_question(const json::Value& element,
                                                                std::size_t accepted_before) {
  const auto* text = string_at(&element, "question");
  if (!text) return std::nullopt;
  // Text that is blank once trimmed counts as no question, and the caller skips that element.
  const auto question = std::string(trim_white_space(*text));
  if (question.empty()) return std::nullopt;
  protocol::UserInputQuestion result;
  if (const auto* options = member(&element, "options"); options && options->is_array())
    result.options = read_question_options(options->as_array());
  // Tested trimmed but kept as written. The fallback number counts accepted questions, not list
  // positions: for valid, blank, valid without headers, the last one is "Question 2".
  if (const auto* header = string_at(&element, "header"); header && !trim_white_space(*header).empty())
    result.header = *header;
  else
    result.header = "Question " + std::to_string(accepted_before + 1);
  result.multi_select = is_true(member(&element, "multiSelect"));
  // The trimmed text itself serves as the id, not a position in the list.
  result.id = question;
  result.question = question;
  return result;
}

// True means the request was for this tool and ends here, even when it has no request id and
// nothing can be sent; false leaves it to the caller.
bool request_claude_user_answers(const json::Value& line, const ClaudeReaderContext& context) {
  const auto* request = member(&line, "request");
  if (const auto* tool = string_at(request, "tool_name"); !tool || *tool != "AskUserQuestion") return false;
  const auto* request_id = string_at(&line, "request_id");
  if (!request_id) return true;
  const auto* input = member(request, "input");
  // Copied because it is moved into the shared table further down, beyond the life of this line.
  json::Value stored = input ? *input : json::Value{};
  std::vector<protocol::UserInputQuestion> questions;
  if (const auto* list = member(&stored, "questions"); list && list->is_array()) {
    for (const auto& element : list->as_array())
      if (auto question = read_claude_question(element, questions.size())) questions.push_back(std::move(*question));
  }
  if (questions.empty()) {
    // Nothing to show: left unanswered, Claude Code would wait until the
    // turn is cancelled, so the call is refused instead.
    send_claude_command(context, claude_command::Respond{*request_id, "deny"});
    return true;
  }
  {
    // Stored before the event goes out, so that an answer finds the input in place. The lock
    // covers the insert alone, not the send; a repeated request id replaces the earlier input.
    std::lock_guard lock(context.shared->questions_mutex);
    context.shared->pending_questions.insert_or_assign(*request_id, std::move(stored));
  }
  send_claude_event(context, rt::UserInputRequested{*request_id, std::move(questions)});
  return true;
}

// ------------------------------------------------------------ tool activity

std::string claude_agent_tool_title(std::optional<std::string> found, const std::string& name,
                                    const json::Value& block) {
  // A title found in the input wins, then an agent's or task's description, then the tool name.
  // Without a found title, "Task" described as " Fix tests " becomes "Fix tests"; with a blank
  // description it stays "Task".
  if (found) return std::move(*found);
  if (equals_ignore_ascii_case(name, "agent") || equals_ignore_ascii_case(name, "task")) {
    if (const auto* description = string_at(&block, "/input/description")) {
      const auto trimmed = trim_white_space(*description);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return name;
}

void record_claude_tool_call(const json::Value& block, const ClaudeReaderContext& context, ClaudeReaderState& state) {
  std::optional<std::string> id;
  if (const auto* text = string_at(&block, "id")) id = *text;
  const auto* name_text = string_at(&block, "name");
  const std::string name = name_text ? *name_text : messages::translate_text("activity.tool");
  const auto kind = protocol::classify_tool_name(name);
  const auto* input = member(&block, "input");
  auto title = claude_agent_tool_title(find_tool_call_title(input), name, block);
  // Without an id no result could be matched to the call, so it is shown but not remembered.
  if (id) {
    PendingToolCall call{title, name, kind, std::nullopt};
    if (const auto* command = string_at(&block, "/input/command")) {
      const auto trimmed = trim_white_space(*command);
      if (!trimmed.empty()) call.command = std::string(trimmed);
    }
    state.pending_tool_calls.insert_or_assign(*id, std::move(call));
  }
  // There is no result content yet and both flags are false; finish_claude_tool_call sends the
  // same id again with the content and a final true.
  send_claude_event(context, 
      rt::RichActivity{tool_result_to_activity(id, kind, std::move(title), input, nullptr, nullptr, false, false)});
}

// The entry is erased as it is handed over, so a second result for the same id finds nothing.
std::optional<PendingToolCall> take_pending_tool_call(ClaudeReaderState& state, std::string_view id) {
  auto found = state.pending_tool_calls.find(id);
  if (found == state.pending_tool_calls.end()) return std::nullopt;
  auto call = std::move(found->second);
  state.pending_tool_calls.erase(found);
  return call;
}

void finish_claude_tool_call(const json::Value& block, const json::Value& line, const ClaudeReaderContext& context,
                             ClaudeReaderState& state) {
  std::optional<std::string> id;
  std::optional<PendingToolCall> call;
  if (const auto* text = string_at(&block, "tool_use_id")) {
    id = *text;
    call = take_pending_tool_call(state, *text);
  }
  // A result whose call is not remembered is still shown, under this generic title and the plain
  // tool kind.
  std::string title = call ? std::move(call->title) : std::string("Tool");
  const auto kind = call ? call->kind : protocol::ActivityKind::tool;
  const bool failed = is_true(member(&block, "is_error"));
  const auto* content = member(&block, "content");
  auto item = tool_result_to_activity(id, kind, std::move(title), nullptr, content, content, failed, true);
  if (kind == protocol::ActivityKind::file_change) {
    // This value sits on the line beside the block, not inside it; when it is missing or null the
    // item stays as built.
    if (const auto* extra = member(&line, "tool_use_result"); extra && !extra->is_null())
      item = protocol::with_activity_arguments(std::move(item), extra);
  }
  send_claude_event(context, rt::RichActivity{std::move(item)});
}

}  // namespace orvo::providers::claude
