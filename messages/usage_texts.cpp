#include "messages/usage_texts.hpp"

#include "base/unicode.hpp"
#include "messages/locale.hpp"
#include "messages/lookup.hpp"

namespace orvo::messages {
namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kMinutesPerWeek = 10080;

std::int64_t ceil_div(std::int64_t value, std::int64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

std::string row_text(std::string_view locale, const WindowLabelRow& row) {
  if (!row.count) return message_text_in(locale, row.key);
  auto count = std::to_string(*row.count);
  return message_text_in(locale, row.key, {{"count", count}});
}

std::string label(std::string_view key, std::initializer_list<MessageArg> args = {}) {
  return message_text(key, args);
}

// Well-formed second bytes by lead byte; later continuation bytes are 80..BF.
bool second_byte_fits(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
  }
}

// Replaces each maximal ill-formed subpart with one U+FFFD, the replacement
// that the usual lossy decoders make.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t next = pos;
    if (decode_utf8(bytes, next)) {
      out.append(bytes.substr(pos, next - pos));
      pos = next;
      continue;
    }
    auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    std::size_t taken = 1;
    while (taken < length && pos + taken < bytes.size()) {
      auto byte = static_cast<unsigned char>(bytes[pos + taken]);
      bool fits = taken == 1 ? second_byte_fits(lead, byte) : byte >= 0x80 && byte <= 0xBF;
      if (!fits) break;
      ++taken;
    }
    append_utf8(out, 0xFFFD);
    pos += taken;
  }
  return out;
}

}  // namespace

WindowLabelRow plan_window_label_row(std::optional<std::int64_t> minutes) {
  if (!minutes || *minutes <= 0) return {"usage.usage_limit", std::nullopt};
  if (*minutes < kMinutesPerDay) return {"usage.hour_limit", ceil_div(*minutes, 60)};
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
  for (const auto& row : rows)
    if (row.type == *plan_type) return std::string(row.label);
  return std::nullopt;
}

std::string scoped_limit_label(std::optional<std::int64_t> minutes, std::string_view name) {
  auto locale = current_locale();
  std::string period = row_text(*locale, plan_window_label_row(minutes));
  std::string suffix = message_text_in(*locale, "usage.limit_suffix");
  if (period.ends_with(suffix)) period.resize(period.size() - suffix.size());
  return message_text_in(*locale, "usage.scoped_limit", {{"period", period}, {"name", name}});
}

std::optional<std::string> claude_limit_label(std::string_view kind, std::optional<std::string_view> model) {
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
  std::string decoded = decode_utf8_lossy(standard_error);
  std::string_view text = decoded;
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  text = trim_white_space(text);
  std::string error = text.empty() ? message_text_in(*locale, "usage_error.unknown_error") : std::string(text);
  return message_text_in(*locale, "usage_error.curl_failed", {{"error", error}});
}

std::optional<std::string> usage_http_status_error(UsageEndpoint endpoint, int status) {
  if (status == 200) return std::nullopt;
  auto status_text = std::to_string(status);
  if (status == 429) return label("usage_error.rate_limited");
  if (status == 401 || status == 403) {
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
