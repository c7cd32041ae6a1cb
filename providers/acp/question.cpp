/*
 * Carries an agent's question to the user and the user's answer back in the JSON form the asking
 * agent expects. A request is read into a list of questions, and its raw data, reply handle and
 * style wait in client.pending_questions under the text of the request id while the list goes out
 * as an event. An answer, a cancel or a failed event send later finds the entry there, replies and
 * removes it, under questions_mutex. The answer builders walk the stored data again instead of the
 * user's answers, so the agent gets its own keys back.
 */
#include "providers/acp/question.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "providers/acp/turn.hpp"
#include "providers/common/grok_methods.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/tool_results.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;
using protocol::UserInputAnswer;
using protocol::UserInputOption;
using protocol::UserInputQuestion;

namespace {

bool is_grok_question_method(std::string_view method) {
  return method == grok::kAskUserQuestionMethod || method == grok::kAskUserQuestionExtMethod;
}

// A string of nothing but white space counts as absent. The result is a trimmed copy, so it does
// not depend on how long `value` lives.
std::optional<std::string> non_blank(const json::Value* value) {
  const auto* text = as_string(value);
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Null when `questions` is missing or no array: the readers then return an empty list and the
// builders an empty answer map. The pointer is into `data`.
const json::Array* questions_of(const json::Value& data) {
  const auto* list = member(&data, "questions");
  return list && list->is_array() ? &list->as_array() : nullptr;
}

// A question left without usable options still reaches the user with one choice to pick.
void give_default_option(UserInputQuestion& question) {
  if (question.options.empty()) question.options.push_back(UserInputOption{"OK", "Continue"});
}

// Sets `key` in an object, replacing an earlier value where it stands.
void put(json::Value& object, const std::string& key, json::Value value) {
  if (auto* existing = object.find(key))
    *existing = std::move(value);
  else
    object.insert(key, std::move(value));
}

// The first match in the order given wins. The pointer is into `answers`; null means the user gave
// none for this question.
const UserInputAnswer* answer_for(std::span<const UserInputAnswer> answers, std::string_view id,
                                  std::string_view alternative) {
  for (const auto& answer : answers)
    if (answer.question_id == id || answer.question_id == alternative) return &answer;
  return nullptr;
}

}  // namespace

std::optional<AcpQuestionStyle> question_style(std::string_view method) {
  if (method == "cursor/ask_question") return AcpQuestionStyle::cursor;
  if (is_grok_question_method(method)) return AcpQuestionStyle::grok;
  return std::nullopt;
}

// An envelope is known by a `method` member that names one of the two question methods: {"method":
// M, "params": P} gives P. Without an inner `params`, or with another method, the value comes back
// as it came.
json::Value grok_question_data(const json::Value& params) {
  const auto* method = string_at(&params, "method");
  if (!method || !is_grok_question_method(*method)) return params;
  const auto* inner = params.find("params");
  return inner ? *inner : params;
}

// Elements without a usable prompt are skipped, so the result can be shorter than the agent's
// list, or empty, in which case the caller replies with a cancelled answer.
std::vector<UserInputQuestion> read_cursor_questions(const json::Value& data) {
  std::vector<UserInputQuestion> out;
  const auto* list = questions_of(data);
  if (!list) return out;
  for (const auto& element : *list) {
    auto prompt = non_blank(member(&element, "prompt"));
    if (!prompt) continue;
    UserInputQuestion question;
    const auto* id = non_empty_string_at(&element, "id");
    question.id = id ? *id : *prompt;
    question.header = "Question";
    question.question = std::move(*prompt);
    if (const auto* options = member(&element, "options"); options && options->is_array()) {
      // The label fills both fields of the option. Options without a non-blank label are dropped,
      // and if none is left the default option steps in.
      for (const auto& option : options->as_array())
        if (auto label = non_blank(member(&option, "label"))) question.options.push_back({*label, *label});
    }
    question.multi_select = is_true(member(&element, "allowMultiple"));
    give_default_option(question);
    out.push_back(std::move(question));
  }
  return out;
}

std::vector<UserInputQuestion> read_grok_questions(const json::Value& data) {
  std::vector<UserInputQuestion> out;
  const auto* list = questions_of(data);
  if (!list) return out;
  std::size_t position = 0;
  for (const auto& element : *list) {
    // Counted before the blank check, so the header keeps the question's place in the agent's
    // list: with the second of three blank, the user sees "Question 1" and "Question 3".
    ++position;
    auto text = non_blank(member(&element, "question"));
    if (!text) continue;
    UserInputQuestion question;
    const auto* id = non_empty_string_at(&element, "id");
    // The text stands in for a missing id. It is copied here, before the move below empties it.
    question.id = id ? *id : *text;
    question.header = "Question " + std::to_string(position);
    question.question = std::move(*text);
    if (const auto* options = member(&element, "options"); options && options->is_array())
      question.options = read_question_options(options->as_array());
    question.multi_select = is_true(member(&element, "multiSelect"));
    give_default_option(question);
    out.push_back(std::move(question));
  }
  return out;
}

// Every listed question with a string id gets an entry, an empty one when the user gave no answer
// for it.
json::Value build_cursor_question_answer(const json::Value& data, std::span<const UserInputAnswer> answers) {
  json::Value map{json::Object{}};
  if (const auto* list = questions_of(data)) {
    for (const auto& element : *list) {
      const auto* id = string_at(&element, "id");
      if (!id) continue;
      const auto* answer = answer_for(answers, *id, *id);
      json::Value value;
      // Answers "a" and "b" give ["a", "b"] where several are allowed and just "a" where not.
      // Unanswered, the value is [] or "", so its type still follows the question.
      if (is_true(member(&element, "allowMultiple"))) {
        value = json::Value(json::Array{});
        if (answer)
          for (const auto& text : answer->answers) value.push_back(text);
      } else {
        value = answer && !answer->answers.empty() ? answer->answers.front() : std::string();
      }
      put(map, *id, std::move(value));
    }
  }
  json::Value result{json::Object{}};
  result.insert("answers", std::move(map));
  return result;
}

// The reply is keyed by the question's text; the id only helps to find the user's answer.
json::Value build_grok_question_answer(const json::Value& data, std::span<const UserInputAnswer> answers) {
  json::Value answer_map{json::Object{}};
  json::Value annotations{json::Object{}};
  if (const auto* list = questions_of(data)) {
    for (const auto& element : *list) {
      const auto* text = string_at(&element, "question");
      if (!text) continue;
      const auto* id = string_at(&element, "id");
      const auto* answer = answer_for(answers, id ? *id : *text, *text);
      const auto* options = member(&element, "options");
      // A named empty array lets option_list refer to an array in either case, with no copy of the
      // agent's options.
      const json::Array no_options;
      const auto& option_list = options && options->is_array() ? options->as_array() : no_options;
      std::vector<std::string_view> labels;
      for (const auto& option : option_list)
        if (const auto* label = string_at(&option, "label")) labels.push_back(*label);

      std::vector<std::string> selected;
      std::string notes;
      if (answer) {
        for (const auto& given : answer->answers) {
          // An exact match with an offered label is a choice; anything else is the user's own
          // words. With labels Red and Blue, the answers "Red" and "maybe green" give selected =
          // [Red] and notes = "maybe green".
          if (std::find(labels.begin(), labels.end(), given) != labels.end()) {
            selected.push_back(given);
          } else {
            if (!notes.empty()) notes += '\n';
            notes += given;
          }
        }
      }
      json::Value value{json::Array{}};
      // "Other" appears only when there are notes and no choice. With neither, the array stays
      // empty.
      if (!selected.empty()) {
        for (const auto& label : selected) value.push_back(label);
      } else if (!notes.empty()) {
        value.push_back("Other");
      }
      put(answer_map, *text, std::move(value));

      std::optional<std::string> preview;
      // A preview goes only with a single-choice question. It is the first non-blank one among the
      // options bearing a selected label, so an option without a preview does not stop the search.
      if (!is_true(member(&element, "multiSelect"))) {
        for (const auto& label : selected) {
          for (const auto& option : option_list) {
            const auto* option_label = string_at(&option, "label");
            if (!option_label || *option_label != label) continue;
            if (auto found = non_blank(member(&option, "preview"))) {
              preview = std::move(found);
              break;
            }
          }
          if (preview) break;
        }
      }
      json::Value annotation{json::Object{}};
      if (preview) annotation.insert("preview", std::move(*preview));
      if (!notes.empty()) annotation.insert("notes", std::move(notes));
      if (!annotation.as_object().empty()) put(annotations, *text, std::move(annotation));
    }
  }
  json::Value result{json::Object{}};
  result.insert("outcome", "accepted");
  result.insert("answers", std::move(answer_map));
  if (!annotations.as_object().empty()) result.insert("annotations", std::move(annotations));
  return result;
}

// The grok form names an outcome; the cursor form has none, and an empty answer map stands for the
// cancel.
json::Value build_cancelled_question_answer(AcpQuestionStyle style) {
  json::Value result{json::Object{}};
  if (style == AcpQuestionStyle::grok)
    result.insert("outcome", "cancelled");
  else
    result.insert("answers", json::Value(json::Object{}));
  return result;
}

// When this returns false, `reply` has not been touched and the caller can still use it.
bool handle_acp_extension_request(AcpClient& client, RpcRequest& request, ReplyHandle& reply) {
  const auto style = question_style(request.method);
  if (!style) return false;
  const auto request_id = request.id.text();
  json::Value data = *style == AcpQuestionStyle::grok ? grok_question_data(request.params) : request.params;
  auto questions = *style == AcpQuestionStyle::grok ? read_grok_questions(data) : read_cursor_questions(data);
  if (questions.empty()) {
    // Nothing to show: the agent is not left waiting.
    (void)reply.reply(build_cancelled_question_answer(*style));
    return true;
  }
  {
    // Stored before the event goes out, so that an answer coming right after it finds the entry.
    // The questions have been read by now, so `data` can be moved.
    std::lock_guard lock(*client.questions_mutex);
    client.pending_questions->insert_or_assign(request_id, PendingAcpQuestion{std::move(reply), std::move(data), *style});
  }
  if (client.events.send(rt::UserInputRequested{request_id, std::move(questions)})) return true;
  std::lock_guard lock(*client.questions_mutex);
  // The event did not go out, so no user will answer. The lock was free during the send and the
  // entry may have been taken meanwhile, hence the second lookup.
  if (auto found = client.pending_questions->find(request_id); found != client.pending_questions->end()) {
    (void)found->second.reply.reply(build_cancelled_question_answer(found->second.style));
    client.pending_questions->erase(found);
  }
  return true;
}

// Replying and erasing under one lock means a second answer to the same id finds nothing and is
// dropped.
void answer_acp_question(AcpClient& client, const std::string& request_id, std::span<const UserInputAnswer> answers) {
  std::lock_guard lock(*client.questions_mutex);
  auto found = client.pending_questions->find(request_id);
  if (found == client.pending_questions->end()) return;
  auto& pending = found->second;
  (void)pending.reply.reply(pending.style == AcpQuestionStyle::grok
                                ? build_grok_question_answer(pending.question_data, answers)
                                : build_cursor_question_answer(pending.question_data, answers));
  client.pending_questions->erase(found);
}

void cancel_pending_questions(AcpClient& client) {
  std::lock_guard lock(*client.questions_mutex);
  for (auto& [id, pending] : *client.pending_questions)
    (void)pending.reply.reply(build_cancelled_question_answer(pending.style));
  client.pending_questions->clear();
}

void handle_acp_extension_notification(AcpClient& client, const AcpServices& services,
                                       const RpcNotification& notification) {
  if (notification.method != grok::kPromptCompleteMethod) return;
  // The title thread needs a session id from complete_grok_prompt and a service that is set;
  // without either, nothing more happens.
  auto session_id = complete_grok_prompt(notification.params, *client.in_flight, client.events);
  if (session_id && services.start_grok_title_thread)
    services.start_grok_title_thread(client.grok_home, std::move(*session_id), client.grok_title, client.events);
}

}  // namespace orvo::providers::acp
