/*
 * Settles an agent's request for permission: it is refused as malformed, answered at once where
 * the runtime mode allows, or turned into a prompt for the user. In the last case the reply handle
 * waits in the client's pending_permissions under the request id until answer_acp_permission or
 * cancel_pending_permissions uses it. That map is shared and is touched only under
 * permissions_mutex. Whoever replies also removes the entry before releasing the lock, so a
 * waiting entry is not answered twice.
 */
#include "providers/acp/permission.hpp"

#include "base/unicode.hpp"
#include "json/writer.hpp"
#include "messages/permission_texts.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;

namespace {

constexpr std::size_t kDetailChars = 400;

bool is_allow_kind(std::string_view kind) { return kind == "allow_once" || kind == "allow_always"; }

bool is_option_kind(std::string_view kind) {
  return is_allow_kind(kind) || kind == "reject_once" || kind == "reject_always";
}

// What the typed request needs: a tool call and options that each carry
// an id, a name and a kind the protocol knows.
std::optional<std::string> malformed(const json::Value& params) {
  // Returns what is wrong, or nullopt for a usable request. handle_acp_permission_request later
  // dereferences the options and their fields without testing them, so a check dropped here would
  // leave it following null pointers. An empty options array passes.
  if (!params.is_object()) return "the request has no params object";
  const auto* call = params.find("toolCall");
  if (!call || !call->is_object()) return "toolCall is missing or not an object";
  const auto* options = params.find("options");
  if (!options || !options->is_array()) return "options is missing or not an array";
  for (const auto& option : options->as_array()) {
    const auto* kind = string_at(&option, "kind");
    if (!string_at(&option, "optionId") || !string_at(&option, "name") || !kind || !is_option_kind(*kind))
      return "an option lacks optionId, name or a known kind: " + json::to_string(option);
  }
  return std::nullopt;
}

}  // namespace

// Joins the texts of the tool call's content, one per line, and gives nullopt when there are none,
// so a caller can tell no detail from a blank one.
std::optional<std::string> permission_prompt_detail(const json::Value& params) {
  const auto* content = member_at(&params, "/toolCall/content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& entry : content->as_array()) {
    // The text may sit in a nested "content" object or directly on the entry; the nested one is
    // preferred.
    const auto* text = string_at(&entry, "/content/text");
    if (!text) text = string_at(&entry, "text");
    if (!text) continue;
    const auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) continue;
    if (any) joined += '\n';
    joined += trimmed;
    any = true;
  }
  if (!any) return std::nullopt;
  // The limit counts characters, not bytes, and the cut falls on a character boundary so the UTF-8
  // stays whole. The ellipsis comes on top: 500 characters become 400 and the mark.
  if (utf8_char_count(joined) > kDetailChars) {
    joined.resize(utf8_prefix_bytes(joined, kDetailChars));
    joined += "…";
  }
  return joined;
}

bool permission_answered_automatically(protocol::RuntimeMode mode, const json::Value& params) {
  using protocol::RuntimeMode;
  switch (mode) {
    case RuntimeMode::auto_:
    case RuntimeMode::full_access: return true;
    case RuntimeMode::auto_accept_edits: {
      // A tool call without a kind is not taken for an edit, so the user is asked.
      const auto* kind = string_at(&params, "/toolCall/kind");
      return kind && *kind == "edit";
    }
    default: return false;
  }
}

// The result nests one "outcome" in another: {"outcome": {"outcome": "selected", "optionId":
// ...}}.
json::Value selected_permission_answer(std::string option_id) {
  json::Value outcome{json::Object{}};
  outcome.insert("outcome", "selected");
  outcome.insert("optionId", std::move(option_id));
  json::Value result{json::Object{}};
  result.insert("outcome", std::move(outcome));
  return result;
}

json::Value cancelled_permission_answer() {
  json::Value outcome{json::Object{}};
  outcome.insert("outcome", "cancelled");
  json::Value result{json::Object{}};
  result.insert("outcome", std::move(outcome));
  return result;
}

// Picks an allowing option from the request itself. With none on offer the answer is cancelled; a
// rejecting option is never chosen.
json::Value automatic_permission_answer(const json::Value& params) {
  const auto* options = member(&params, "options");
  if (!options || !options->is_array()) return cancelled_permission_answer();
  // "Allow once" first: a lasting grant would outlive a switch to ask.
  for (std::string_view wanted : {"allow_once", "allow_always"}) {
    // The wanted kind is the outer loop, so "allow_once" wins even when "allow_always" is listed
    // before it.
    for (const auto& option : options->as_array()) {
      const auto* kind = string_at(&option, "kind");
      const auto* id = string_at(&option, "optionId");
      if (kind && id && *kind == wanted) return selected_permission_answer(*id);
    }
  }
  return cancelled_permission_answer();
}

void handle_acp_permission_request(AcpClient& client, RpcRequest& request, ReplyHandle& reply) {
  const auto& params = request.params;
  // This check comes before the mode is consulted, so a malformed request gets an error even in
  // full access. -32602 is JSON-RPC's code for invalid params.
  if (auto problem = malformed(params)) {
    (void)reply.reply_error(RpcError{-32602, "Invalid params", json::Value(std::move(*problem))});
    return;
  }
  if (permission_answered_automatically(client.mode, params)) {
    (void)reply.reply(automatic_permission_answer(params));
    return;
  }
  const auto request_id = request.id.text();
  const auto detail = permission_prompt_detail(params);
  const auto* title = string_at(&params, "/toolCall/title");
  const auto* kind = string_at(&params, "/toolCall/kind");
  auto texts = messages::acp_permission_texts(
      {title ? std::optional<std::string_view>(*title) : std::nullopt,
       detail ? std::optional<std::string_view>(*detail) : std::nullopt,
       kind ? std::optional<std::string_view>(*kind) : std::nullopt});

  protocol::PermissionPrompt prompt{request_id, std::move(texts.title), std::move(texts.detail), {}};
  // The reply handle moves into the entry here; from now on the request can be answered only
  // through the map.
  PendingAcpPermission pending{std::move(reply), {}};
  for (const auto& option : params.find("options")->as_array()) {
    const auto& id = *string_at(&option, "optionId");
    // The prompt carries the id, name and whether the option allows; the entry keeps just the ids,
    // to check the user's answer against.
    prompt.options.push_back({id, *string_at(&option, "name"), is_allow_kind(*string_at(&option, "kind"))});
    pending.option_ids.push_back(id);
  }
  {
    // In the map before the prompt leaves, so an answer finds it.
    std::lock_guard lock(*client.permissions_mutex);
    client.pending_permissions->insert_or_assign(request_id, std::move(pending));
  }
  // The lock is released before sending, so an answer that arrives at once on another thread need
  // not wait for this call.
  if (client.events.send(rt::Permission{std::move(prompt)})) return;
  // Nobody will see the prompt: the agent must not wait for it.
  std::lock_guard lock(*client.permissions_mutex);
  // The entry is looked up again because the lock was free in between: a cancellation may already
  // have answered and removed it.
  if (auto found = client.pending_permissions->find(request_id); found != client.pending_permissions->end()) {
    (void)found->second.reply.reply(cancelled_permission_answer());
    client.pending_permissions->erase(found);
  }
}

void answer_acp_permission(AcpClient& client, const std::string& request_id, std::string option_id) {
  std::lock_guard lock(*client.permissions_mutex);
  auto found = client.pending_permissions->find(request_id);
  // An unknown id is ignored, which covers a second answer and one that arrives after a
  // cancellation.
  if (found == client.pending_permissions->end()) return;
  auto& pending = found->second;
  // An option id the agent did not offer is not passed on; the request is answered as cancelled
  // instead.
  const bool offered =
      std::find(pending.option_ids.begin(), pending.option_ids.end(), option_id) != pending.option_ids.end();
  (void)pending.reply.reply(offered ? selected_permission_answer(std::move(option_id))
                                    : cancelled_permission_answer());
  // Erased only after the reply, since the pending reference points into this entry.
  client.pending_permissions->erase(found);
}

// Answers every waiting request as cancelled, then empties the map; an answer from the user that
// comes later finds no entry and does nothing.
void cancel_pending_permissions(AcpClient& client) {
  std::lock_guard lock(*client.permissions_mutex);
  for (auto& [id, pending] : *client.pending_permissions) (void)pending.reply.reply(cancelled_permission_answer());
  client.pending_permissions->clear();
}

}  // namespace orvo::providers::acp
