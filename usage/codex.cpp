/*
 * Fetches the rate-limit windows and plan name of a Codex account with the token from the sign-in
 * file. The answer's main limit is read first, then its additional limits, and both go through the
 * same function, which appends to one shared list. Windows it cannot use are skipped one by one;
 * only when none remain does the reader return nothing, which the fetch turns into an error.
 */
#include "usage/codex.hpp"

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "json/json.hpp"
#include "messages/lookup.hpp"
#include "providers/common/json_access.hpp"
#include "usage/endpoints.hpp"

namespace orvo::usage {

// Existing entries of the list are kept, so callers can gather several limits in turn. A value
// that is not an object adds nothing.
void push_codex_limit_windows(std::vector<protocol::PlanUsageWindow>& windows, const json::Value& rate_limit,
                              std::optional<std::string_view> scope) {
  if (!rate_limit.is_object()) return;
  for (std::string_view key : {"primary_window", "secondary_window"}) {
    const json::Value* window = rate_limit.find(key);
    if (window == nullptr || !window->is_object()) continue;
    const auto used = number_value(window->find("used_percent"));
    // A window without a usable percentage is dropped, but a missing length or reset time does not
    // drop it.
    if (!used) continue;
    std::optional<std::int64_t> minutes;
    // Whole minutes, with the remainder dropped: 18000 seconds give 300 and 90 give 1. Without a
    // length the minutes stay empty and the label is made without them.
    if (auto seconds = integer_value(window->find("limit_window_seconds"))) minutes = *seconds / 60;
    windows.push_back(protocol::PlanUsageWindow{
        .label = scope ? messages::scoped_limit_label(minutes, *scope) : plan_window_label_key(minutes),
        .percent = clamp_percent(*used),
        .resets_at = integer_value(window->find("reset_at")),
    });
  }
}

std::optional<protocol::PlanUsage> read_codex_plan_usage(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  std::vector<protocol::PlanUsageWindow> windows;
  if (const auto* limit = answer.find("rate_limit")) push_codex_limit_windows(windows, *limit, std::nullopt);
  if (const auto* extra = answer.find("additional_rate_limits"); extra && extra->is_array()) {
    for (const auto& entry : extra->as_array()) {
      // The object check comes first, so a stray list entry of another type is passed over.
      const json::Value* limit = entry.is_object() ? entry.find("rate_limit") : nullptr;
      if (limit == nullptr) continue;
      const auto* name = providers::string_at(&entry, "limit_name");
      const std::string scope = name ? *name : "Model";
      // Compared in lower case and anywhere in the name, so "Spark" and "x-SPARK-y" are both left
      // out.
      if (to_ascii_lower(scope).find("spark") != std::string::npos) continue;
      push_codex_limit_windows(windows, *limit, scope);
    }
  }
  if (windows.empty()) return std::nullopt;
  const auto* plan_type = providers::string_at(&answer, "plan_type");
  return protocol::PlanUsage{
      .plan_label = codex_plan_label(plan_type ? std::optional<std::string_view>(*plan_type) : std::nullopt),
      .windows = std::move(windows),
  };
}

Result<protocol::PlanUsage> fetch_codex_plan_usage(const UsageSystem& system) {
  const auto home = ORVO_TRY(usage_profile_dir(system));
  const auto path = home / ".codex" / "auth.json";
  const std::string text = ORVO_TRY(read_signin_file(path));
  const json::Value auth = ORVO_TRY(
      add_translated_fetch_context(json::parse(text), messages::message_text("usage_error.codex_auth_invalid")));
  const auto* token = providers::string_at(&auth, "/tokens/access_token");
  if (token == nullptr || token->empty()) return fail(messages::message_text("usage_error.codex_access_token_missing"));

  std::vector<std::string> headers = {"Authorization: Bearer " + *token, "Accept: application/json",
                                      "User-Agent: orvo"};
  // The account header is sent only when the file holds an account id; its absence is no error.
  if (const auto* account = providers::string_at(&auth, "/tokens/account_id")) {
    headers.push_back("ChatGPT-Account-Id: " + *account);
  }
  const json::Value answer =
      ORVO_TRY(fetch_usage_json(system, kCodexUsageUrl, headers, messages::UsageEndpoint::codex));
  auto usage = read_codex_plan_usage(answer);
  if (!usage) return fail(messages::message_text("usage_error.no_rate_limit_windows"));
  // Moves the windows out of the optional instead of copying them.
  return std::move(*usage);
}

}  // namespace orvo::usage
