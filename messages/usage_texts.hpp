#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::messages {

// The row that labels a plan window of `minutes` length, with its count
// where the row has one. Nothing (no length, or a length that was not a
// whole number) and lengths of 0 or less get the plain usage limit.
struct WindowLabelRow {
  std::string_view key;
  std::optional<std::int64_t> count;
};
WindowLabelRow plan_window_label_row(std::optional<std::int64_t> minutes);

// The label of that row in the current locale.
std::string plan_window_label(std::optional<std::int64_t> minutes);

// The display name of a Codex plan type (exact, case-sensitive); nothing
// for an absent or unlisted type.
std::optional<std::string> codex_plan_label(std::optional<std::string_view> plan_type);

// "<period> · <name>" for an additional rate limit of the Codex plan: the
// period is the window's label with the locale's own " limit" suffix cut
// off when the label ends with it. Both rows come from one locale.
std::string scoped_limit_label(std::optional<std::int64_t> minutes, std::string_view name);

// Claude Code windows: an element of the answer's "limits" by its kind
// ("session", "weekly_all", "weekly_scoped" with the scope's model name,
// "model" when there is none); nothing for any other kind.
std::optional<std::string> claude_limit_label(std::string_view kind, std::optional<std::string_view> model);
// The older members of the answer ("five_hour", "seven_day",
// "seven_day_opus", "seven_day_sonnet"); nothing for any other.
std::optional<std::string> claude_member_label(std::string_view member);

// OpenCode Go windows by member of the answer's "usage" object ("rolling",
// "weekly", "monthly"); nothing for any other.
std::optional<std::string> opencode_go_window_label(std::string_view member);

// Grok's one window by the text at "/currentPeriod/type" (case-sensitive;
// "WEEKLY" wins over "DAILY"; monthly otherwise or without a type).
std::string grok_window_label(std::optional<std::string_view> period_type);

// The message of a curl run that ended with a non-zero exit code: the last
// line of its standard error decoded as UTF-8 (ill-formed sequences
// replaced), trimmed; "unknown error" when that is empty. Lines end at LF
// and a final LF opens no further line.
std::string curl_failed_message(std::string_view standard_error);

// The plan-usage endpoint that answered.
enum class UsageEndpoint { codex, claude_code, opencode_go };

// The error for an HTTP status other than 200, or nothing for 200.
std::optional<std::string> usage_http_status_error(UsageEndpoint endpoint, int status);

}  // namespace orvo::messages
