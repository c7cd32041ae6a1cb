/*
 * Holds the steps shared by code that asks for plan usage: reading a sign-in file, making the
 * request, and taking numbers and times out of the JSON answer. The value readers accept a null
 * pointer, so the result of a member lookup can go straight in, and they give nothing for a
 * missing or mistyped value. The file and network steps return errors with a message instead.
 */
#include "usage/plan_usage.hpp"

#include <algorithm>
#include <limits>

#include "base/error_context.hpp"
#include "base/unicode.hpp"
#include "json/json.hpp"
#include "messages/lookup.hpp"
#include "platform/files.hpp"
#include "usage/rfc3339.hpp"

namespace orvo::usage {

std::optional<double> number_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_f64()) return value->as_f64();
  if (value->is_i64()) return static_cast<double>(value->as_i64());
  if (value->is_u64()) return static_cast<double>(value->as_u64());
  return std::nullopt;
}

std::optional<std::int64_t> integer_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_i64()) return value->as_i64();
  // The bound is checked before the cast: 9223372036854775807 passes, and one more gives nothing
  // instead of a negative number.
  if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->as_u64());
  }
  return std::nullopt;
}

// For example, 104.2 becomes 100 and -3 becomes 0.
double clamp_percent(double percent) { return std::clamp(percent, 0.0, 100.0); }

std::optional<std::int64_t> rfc3339_reset(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return parse_rfc3339_seconds(value->as_string());
}

Result<std::filesystem::path> usage_profile_dir(const UsageSystem& system) {
  auto home = platform::profile_dir(system.env);
  if (!home) return fail(messages::message_text("usage_error.no_home_directory"));
  return home;
}

Result<std::string> read_signin_file(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, kSignInFileCap);
  // Bad UTF-8 becomes a failure here so that it gets the same path context below as a failed read.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  return with_context(std::move(text), [&] {
    return messages::message_text("usage_error.read_file", {{"path", path.string()}});
  });
}

Result<json::Value> fetch_usage_json(const UsageSystem& system, std::string_view url,
                                     std::span<const std::string> headers, messages::UsageEndpoint endpoint) {
  const auto response = ORVO_TRY(fetch_with_curl(url, headers, system.curl));
  // The status is judged before the body is parsed, so an error page that is not JSON is reported
  // by its status.
  if (auto refused = messages::usage_http_status_error(endpoint, response.status)) return fail(std::move(*refused));
  return add_translated_fetch_context(json::parse(response.body),
                                      messages::message_text("usage_error.invalid_json"));
}

}  // namespace orvo::usage
