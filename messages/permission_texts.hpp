#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::messages {

// The title and detail of a permission prompt.
struct PermissionTexts {
  std::string title;
  std::string detail;
};

// One answer a permission prompt offers, in the order the prompt carries it.
struct PermissionOptionText {
  std::string_view id;
  std::string label;
  bool allow;
};

// What a Claude Code permission request carries, as its driver reads it.
struct ClaudePermissionFields {
  // The first of "display_name" and "tool_name" the request has, when that
  // value is a text (an empty text included).
  std::optional<std::string_view> tool;
  // The first title source the request's input has, when that value is a
  // text; a later source is never consulted.
  std::optional<std::string_view> title;
  std::optional<std::string_view> description;
  std::optional<std::string_view> blocked_path;
};

// The title is the trimmed title when it is not blank, else "Run <tool>?";
// the detail is the description, else the blocked path, else "The agent
// wants to run <tool>". All rows come from one locale.
PermissionTexts claude_permission_texts(const ClaudePermissionFields& request);

// What an ACP agent's permission request carries, as its driver reads it.
struct AcpPermissionFields {
  std::optional<std::string_view> title;    // "/toolCall/title"
  std::optional<std::string_view> content;  // the text the tool call's content carries
  std::optional<std::string_view> kind;     // "/toolCall/kind"
};
PermissionTexts acp_permission_texts(const AcpPermissionFields& request);

// An OpenCode permission request: the permission's name (missing or empty
// names it "run a tool") and its patterns, joined with ", " into the title
// when that gives any text.
PermissionTexts opencode_permission_texts(std::optional<std::string_view> permission,
                                          std::span<const std::string_view> patterns);

// The answers offered by each driver; the refusing one last, with allow false.
std::vector<PermissionOptionText> claude_permission_options();
std::vector<PermissionOptionText> codex_permission_options();
std::vector<PermissionOptionText> opencode_permission_options();
std::vector<PermissionOptionText> deepseek_permission_options();

}  // namespace orvo::messages
