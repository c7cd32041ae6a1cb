/*
 * Works out how full the context window is from two sources that run independently: message
 * updates give token counts and the current model, and a polling lookup gives each model's window.
 * They meet in OpenCodeModelState under keys of the form "provider/model", which both sides must
 * build alike. Either side may come first, so both can report the window.
 */
#include "providers/opencode/usage.hpp"

#include <limits>
#include <thread>

#include "providers/common/json_access.hpp"

namespace orvo::providers::opencode {

namespace {

std::optional<std::uint64_t> whole_number(const json::Value* value) {
  if (value && value->is_u64()) return value->as_u64();
  return std::nullopt;
}

// Compares before adding, so the sum itself cannot wrap: with a two below the maximum, b = 3
// exceeds the room of 2 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_models(const Result<json::Value>& answer) {
  if (!answer) return false;
  const auto* data = member(&*answer, "data");
  return data && data->is_array() && !data->as_array().empty();
}

}  // namespace

std::optional<std::uint64_t> read_opencode_context_tokens(const json::Value& info) {
  const auto* tokens = member(&info, "tokens");
  if (!tokens) return std::nullopt;
  // A total of 0 falls through to the parts: total 0, input 10, output 5 and cache read 100 give
  // 115.
  if (auto total = whole_number(member(tokens, "total")); total && *total != 0) return total;
  std::uint64_t sum = 0;
  for (auto path : {"input", "output", "/cache/read", "/cache/write"})
    sum = saturating_add(sum, whole_number(member_at(tokens, path)).value_or(0));
  if (sum == 0) return std::nullopt;
  return sum;
}

void report_opencode_message_usage(const json::Value& properties, OpenCodeModelState& state,
                                   const protocol::RuntimeEventSender& events) {
  const auto* info = member(&properties, "info");
  if (!info) return;
  const auto* provider = string_at(info, "providerID");
  const auto* model = string_at(info, "modelID");
  std::optional<std::string> key;
  if (provider && model) {
    key = *provider + "/" + *model;
    state.set_current_model(key);
  }
  const auto* role = string_at(info, "role");
  if (!role || *role != "assistant") return;
  const auto tokens = read_opencode_context_tokens(*info);
  // Empty until the lookup has filled the table or when the model is not listed; the tokens are
  // then reported alone.
  const auto window = key ? state.limit_of(*key) : std::nullopt;
  if (tokens || window) (void)events.send(protocol::runtime_event::UsageUpdated{tokens, window});
}

std::unordered_map<std::string, std::uint64_t> read_context_limits(const json::Value& answer) {
  std::unordered_map<std::string, std::uint64_t> limits;
  const auto* data = member(&answer, "data");
  if (!data || !data->is_array()) return limits;
  for (const auto& model : data->as_array()) {
    const auto* provider = string_at(&model, "providerID");
    const auto* id = string_at(&model, "id");
    const auto limit = whole_number(member_at(&model, "/limit/context"));
    // A limit of 0 is left out, so limit_of answers "unknown" and not a window of no size.
    if (!provider || !id || !limit || *limit == 0) continue;
    limits.insert_or_assign(*provider + "/" + *id, *limit);
  }
  return limits;
}

void fetch_opencode_context_limit(protocol::RuntimeEventSender events, std::shared_ptr<OpenCodeModelState> state,
                                  OpenCodeEndpoint endpoint, ContextLimitTimings timings) {
  const auto start = std::chrono::steady_clock::now();
  Result<json::Value> answer;
  while (true) {
    answer = opencode_request(endpoint, "GET", "/api/model", nullptr, timings.request_limit);
    if (has_models(answer)) break;
    // Checked after a request, so at least one is made, and the last can run past the deadline by
    // its own time limit.
    if (std::chrono::steady_clock::now() - start >= timings.give_up_after) {
      // Only a failed answer ends here, leaving the table as it was. An answer that merely lists
      // no models goes on and replaces the table with an empty one.
      if (!answer) return;
      break;
    }
    std::this_thread::sleep_for(timings.retry_pause);
  }

  auto limits = read_context_limits(*answer);
  {
    std::lock_guard lock(state->limits_mutex);
    state->context_limits = std::move(limits);
  }
  // Read after the table is filled, while the message path sets the model before it looks up the
  // limit. Whichever runs last therefore sees the other's value and the window is not missed.
  const auto model = state->model();
  if (!model) return;
  if (const auto limit = state->limit_of(*model))
    (void)events.send(protocol::runtime_event::UsageUpdated{std::nullopt, *limit});
}

}  // namespace orvo::providers::opencode
