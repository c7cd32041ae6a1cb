/*
 * Fetches the usage windows and plan name of a Claude account. The token comes from the
 * credentials file, the usage answer is turned into labelled percentages, and a second request may
 * replace the plan name. Both the credentials and the profile answer go through claude_plan_label,
 * so they yield names of the same form. A failure up to and including the usage request ends the
 * fetch with an error, while a failure of the profile request is ignored.
 */
#include "usage/claude.hpp"

#include <algorithm>
#include <charconv>

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "json/json.hpp"
#include "messages/lookup.hpp"
#include "providers/common/json_access.hpp"
#include "usage/endpoints.hpp"

namespace orvo::usage {

namespace {

constexpr std::string_view kDefaultCliVersion = "2.1.0";

// Lower-cases the tier and splits it at spaces, dashes and underscores: "a_max_20x" gives "a",
// "max", "20x". Neighbouring separators give empty words, and an absent tier gives no words at
// all.
std::vector<std::string> tier_words(std::optional<std::string_view> tier) {
  std::vector<std::string> words;
  if (!tier) return words;
  const std::string lower = to_ascii_lower(*tier);
  std::string word;
  for (char c : lower) {
    if (c == ' ' || c == '-' || c == '_') {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it and is added here.
  words.push_back(std::move(word));
  return words;
}

std::string capitalised(std::string_view word) {
  if (word.empty()) return {};
  std::size_t next = 0;
  // Decoding moves next past the first character, which may span several bytes. A word that starts
  // with ill-formed UTF-8 is returned unchanged.
  if (!decode_utf8(word, next)) return std::string(word);
  return to_unicode_upper(word.substr(0, next)) + std::string(word.substr(next));
}

// "20x" and the like: digits of an unsigned 32-bit number, then "x".
bool is_multiple(std::string_view word) {
  if (!word.ends_with('x') || word.size() < 2) return false;
  const auto digits = word.substr(0, word.size() - 1);
  std::uint32_t value = 0;
  // The digits must be used up and fit 32 bits: "20x" passes, while "2.5x" stops at the point and
  // "4294967296x" overflows.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc{} && end == digits.data() + digits.size();
}

// A window when both its label and its used share are there.
std::optional<protocol::PlanUsageWindow> window_of(std::optional<std::string> label, const json::Value* used,
                                                   const json::Value* resets) {
  const auto percent = number_value(used);
  // The reset time is not checked here, so it does not decide whether a window is kept.
  if (!label || !percent) return std::nullopt;
  return protocol::PlanUsageWindow{.label = std::move(*label),
                                   .percent = clamp_percent(*percent),
                                   .resets_at = rfc3339_reset(resets)};
}

// The view borrows the string, so the JSON value that owns it must outlive the view.
std::optional<std::string_view> view_of(const std::string* text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// The subscription decides the plan when present; otherwise the tier's words do. The tier also
// supplies the multiple for Max: "max" with "a_max_20x" gives "Max (20x)", and without a multiple
// just "Max".
std::optional<std::string> claude_plan_label(std::optional<std::string_view> subscription,
                                             std::optional<std::string_view> tier) {
  const auto words = tier_words(tier);
  std::string plan;
  if (subscription) {
    // An empty subscription gives no label even when the tier names a plan; only an absent one
    // lets the tier decide.
    if (subscription->empty()) return std::nullopt;
    plan = to_ascii_lower(*subscription);
  } else {
    // With several plan names in the tier, the order of this list decides, not their order in the
    // tier.
    for (std::string_view candidate : {"max", "pro", "team", "enterprise"}) {
      if (std::find(words.begin(), words.end(), candidate) != words.end()) {
        plan = candidate;
        break;
      }
    }
    if (plan.empty()) return std::nullopt;
  }
  if (plan == "pro") return "Pro";
  if (plan == "team") return "Team";
  if (plan == "enterprise") return "Enterprise";
  if (plan != "max") return capitalised(plan);
  const auto max = std::find(words.begin(), words.end(), "max");
  // The multiple counts only directly after "max", and the end check must come before that next
  // word is read.
  if (max != words.end() && max + 1 != words.end() && is_multiple(*(max + 1))) return "Max (" + *(max + 1) + ")";
  return "Max";
}

std::vector<protocol::PlanUsageWindow> read_claude_usage_windows(const json::Value& answer) {
  std::vector<protocol::PlanUsageWindow> windows;
  if (const auto* limits = providers::member(&answer, "limits"); limits && limits->is_array()) {
    for (const auto& entry : limits->as_array()) {
      const auto* kind = providers::string_at(&entry, "kind");
      // An entry without a kind cannot be labelled and is skipped; the rest of the list is still
      // read.
      if (kind == nullptr) continue;
      auto label = messages::claude_limit_label(*kind, view_of(providers::string_at(&entry, "/scope/model/display_name")));
      if (auto window = window_of(std::move(label), entry.find("percent"), entry.find("resets_at"))) {
        windows.push_back(std::move(*window));
      }
    }
    // A list whose entries all proved unusable falls through to the fixed members, just like a
    // missing list.
    if (!windows.empty()) return windows;
  }
  if (!answer.is_object()) return windows;
  // The windows come out in this order, whatever the order in the answer.
  for (std::string_view key : {"five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"}) {
    const auto* entry = answer.find(key);
    if (entry == nullptr || !entry->is_object()) continue;
    if (auto window = window_of(messages::claude_member_label(key), entry->find("utilization"),
                                entry->find("resets_at"))) {
      windows.push_back(std::move(*window));
    }
  }
  return windows;
}

std::optional<std::string> read_claude_profile_label(const json::Value& profile) {
  const auto* organization = providers::member(&profile, "organization");
  if (organization == nullptr) return std::nullopt;
  std::optional<std::string_view> subscription;
  // "claude_max" becomes "max". A type without the prefix leaves the subscription absent, so the
  // tier decides, whereas a bare "claude_" gives an empty subscription and therefore no label.
  if (const auto* type = providers::string_at(organization, "organization_type");
      type && type->size() >= 7 && type->starts_with("claude_")) {
    subscription = std::string_view(*type).substr(7);
  }
  return claude_plan_label(subscription, view_of(providers::string_at(organization, "rate_limit_tier")));
}

Result<protocol::PlanUsage> fetch_claude_plan_usage(std::optional<std::string> cli_version,
                                                    const UsageSystem& system) {
  const auto home = ORVO_TRY(usage_profile_dir(system));
  const auto path = home / ".claude" / ".credentials.json";
  const std::string text = ORVO_TRY(with_context(read_signin_file(path), [] {
    return messages::message_text("usage_error.claude_credentials_missing");
  }));
  const json::Value credentials = ORVO_TRY(add_translated_fetch_context(
      json::parse(trim_white_space(text)), messages::message_text("usage_error.claude_credentials_invalid")));
  const auto* oauth = providers::member(&credentials, "claudeAiOauth");
  if (oauth == nullptr) return fail(messages::message_text("usage_error.claude_oauth_missing"));
  const auto* stored_token = providers::string_at(oauth, "accessToken");
  // Trimming also removes a trailing line feed, which curl_config would refuse as a control
  // character in the header. A missing, empty or blank token ends up empty and meets the same
  // check below.
  const std::string token(stored_token ? trim_white_space(*stored_token) : std::string_view{});
  if (token.empty()) return fail(messages::message_text("usage_error.claude_access_token_missing"));

  const std::string user_agent = "User-Agent: claude-code/" + cli_version.value_or(std::string(kDefaultCliVersion));
  const std::vector<std::string> usage_headers = {"Authorization: Bearer " + token, "anthropic-beta: oauth-2025-04-20",
                                                  "Accept: application/json", user_agent};
  const json::Value answer =
      ORVO_TRY(fetch_usage_json(system, kClaudeUsageUrl, usage_headers, messages::UsageEndpoint::claude_code));

  protocol::PlanUsage usage{
      .plan_label = claude_plan_label(view_of(providers::non_empty_string_at(oauth, "subscriptionType")),
                                      view_of(providers::non_empty_string_at(oauth, "rateLimitTier"))),
      .windows = read_claude_usage_windows(answer),
  };

  // The profile only improves the plan's name: whatever goes wrong with
  // it leaves the label of the credentials file.
  const std::vector<std::string> profile_headers = {"Authorization: Bearer " + token, "Accept: application/json",
                                                    user_agent};
  // fetch_with_curl hands back every HTTP status as a success, so the status needs its own check
  // before the body is parsed.
  if (auto profile = fetch_with_curl(kClaudeProfileUrl, profile_headers, system.curl);
      profile && profile->status == 200) {
    if (auto parsed = json::parse(profile->body)) {
      // The label is replaced only when the profile yields one, so an unhelpful profile cannot
      // erase the name already found.
      if (auto label = read_claude_profile_label(*parsed)) usage.plan_label = std::move(label);
    }
  }
  return usage;
}

}  // namespace orvo::usage
