/*
 * Words the permission prompts of several agent drivers and lists the answers each one offers.
 * Each text builder takes one locale snapshot and passes it to all its lookups, so title and
 * detail start from the same locale even if another is set midway. The option lists pair
 * driver-specific ids with labels drawn from shared rows.
 */
#include "messages/permission_texts.hpp"

#include "base/unicode.hpp"
#include "messages/locale.hpp"
#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::messages {

PermissionTexts claude_permission_texts(const ClaudePermissionFields& request) {
  auto locale = current_locale();
  // An empty tool name counts as given and is kept; the generic wording covers only an absent one.
  std::string tool = request.tool ? std::string(*request.tool) : message_text_in(*locale, "permission.a_tool");
  PermissionTexts texts;
  // A title of white space only trims to empty and so takes the run_tool row, just like an absent
  // one.
  auto title = request.title ? trim_white_space(*request.title) : std::string_view{};
  texts.title = !title.empty() ? std::string(title) : message_text_in(*locale, "permission.run_tool", {{"tool", tool}});
  // Presence alone decides here: an empty description still wins over the blocked path and leaves
  // the detail empty.
  if (request.description) {
    texts.detail = *request.description;
  } else if (request.blocked_path) {
    texts.detail = message_text_in(*locale, "permission.blocked_path", {{"path", *request.blocked_path}});
  } else {
    texts.detail = message_text_in(*locale, "permission.agent_wants_to_run", {{"tool", tool}});
  }
  return texts;
}

PermissionTexts acp_permission_texts(const AcpPermissionFields& request) {
  auto locale = current_locale();
  PermissionTexts texts;
  // Unlike the Claude title, this one is neither trimmed nor tested for blankness: an empty title
  // stays empty.
  texts.title = request.title ? std::string(*request.title) : message_text_in(*locale, "permission.run_a_tool");
  if (request.content) {
    texts.detail = *request.content;
  } else if (request.kind) {
    texts.detail = message_text_in(*locale, "permission.agent_wants_to", {{"action", *request.kind}});
  } else {
    texts.detail = message_text_in(*locale, "permission.agent_asks_for_permission");
  }
  return texts;
}

PermissionTexts opencode_permission_texts(std::optional<std::string_view> permission,
                                          std::span<const std::string_view> patterns) {
  auto locale = current_locale();
  std::string name = permission && !permission->empty() ? std::string(*permission)
                                                        : message_text_in(*locale, "permission.run_a_tool_lower");
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += patterns[i];
  }
  PermissionTexts texts;
  // Patterns "a" and "b" give the title "a, b" and put the permission name into the detail. With
  // no patterns, or a single empty one, the name moves to the title and the detail turns generic.
  if (!joined.empty()) {
    texts.title = std::move(joined);
    texts.detail = message_text_in(*locale, "permission.agent_asks_for_named_permission", {{"permission", name}});
  } else {
    texts.title = message_text_in(*locale, "permission.allow_named_permission", {{"permission", name}});
    texts.detail = message_text_in(*locale, "permission.agent_asks_for_permission");
  }
  return texts;
}

// The ids view literals, so they stay valid however long the options are kept; the labels are
// owned strings.
std::vector<PermissionOptionText> claude_permission_options() {
  return {{"allow", translate_text("permission.allow_once"), true},
          {"deny", translate_text("common.deny"), false}};
}

std::vector<PermissionOptionText> codex_permission_options() {
  return {{"accept", translate_text("permission.allow_once"), true},
          {"acceptForSession", translate_text("permission.allow_for_session"), true},
          {"decline", translate_text("common.deny"), false}};
}

std::vector<PermissionOptionText> opencode_permission_options() {
  return {{"once", translate_text("permission.allow_once"), true},
          {"always", translate_text("permission.always_allow"), true},
          {"reject", translate_text("common.deny"), false}};
}

// The labels are those of the Claude list, but the refusing id is "reject" here, not "deny".
std::vector<PermissionOptionText> deepseek_permission_options() {
  return {{"allow", translate_text("permission.allow_once"), true},
          {"reject", translate_text("common.deny"), false}};
}

}  // namespace orvo::messages
