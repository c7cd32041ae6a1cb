#pragma once

// What the plan-usage probes share: where they run (the curl program and the
// environment they read), the window label rules, and the steps every HTTP
// probe takes with a sign-in file and an answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"
#include "messages/usage_texts.hpp"
#include "platform/folders.hpp"
#include "protocol/usage.hpp"
#include "usage/curl.hpp"

namespace orvo::usage {

// The curl program the probes run and the environment they read (HOME,
// XDG_DATA_HOME, the OpenCode variables). The daemon uses the defaults;
// tests give a fake curl and a home of their own.
struct UsageSystem {
  std::filesystem::path curl = std::filesystem::path(kSystemCurl);
  platform::EnvLookup env = platform::process_env();
};

// The label of a window `minutes` long, in the current locale.
inline std::string plan_window_label_key(std::optional<std::int64_t> minutes) {
  return messages::plan_window_label(minutes);
}

// The display name of a Codex plan type.
inline std::optional<std::string> codex_plan_label(std::optional<std::string_view> plan_type) {
  return messages::codex_plan_label(plan_type);
}

// Any JSON number as a double.
std::optional<double> number_value(const json::Value* value);

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer_value(const json::Value* value);

// `percent` limited to 0..100.
double clamp_percent(double percent);

// The reset time of a window: an RFC 3339 text as whole Unix seconds;
// nothing for anything else.
std::optional<std::int64_t> rfc3339_reset(const json::Value* value);

// The user's profile folder, or "No home directory".
Result<std::filesystem::path> usage_profile_dir(const UsageSystem& system);

// The most a sign-in file may hold: far above any real one (a few KB), so
// that only a planted or damaged file reaches it.
inline constexpr std::uint64_t kSignInFileCap = std::uint64_t{16} << 20;

// A sign-in file read whole as UTF-8; a failure is "Failed to read <path>"
// over the cause. Anything but a regular file within kSignInFileCap (a FIFO,
// a device, a sparse gigabyte file) fails at once, unread.
Result<std::string> read_signin_file(const std::filesystem::path& path);

// One GET of a usage endpoint: the runner's errors unchanged, a status
// other than 200 as its usage_error text, else the body parsed as JSON
// ("The usage endpoint returned invalid JSON" over the parse error).
Result<json::Value> fetch_usage_json(const UsageSystem& system, std::string_view url,
                                     std::span<const std::string> headers, messages::UsageEndpoint endpoint);

}  // namespace orvo::usage
