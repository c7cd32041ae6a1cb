/*
 * Builds the labels of usage windows and the error texts of usage queries. A window length is
 * first turned into a row key with an optional count and only then into text, so the choice of row
 * does not depend on the locale. Functions that join several rows take one locale snapshot and
 * pass it along; those that return a single row go through a helper that reads the current locale
 * itself.
 */
#include "messages/usage_texts.hpp"

#include <utility>

#include "base/unicode.hpp"
#include "messages/locale.hpp"
#include "messages/lookup.hpp"

namespace orvo::messages {
namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kMinutesPerWeek = 10080;

// Rounds up for the positive values passed here: 90 minutes by 60 gives 1 + 1 = 2. Testing the
// remainder, rather than adding divisor - 1 first, cannot overflow near the top of the range.
std::int64_t ceil_div(std::int64_t value, std::int64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

std::string row_text(std::string_view locale, const WindowLabelRow& row) {
  if (!row.count) return message_text_in(locale, row.key);
  // MessageArg only views its value, so the digits need an owner that lasts through the call.
  auto count = std::to_string(*row.count);
  return message_text_in(locale, row.key, {{"count", count}});
}

std::string label(std::string_view key, std::initializer_list<MessageArg> args = {}) {
  return message_text(key, args);
}

}  // namespace

WindowLabelRow plan_window_label_row(std::optional<std::int64_t> minutes) {
  if (!minutes || *minutes <= 0) return {"usage.usage_limit", std::nullopt};
  // The guard above must come first, since minutes is dereferenced from here on. 300 minutes give
  // 5 hours and 1439 round up to 24 hours, while 1440 already give 1 day.
  if (*minutes < kMinutesPerDay) return {"usage.hour_limit", ceil_div(*minutes, 60)};
  // Only exactly 10080 minutes make a week: 10079 round up to 7 days and 10081 to 8 days.
  if (*minutes == kMinutesPerWeek) return {"usage.weekly_limit", std::nullopt};
  return {"usage.day_limit", ceil_div(*minutes, kMinutesPerDay)};
}

std::string plan_window_label(std::optional<std::int64_t> minutes) {
  auto locale = current_locale();
  return row_text(*locale, plan_window_label_row(minutes));
}

std::optional<std::string> codex_plan_label(std::optional<std::string_view> plan_type) {
  if (!plan_type) return std::nullopt;
  struct Row {
    std::string_view type;
    std::string_view label;
  };
  static constexpr Row rows[] = {
      {"free", "Free"},
      {"guest", "Free"},
      {"free_workspace", "Free"},
      {"go", "Go"},
      {"plus", "Plus"},
      {"pro", "Pro (20x)"},
      {"prolite", "Pro (5x)"},
      {"pro_lite", "Pro (5x)"},
      {"team", "Team"},
      {"business", "Business"},
      {"self_serve_business_usage_based", "Business"},
      {"enterprise", "Enterprise"},
      {"ent26", "Enterprise"},
      {"enterprise_cbp_usage_based", "Enterprise"},
      {"edu", "Edu"},
      {"education", "Edu"},
      {"k12", "Edu"},
  };
  // Several types share one label. The labels are plain literals, not message rows, so they read
  // the same in every locale.
  for (const auto& row : rows)
    if (row.type == *plan_type) return std::string(row.label);
  return std::nullopt;
}

std::string scoped_limit_label(std::optional<std::int64_t> minutes, std::string_view name) {
  auto locale = current_locale();
  std::string period = row_text(*locale, plan_window_label_row(minutes));
  std::string suffix = message_text_in(*locale, "usage.limit_suffix");
  // The suffix is looked up in the same locale as the period, so the cut fits that language. A
  // label without it is kept whole, and an empty suffix cuts nothing.
  if (period.ends_with(suffix)) period.resize(period.size() - suffix.size());
  return message_text_in(*locale, "usage.scoped_limit", {{"period", period}, {"name", name}});
}

std::optional<std::string> claude_limit_label(std::string_view kind, std::optional<std::string_view> model) {
  // The count is passed as text because placeholder values are string views; the row and count are
  // the ones a 300-minute window gets.
  if (kind == "session") return label("usage.hour_limit", {{"count", "5"}});
  if (kind == "weekly_all") return label("usage.weekly_all_models");
  if (kind == "weekly_scoped") return label("usage.weekly_model", {{"model", model.value_or("model")}});
  return std::nullopt;
}

std::optional<std::string> claude_member_label(std::string_view member) {
  if (member == "five_hour") return label("usage.hour_limit", {{"count", "5"}});
  if (member == "seven_day") return label("usage.weekly_all_models");
  if (member == "seven_day_opus") return label("usage.weekly_model", {{"model", "Opus"}});
  if (member == "seven_day_sonnet") return label("usage.weekly_model", {{"model", "Sonnet"}});
  return std::nullopt;
}

std::optional<std::string> opencode_go_window_label(std::string_view member) {
  if (member == "rolling") return label("usage.hour_limit", {{"count", "5"}});
  if (member == "weekly") return label("usage.weekly_limit");
  if (member == "monthly") return label("usage.monthly_limit");
  return std::nullopt;
}

std::string grok_window_label(std::optional<std::string_view> period_type) {
  if (period_type && period_type->find("WEEKLY") != std::string_view::npos) return label("usage.weekly_limit");
  if (period_type && period_type->find("DAILY") != std::string_view::npos) return label("usage.daily_limit");
  return label("usage.monthly_limit");
}

std::string curl_failed_message(std::string_view standard_error) {
  auto locale = current_locale();
  const std::string decoded = utf8_lossy(standard_error);
  // The last line: lines end at LF and a final LF opens no further line,
  // so a text ending in an empty line has an empty last line.
  std::string_view text = decoded;
  // With the lines "a" and "b", each closed by LF, the final LF goes and the cut after the other
  // leaves "b". With "a" followed by two LFs nothing is left, which gives the unknown error text.
  // The view points into decoded, which has to outlive it.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (auto cut = text.rfind('\n'); cut != std::string_view::npos) text.remove_prefix(cut + 1);
  text = trim_white_space(text);
  std::string error = text.empty() ? message_text_in(*locale, "usage_error.unknown_error") : std::string(text);
  return message_text_in(*locale, "usage_error.curl_failed", {{"error", error}});
}

std::optional<std::string> usage_http_status_error(UsageEndpoint endpoint, int status) {
  if (status == 200) return std::nullopt;
  auto status_text = std::to_string(status);
  if (status == 429) return label("usage_error.rate_limited");
  if (status == 401 || status == 403) {
    // Each case returns and there is no default, so an endpoint added without a case drops to the
    // plain status text below.
    switch (endpoint) {
      case UsageEndpoint::codex:
        return label("usage_error.signin_cannot_read", {{"provider", "Codex"}, {"status", status_text}});
      case UsageEndpoint::claude_code:
        return label("usage_error.signin_cannot_read", {{"provider", "Claude Code"}, {"status", status_text}});
      case UsageEndpoint::opencode_go:
        return label("usage_error.opencode_go_key_rejected", {{"status", status_text}});
    }
  }
  return label("usage_error.http_status", {{"status", status_text}});
}

}  // namespace orvo::messages
