/*
 * Finds an API key for the OpenCode Go plan, asks the usage endpoint with it and turns the answer
 * into plan windows. The key search takes an auth document first, from the environment or from a
 * file, and a plain environment variable after it. Having no key is an empty success, while an
 * answer without a readable window is an error.
 */
#include "usage/opencode_go.hpp"

#include "base/unicode.hpp"
#include "json/json.hpp"
#include "messages/lookup.hpp"
#include "platform/files.hpp"
#include "providers/common/json_access.hpp"
#include "usage/endpoints.hpp"

namespace orvo::usage {

namespace {

// A text of white space alone counts as no key. The result owns its text, so it outlives the
// document it was read from.
std::optional<std::string> trimmed_key(std::string_view text) {
  const auto key = trim_white_space(text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<json::Value> auth_document(const platform::EnvLookup& env) {
  // Content that is unset, not UTF-8 or not JSON falls through to the auth file. Content that
  // parses is returned at once, and the file is then not opened, even if the content holds no key.
  if (auto content = env("OPENCODE_AUTH_CONTENT"); content && is_valid_utf8(*content)) {
    if (auto parsed = json::parse(*content)) return std::move(*parsed);
  }
  std::filesystem::path data;
  // An empty XDG_DATA_HOME counts as unset.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    data = *xdg;
  } else if (auto home = platform::profile_dir(env)) {
    data = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  // A file that cannot be read, or is no regular file within the cap, holds
  // no key.
  auto text = platform::read_regular_file(data / "opencode" / "auth.json", kSignInFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> opencode_go_key_of(const json::Value& auth) {
  const auto* entry = providers::member(&auth, "opencode-go");
  const auto* type = providers::string_at(entry, "type");
  const auto* key = providers::string_at(entry, "key");
  if (type == nullptr || *type != "api" || key == nullptr) return std::nullopt;
  return trimmed_key(*key);
}

std::optional<std::string> find_opencode_go_key(const platform::EnvLookup& env) {
  // A document without a usable entry does not end the search: the variable below is still tried.
  if (auto auth = auth_document(env)) {
    if (auto key = opencode_go_key_of(*auth)) return key;
  }
  if (auto value = env("OPENCODE_API_KEY"); value && is_valid_utf8(*value)) return trimmed_key(*value);
  return std::nullopt;
}

std::vector<protocol::PlanUsageWindow> read_opencode_go_windows(const json::Value& usage) {
  std::vector<protocol::PlanUsageWindow> windows;
  if (!usage.is_object()) return windows;
  for (std::string_view member : {"rolling", "weekly", "monthly"}) {
    const auto* window = usage.find(member);
    if (window == nullptr || !window->is_object()) continue;
    const auto percent = number_value(window->find("percent"));
    // A window without a numeric percent is dropped, but one without a readable reset time stays,
    // with resets_at empty.
    if (!percent) continue;
    // The label is dereferenced unchecked, so a name added to the list above needs a label in
    // opencode_go_window_label too.
    windows.push_back(protocol::PlanUsageWindow{.label = *messages::opencode_go_window_label(member),
                                                .percent = clamp_percent(*percent),
                                                .resets_at = rfc3339_reset(window->find("resetsAt"))});
  }
  return windows;
}

Result<std::optional<protocol::PlanUsage>> fetch_opencode_go_plan_usage(const UsageSystem& system) {
  const auto key = find_opencode_go_key(system.env);
  if (!key) return std::optional<protocol::PlanUsage>();
  const std::vector<std::string> headers = {"Authorization: Bearer " + *key, "Accept: application/json",
                                            "User-Agent: orvo"};
  const json::Value answer =
      ORVO_TRY(fetch_usage_json(system, kOpenCodeGoUsageUrl, headers, messages::UsageEndpoint::opencode_go));
  const auto* usage = providers::member(&answer, "usage");
  auto windows = usage ? read_opencode_go_windows(*usage) : std::vector<protocol::PlanUsageWindow>{};
  if (windows.empty()) return fail(messages::message_text("usage_error.no_rate_limit_windows"));
  return protocol::PlanUsage{.plan_label = "Go", .windows = std::move(windows)};
}

}  // namespace orvo::usage
