/*
 * Turns the harness's approval and question requests into prompts for the user and keeps each one
 * in state.pending_requests under its rpc id, where the command that carries the answer looks it
 * up. A request reported as resolved is dropped from that map, so a late answer finds nothing.
 * Questions are read by two cursor functions, one calling the other, which skip unusable elements.
 * While a question is built, its id and option labels are set aside as well, because the answer is
 * later sorted by them.
 */
#include "providers/deepseek/approvals.hpp"

#include <string_view>
#include <utility>

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/respond.hpp"

namespace orvo::providers::deepseek {

namespace {

// The member trimmed, when it is text that is not blank.
std::optional<std::string> trimmed_question_text(const json::Value& value, std::string_view key) {
  const auto* text = string_at(&value, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim_white_space(*text));
}

}  // namespace

void handle_deepseek_approval_requested(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                        const json::Value& body, const json::Value* rpc_id_value) {
  // The rpc id lies beside the payload, so it comes as its own argument. Without it or the
  // approval id no answer could be addressed, and the request is dropped without an event.
  const auto* rpc_id = as_string(rpc_id_value);
  const auto* approval_id = string_at(&body, "approvalId");
  if (!rpc_id || !approval_id) return;
  // Read now, so that a mode changed since the previous request counts.
  const auto mode = link.runtime_mode->load();
  // In these two modes nothing is stored and no prompt is shown. The return below is taken whether
  // or not the send worked, so a failure shows as an error and not as a prompt.
  if (mode == protocol::RuntimeMode::auto_ || mode == protocol::RuntimeMode::full_access) {
    json::Value answer{json::Object{}};
    answer.insert("sessionId", link.session_id);
    answer.insert("approvalId", *approval_id);
    answer.insert("outcome", "allowed-once");
    if (auto sent = send_deepseek_interaction_response(link.server->port(), *rpc_id, std::move(answer)); !sent)
      (void)link.events.send(protocol::runtime_event::Error{
          "DeepSeek Harness rejected an automatic approval: " + sent.error().message()});
    return;
  }
  // A request repeated under the same rpc id replaces its entry. The same approval under another
  // rpc id gets an entry of its own, as each id needs its own response.
  state.pending_requests.insert_or_assign(*rpc_id, PendingDeepSeekApproval{*rpc_id, *approval_id});
  const auto* tool = string_at(&body, "toolName");
  const auto* reason = string_at(&body, "reason");
  protocol::PermissionPrompt prompt;
  prompt.request_id = *rpc_id;
  prompt.title = "Allow " + (tool ? *tool : std::string("tool")) + "?";
  prompt.detail = reason ? *reason : "DeepSeek Harness is asking for permission to continue";
  // The id "allow" is compared literally when the answer comes back, and any other id is sent as a
  // refusal. Changing it here alone would turn each permission into a rejection.
  prompt.options = {{"allow", messages::translate_text("permission.allow_once"), true},
                    {"reject", messages::translate_text("common.deny"), false}};
  (void)link.events.send(protocol::runtime_event::Permission{std::move(prompt)});
}

void handle_deepseek_approval_resolved(DeepSeekSessionLink&, DeepSeekDriverState& state, const json::Value& body) {
  const auto* approval_id = string_at(&body, "approvalId");
  if (!approval_id) return;
  // One approval may stand under several request ids.
  std::erase_if(state.pending_requests, [&](const auto& entry) {
    // Null for a pending question, which therefore stays in the map whichever approval was
    // resolved.
    const auto* approval = std::get_if<PendingDeepSeekApproval>(&entry.second);
    return approval && approval->approval_id == *approval_id;
  });
}

void handle_deepseek_question_requested(DeepSeekSessionLink& link, DeepSeekDriverState& state,
                                        const json::Value& body, const json::Value* rpc_id_value) {
  const auto* rpc_id = as_string(rpc_id_value);
  const auto* questions = member(&body, "questions");
  if (!rpc_id || !questions || !questions->is_array()) return;
  // Both are filled by the loop below: the request goes to the user, while pending stays here with
  // one answer slot for each question shown, in the same order.
  PendingDeepSeekQuestion pending{*rpc_id, {}};
  protocol::runtime_event::UserInputRequested request{*rpc_id, {}};
  std::size_t position = 0;
  while (auto question = next_deepseek_question(questions->as_array(), position, pending.answers))
    request.questions.push_back(std::move(*question));
  // Reached for an empty array and also when no element has usable question text. Nothing has been
  // stored yet, so no entry is left behind.
  if (request.questions.empty()) {
    // Nothing to show: the harness is told, and nothing waits for an answer.
    (void)send_deepseek_cancellation(link.server->port(), *rpc_id, "the question request contained no questions");
    return;
  }
  state.pending_requests.insert_or_assign(*rpc_id, std::move(pending));
  (void)link.events.send(std::move(request));
}

void handle_deepseek_question_resolved(DeepSeekSessionLink&, DeepSeekDriverState& state, const json::Value& body) {
  // The key is the rpc id itself here, so no search is needed as for approvals. Erasing an id that
  // was already answered does nothing.
  if (const auto* rpc_id = string_at(&body, "questionRpcId")) state.pending_requests.erase(*rpc_id);
}

std::optional<protocol::UserInputOption> next_deepseek_question_option(const json::Array& options,
                                                                       std::size_t& position) {
  while (position < options.size()) {
    const auto& option = options[position++];
    auto label = trimmed_question_text(option, "label");
    if (!label) continue;
    // A "description" member decides alone, even when it is unusable.
    const bool has_description = option.is_object() && option.find("description");
    // For example, label " Yes " with a blank description and detail "now" gives the option "Yes"
    // without a description; "now" is used only when there is no description member.
    return protocol::UserInputOption{std::move(*label),
                                     trimmed_question_text(option, has_description ? "description" : "detail")};
  }
  return std::nullopt;
}

std::optional<protocol::UserInputQuestion> next_deepseek_question(const json::Array& questions, std::size_t& position,
                                                                  std::vector<PendingDeepSeekQuestionAnswer>& answers) {
  while (position < questions.size()) {
    // Positions count every element, the skipped ones too.
    const std::size_t index = position++;
    const auto& element = questions[index];
    auto text = trimmed_question_text(element, "question");
    if (!text) continue;

    protocol::UserInputQuestion question;
    const auto* id = non_empty_string_at(&element, "id");
    // The index counts from zero here and from one in the header below. If the first element is
    // skipped, the second gets the id "question-1" and the header "Question 2".
    question.id = id ? *id : "question-" + std::to_string(index);
    if (const auto* options = member(&element, "options"); options && options->is_array()) {
      std::size_t option_position = 0;
      while (auto option = next_deepseek_question_option(options->as_array(), option_position))
        question.options.push_back(std::move(*option));
    }
    // Takes the final id and the trimmed labels, exactly as the user sees them, since answers are
    // matched against these strings. No path after this skips the element, so slots and returned
    // questions stay paired.
    PendingDeepSeekQuestionAnswer slot{question.id, {}};
    for (const auto& option : question.options) slot.option_labels.insert(option.label);
    answers.push_back(std::move(slot));

    question.question = std::move(*text);
    // The detail has no field of its own in the prompt: "Pick one" with detail "For today" becomes
    // one text with an empty line between the two.
    if (auto detail = trimmed_question_text(element, "detail")) question.question += "\n\n" + *detail;
    const auto* header = string_at(&element, "header");
    question.header = header && !is_blank(*header) ? *header : "Question " + std::to_string(index + 1);
    question.multi_select = is_true(member(&element, "multiSelect"));
    return question;
  }
  return std::nullopt;
}

}  // namespace orvo::providers::deepseek
