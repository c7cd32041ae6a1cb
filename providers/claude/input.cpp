/*
 * Builds the JSON messages for Claude Code's input: user messages, control requests such as
 * interrupt or set_model, and responses to requests that came from it. The functions only turn
 * arguments into values; they write nothing and keep no state, so the caller supplies the request
 * ids and their counter. A response must carry the id of the request it answers.
 */
#include "providers/claude/input.hpp"

#include "base/unicode.hpp"

namespace orvo::providers::claude {

namespace {

// The elements of an initializer list are const, so each value is copied into the result even
// where the caller moved it in.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out{json::Object{}};
  for (const auto& [key, value] : members) out.insert(key, value);
  return out;
}

json::Value control_request(std::string_view request_id, json::Value request) {
  return object({{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}});
}

// The request id sits inside "response" here, not at the top level as in a control request. The
// subtype is "success" for a refusal too; the decision itself is in the inner "response".
json::Value control_response(std::string_view request_id, json::Value decision) {
  return object({{"type", "control_response"},
                 {"response", object({{"subtype", "success"}, {"request_id", request_id}, {"response", std::move(decision)}})}});
}

// The question an answer belongs to, found by its trimmed text: the answer
// carries the id the reader gave it, which is that trimmed text.
const json::Value* find_question(const json::Value* questions, std::string_view id) {
  // Only the question's text is trimmed, so id must already be trimmed to match. With equal texts
  // the first wins. The result points into questions and lives no longer than it.
  if (!questions || !questions->is_array()) return nullptr;
  for (const auto& question : questions->as_array()) {
    const auto* text = question.find("question");
    if (text && text->is_string() && trim_white_space(text->as_string()) == id) return &question;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> claude_model_argument(const std::optional<std::string>& model,
                                                 const std::optional<std::string>& context_window) {
  if (!model) return std::nullopt;
  // With a "1m" window, "sonnet" becomes "sonnet[1m]", and a name that already ends that way is
  // not given the suffix twice.
  if (context_window == "1m" && !model->ends_with("[1m]")) return *model + "[1m]";
  return model;
}

json::Value build_claude_user_message(std::string_view text) {
  json::Value content{json::Array{}};
  content.push_back(object({{"type", "text"}, {"text", text}}));
  return object({{"type", "user"},
                 {"message", object({{"role", "user"}, {"content", std::move(content)}})},
                 {"parent_tool_use_id", nullptr}});
}

std::string claude_request_id(std::uint64_t counter) { return "orvo-" + std::to_string(counter); }

json::Value build_claude_interrupt(std::string_view request_id) {
  return control_request(request_id, object({{"subtype", "interrupt"}}));
}

json::Value build_claude_set_model(std::string_view request_id, std::string_view model) {
  return control_request(request_id, object({{"subtype", "set_model"}, {"model", model}}));
}

json::Value build_claude_stop_task(std::string_view request_id, std::string_view task_id) {
  return control_request(request_id, object({{"subtype", "stop_task"}, {"task_id", task_id}}));
}

json::Value build_claude_permission_response(std::string_view request_id, std::string_view option_id) {
  // Only the exact id "allow" permits the call; any other text, an empty one included, is sent as
  // a denial.
  if (option_id == "allow") return control_response(request_id, object({{"behavior", "allow"}}));
  return control_response(request_id,
                          object({{"behavior", "deny"}, {"message", "The user denied this tool call."}}));
}

json::Value build_claude_answers_response(std::string_view request_id,
                                          const std::vector<protocol::UserInputAnswer>& answers,
                                          const json::Value& tool_input) {
  // Input that is not an object counts as having no questions; the answers are still sent, each
  // treated as single choice.
  const json::Value* questions = tool_input.is_object() ? tool_input.find("questions") : nullptr;
  json::Value answer_members{json::Object{}};
  for (const auto& answer : answers) {
    const auto* question = find_question(questions, answer.question_id);
    const auto* multi = question ? question->find("multiSelect") : nullptr;
    json::Value value;
    // Given the answers {"a", "b"}, a multi-select question gets both as an array and any other
    // gets just "a". With no answers the results are an empty array and an empty string.
    if (multi && multi->is_bool() && multi->as_bool()) {
      value = json::Value{json::Array{}};
      for (const auto& text : answer.answers) value.push_back(text);
    } else {
      value = answer.answers.empty() ? json::Value("") : json::Value(answer.answers.front());
    }
    // When a question id occurs twice, the later answer replaces the earlier one.
    if (auto* existing = answer_members.find(answer.question_id)) *existing = std::move(value);
    else answer_members.insert(answer.question_id, std::move(value));
  }
  // The updated input is built afresh from the original questions and the answers, so other
  // members of tool_input are not carried over.
  json::Value updated = object({{"questions", questions ? *questions : json::Value{json::Array{}}},
                                {"answers", std::move(answer_members)}});
  return control_response(request_id, object({{"behavior", "allow"}, {"updatedInput", std::move(updated)}}));
}

}  // namespace orvo::providers::claude
