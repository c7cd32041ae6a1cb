/*
 * Carries out one driver command by visiting it with a CommandRun, which borrows the session link
 * and the driver state. Prompts, steering, cancelling and option changes become calls to the
 * harness, and what the user should learn of them is sent as events on the link. Answers to
 * approvals and questions first take their entry out of the pending map that the request handlers
 * fill, so a second answer to the same request finds nothing. The visitor's result tells the
 * driver loop whether to go on.
 */
#include "providers/deepseek/commands.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "providers/deepseek/history.hpp"
#include "providers/deepseek/options.hpp"
#include "providers/deepseek/respond.hpp"
#include "providers/deepseek/rpc.hpp"
#include "providers/deepseek/slash.hpp"

namespace orvo::providers::deepseek {

namespace {

namespace rt = protocol::runtime_event;
namespace cmd = deepseek_command;

// The word after a leading "/", up to the first white space.
std::string_view slash_command_word(std::string_view text) {
  // An empty result means no command: it comes from text without a leading slash and from a slash
  // with white space or nothing after it.
  if (!text.starts_with('/')) return {};
  const auto rest = text.substr(1);
  std::size_t pos = 0;
  // Steps by whole characters, since white space outside ASCII takes several bytes. pos moves on
  // only once a character is accepted, so the separator stays out: "/clear now" gives "clear".
  // Bytes that do not decode end the word too.
  while (pos < rest.size()) {
    std::size_t next = pos;
    const auto c = decode_utf8(rest, next);
    if (!c || is_unicode_white_space(*c)) break;
    pos = next;
  }
  return rest.substr(0, pos);
}

// Has one overload for each command type, as std::visit requires. It holds only references and
// lives for a single visit, so whatever must last between commands belongs in the driver state.
class CommandRun {
 public:
  CommandRun(DeepSeekSessionLink& link, DeepSeekDriverState& state) : link_(link), state_(state) {}

  bool operator()(cmd::Prompt& c) {
    // TurnStarted marks the change from idle to active. A prompt that comes during a turn is sent
    // on without announcing a second start.
    if (!state_.turn_active) {
      state_.turn_active = true;
      send(rt::TurnStarted{});
    }
    const auto word = slash_command_word(c.text);
    // Only names in the harness's command list are run as commands. Other text with a leading
    // slash, such as the path "/usr/bin", goes on as an ordinary prompt unless that word is
    // listed.
    if (!word.empty() && state_.command_names.contains(std::string(word))) {
      // The whole text is passed, arguments included. The outcome comes back from this call, so
      // the turn is finished here for success and failure alike.
      auto result = execute_deepseek_command(port(), link_.session_id, c.text);
      state_.turn_active = false;
      if (!result) {
        send(rt::TurnFinished{false, "DeepSeek Harness rejected the command: " + result.error().message()});
      } else {
        auto summary = result->text ? std::move(*result->text) : std::string("DeepSeek Harness command completed");
        send(rt::TurnFinished{result->success, std::move(summary)});
      }
      return true;
    }
    // On success the turn stays active. On failure it has to be finished here, because the start
    // may already have been announced and the runtime would otherwise see a turn without an end.
    if (auto sent = send_deepseek_prompt(port(), link_.session_id, c.text, "queue"); !sent) {
      state_.turn_active = false;
      send(rt::Error{"DeepSeek Harness rejected the prompt: " + sent.error().message()});
      send(rt::TurnFinished{false, "DeepSeek Harness could not start the turn"});
    }
    return true;
  }

  bool operator()(cmd::Steer& c) {
    auto sent = send_deepseek_prompt(port(), link_.session_id, c.text, "steer");
    // The text is moved only after the send has used it, and both events return it, so the
    // receiver can tell which steering message was taken or refused.
    if (sent) send(rt::SteerAccepted{std::move(c.text)});
    else send(rt::SteerRejected{std::move(c.text), sent.error().message()});
    return true;
  }

  bool operator()(cmd::Cancel&) {
    json::Value params{json::Object{}};
    params.insert("sessionId", link_.session_id);
    // This only asks for the cancel: turn_active and the pending requests are left as they are,
    // whatever the call returns.
    if (auto sent = call_deepseek_rpc(port(), "session.cancel", std::move(params)); !sent)
      send(rt::Error{"DeepSeek Harness could not cancel the turn: " + sent.error().message()});
    return true;
  }

  bool operator()(cmd::Respond& c) {
    auto pending = take_pending(c.request_id);
    // An id that is no longer pending, for instance one the harness has resolved in the meantime,
    // is ignored without an error.
    if (!pending) return true;
    Result<void> sent;
    if (const auto* approval = std::get_if<PendingDeepSeekApproval>(&*pending)) {
      // Only the exact id "allow" grants permission; an unknown or empty id counts as a refusal.
      sent = answer_approval(*approval, c.option_id == "allow" ? "allowed-once" : "rejected");
    } else {
      // The entry has already left the map, so the harness is told now; no later command could
      // still answer this question.
      sent = send_deepseek_cancellation(port(), std::get<PendingDeepSeekQuestion>(*pending).rpc_id,
                                        "a structured question requires a structured answer");
    }
    if (!sent) send(rt::Error{"DeepSeek Harness rejected the interaction response: " + sent.error().message()});
    return true;
  }

  bool operator()(cmd::RespondUserInput& c) {
    auto pending = take_pending(c.request_id);
    if (!pending) return true;
    if (const auto* approval = std::get_if<PendingDeepSeekApproval>(&*pending)) {
      // Answers meant for a question cannot allow anything: the approval
      // is refused rather than left waiting until the session ends.
      if (auto sent = answer_approval(*approval, "rejected"); !sent)
        send(rt::Error{"DeepSeek Harness rejected the interaction response: " + sent.error().message()});
      return true;
    }
    const auto& question = std::get<PendingDeepSeekQuestion>(*pending);
    auto answer = build_deepseek_question_answer(link_.session_id, question, c.answers);
    if (auto sent = send_deepseek_interaction_response(port(), question.rpc_id, std::move(answer)); !sent)
      send(rt::Error{"DeepSeek Harness rejected the question response: " + sent.error().message()});
    return true;
  }

  bool operator()(cmd::ApplyOptions& c) {
    // Only the projections are wanted; without them the options still apply.
    std::optional<json::Value> projections;
    if (auto history = read_deepseek_history(port(), link_.session_id)) projections = std::move(history->projections);
    auto applied = apply_deepseek_session_options(port(), link_.session_id, c.options,
                                                  projections ? &*projections : nullptr, state_.command_names);
    if (!applied) {
      send(rt::Error{"DeepSeek Harness could not apply the session options: " + applied.error().message()});
      return true;
    }
    // Stored only after the options were applied, so a failed change leaves the old mode in force.
    // Approval requests load this value as they arrive, so the new mode counts from the next one.
    link_.runtime_mode->store(c.options.mode);
    return true;
  }

  bool operator()(cmd::Shutdown&) { return false; }

 private:
  std::uint16_t port() const { return link_.server->port(); }
  void send(protocol::RuntimeEvent event) { (void)link_.events.send(std::move(event)); }

  std::optional<PendingDeepSeekRequest> take_pending(const std::string& request_id) {
    auto found = state_.pending_requests.find(request_id);
    if (found == state_.pending_requests.end()) return std::nullopt;
    // Moved out before the erase, which destroys the map's element. From here the caller holds the
    // entry, and it is not put back if the send then fails.
    auto pending = std::move(found->second);
    state_.pending_requests.erase(found);
    return pending;
  }

  Result<void> answer_approval(const PendingDeepSeekApproval& approval, std::string_view outcome) {
    json::Value value{json::Object{}};
    value.insert("sessionId", link_.session_id);
    value.insert("approvalId", approval.approval_id);
    value.insert("outcome", outcome);
    return send_deepseek_interaction_response(port(), approval.rpc_id, std::move(value));
  }

  DeepSeekSessionLink& link_;
  DeepSeekDriverState& state_;
};

}  // namespace

Result<json::Value> send_deepseek_prompt(std::uint16_t port, std::string_view session_id, std::string_view text,
                                         std::string_view mode) {
  json::Value part{json::Object{}};
  part.insert("type", "text");
  part.insert("text", text);
  json::Value params{json::Object{}};
  params.insert("sessionId", session_id);
  params.insert("mode", mode);
  params.insert("content", json::Array{std::move(part)});
  return call_deepseek_rpc(port, "session.prompt", std::move(params));
}

json::Value build_deepseek_question_answer(std::string_view session_id, const PendingDeepSeekQuestion& question,
                                           const std::vector<protocol::UserInputAnswer>& answers) {
  json::Value per_question{json::Array{}};
  // Goes through the questions that were shown and not the answers given. Each question thus gets
  // an entry in its original order, with an empty "selected" if it was left unanswered, and
  // answers to unknown question ids are left out.
  for (const auto& shown : question.answers) {
    json::Value selected{json::Array{}};
    std::string custom;
    bool first_free = true;
    const auto given = std::find_if(answers.begin(), answers.end(),
                                    [&](const auto& a) { return a.question_id == shown.question_id; });
    if (given != answers.end()) {
      for (const auto& text : given->answers) {
        // With the labels "Red" and "Blue", the answers "Red", "teal" and "navy" give selected
        // ["Red"] and custom "teal, navy". The match is on the whole text, so "red" would count as
        // free text.
        if (shown.option_labels.contains(text)) {
          selected.push_back(text);
          continue;
        }
        if (!first_free) custom += ", ";
        custom += text;
        first_free = false;
      }
    }
    json::Value entry{json::Object{}};
    entry.insert("id", shown.question_id);
    entry.insert("selected", std::move(selected));
    if (!custom.empty()) entry.insert("custom", std::move(custom));
    per_question.push_back(std::move(entry));
  }
  json::Value answer{json::Object{}};
  answer.insert("answers", std::move(per_question));
  json::Value value{json::Object{}};
  value.insert("sessionId", session_id);
  value.insert("answer", std::move(answer));
  return value;
}

bool handle_deepseek_command(DeepSeekDriverCommand command, DeepSeekSessionLink& link, DeepSeekDriverState& state) {
  // The command is taken by value, so the overloads get a mutable object and may move its text
  // into events.
  return std::visit(CommandRun(link, state), command);
}

}  // namespace orvo::providers::deepseek
