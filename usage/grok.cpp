/*
 * Starts the given program as a child, asks it two JSON-RPC questions over its standard input, and
 * turns the second answer into a plan label and at most one usage window. Requests are written on
 * the calling thread, while a reader thread cuts the child's output into lines and passes parsed
 * JSON through a channel, which lets each wait have a deadline. The billing request goes out only
 * after initialize was answered. Channel and input pipe are let go before the child is killed and
 * waited for, and only then is the outcome of the exchange looked at.
 */
#include "usage/grok.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error_context.hpp"
#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "json/json.hpp"
#include "messages/lookup.hpp"
#include "messages/usage_texts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "usage/plan_usage.hpp"

namespace orvo::usage {

namespace {

// Bytes taken per read, not a limit on line length: a longer line gathers in `pending` over
// several reads.
constexpr std::size_t kReadChunk = 8192;

// Declares no file access and no terminal, since nothing here would serve such a request: the wait
// loop passes over whatever is not the awaited answer.
json::Value initialize_params() {
  json::Value fs = json::Object{};
  fs.insert("readTextFile", false);
  fs.insert("writeTextFile", false);
  json::Value capabilities = json::Object{};
  capabilities.insert("fs", std::move(fs));
  capabilities.insert("terminal", false);
  json::Value params = json::Object{};
  params.insert("protocolVersion", "1");
  params.insert("clientCapabilities", std::move(capabilities));
  return params;
}

// The sign is tested before the cast, or an id of -1 would turn into the largest unsigned value. A
// message without an id, or with one that is not an integer, answers nothing.
bool is_answer_to(const json::Value& message, std::uint64_t id) {
  const auto* got = providers::member(&message, "id");
  if (got == nullptr) return false;
  if (got->is_u64()) return got->as_u64() == id;
  if (got->is_i64()) return got->as_i64() >= 0 && static_cast<std::uint64_t>(got->as_i64()) == id;
  return false;
}

// A line of Grok's output, its CR dropped; false once the reader must stop.
bool hand_on(std::string_view line, const Sender<json::Value>& answers) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  auto parsed = json::parse(line);
  // Text that is not JSON is skipped and reading goes on, so a stray log line does not cost the
  // answer that follows it.
  if (!parsed) return true;
  return answers.send(std::move(*parsed)).has_value();
}

}  // namespace

Result<void> write_jsonrpc_request(int fd, std::uint64_t id, std::string_view method, const json::Value& params) {
  json::Value request = json::Object{};
  request.insert("jsonrpc", "2.0");
  request.insert("id", id);
  request.insert("method", method);
  request.insert("params", params);
  const std::string line = json::to_string(request);
  ORVO_TRY_VOID(platform::write_all(fd, line));
  return platform::write_all(fd, "\n");
}

// The deadline is set once for the whole wait. With a limit of 10 s, an unrelated message after 4
// s leaves 6 s, so a chatty child cannot stretch it.
Result<json::Value> wait_for_grok_response(Receiver<json::Value>& answers, std::uint64_t id,
                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto message = answers.recv_for(left);
    if (!message) break;
    if (!is_answer_to(*message, id)) continue;
    if (const auto* error = providers::string_at(&*message, "/error/message")) {
      return fail(messages::message_text("usage_error.grok_answered", {{"error", *error}}));
    }
    // An answer without a result still counts as an answer and gives a default value; for
    // initialize that is enough, as its result is not used.
    const auto* result = message->find("result");
    return result ? *result : json::Value();
  }
  return fail(messages::message_text("usage_error.grok_billing_timeout"));
}

// `pending` carries the unfinished tail from one read to the next: after "ab\ncd" the line "ab" is
// handed on and "cd" waits for more bytes.
void read_grok_probe_output(platform::UniqueFd output, Sender<json::Value> answers) {
  std::string pending;
  char chunk[kReadChunk];
  while (true) {
    const ssize_t got = ::read(output.get(), chunk, sizeof chunk);
    // A signal can interrupt the read before any data came; that is neither an error nor the end.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without its line feed still counts at the end.
      if (got == 0 && !pending.empty()) (void)hand_on(pending, answers);
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      if (!hand_on(std::string_view(pending).substr(start, end - start), answers)) return;
      start = end + 1;
    }
    // Finished lines are cut off in one go after the loop, as the views handed on above point into
    // this buffer.
    pending.erase(0, start);
  }
}

Result<protocol::PlanUsage> read_grok_billing(const json::Value& result) {
  const json::Value* data = &result;
  // The figures may sit under "config" or directly in the result; `data` only points into `result`
  // and copies nothing.
  if (const auto* config = providers::member(&result, "config"); config && config->is_object()) data = config;

  std::optional<std::string> plan_label;
  const json::Value* tier = providers::member(&result, "subscription_tier");
  if (tier == nullptr) tier = providers::member(data, "subscription_tier");
  if (tier != nullptr && tier->is_string()) {
    if (auto trimmed = trim_white_space(tier->as_string()); !trimmed.empty()) plan_label = std::string(trimmed);
  }

  std::optional<double> percent = number_value(providers::member(data, "creditUsagePercent"));
  if (!percent) {
    // Without a ready percentage it is worked out from the amounts: 30 used of a limit of 120
    // gives 25. A missing used amount counts as 0, and a limit of 0 is passed over to avoid the
    // division.
    if (auto limit = number_value(providers::member_at(data, "/monthlyLimit/val")); limit && *limit > 0) {
      percent = number_value(providers::member_at(data, "/usage/totalUsed/val")).value_or(0) * 100 / *limit;
    }
  }
  if (!percent) {
    // A known plan without any figures is still a success, with no window; only when both are
    // missing does the call fail.
    if (plan_label) return protocol::PlanUsage{.plan_label = std::move(plan_label), .windows = {}};
    return fail(messages::message_text("usage_error.grok_no_billing_data"));
  }

  const auto* period = providers::string_at(data, "/currentPeriod/type");
  const auto* end = providers::first_present(data, {"billingPeriodEnd", "/currentPeriod/end",
                                                    "/billingCycle/billingPeriodEnd"});
  protocol::PlanUsageWindow window{
      .label = messages::grok_window_label(period ? std::optional<std::string_view>(*period) : std::nullopt),
      .percent = clamp_percent(*percent),
      .resets_at = rfc3339_reset(end)};
  return protocol::PlanUsage{.plan_label = std::move(plan_label), .windows = {std::move(window)}};
}

Result<protocol::PlanUsage> probe_grok_plan_usage(const std::filesystem::path& grok,
                                                  std::chrono::milliseconds answer_limit) {
  auto command = providers::new_child_command(grok);
  command.args = {"agent", "stdio"};
  command.set_env("GROK_OAUTH2_REFERRER", "orvo");
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  // Nobody reads the child's error output, and a pipe left unread could fill up and block it.
  command.stderr_mode = platform::Stdio::null;
  auto child = ORVO_TRY(add_translated_probe_context(platform::spawn(command),
                                                     messages::message_text("usage_error.start_grok_probe")));

  platform::UniqueFd input = child.take_stdin();
  std::optional<Receiver<json::Value>> answers;
  // The exchange sits in a lambda so that its early returns leave only the lambda; the cleanup
  // below then runs after every failure too.
  auto exchange = [&]() -> Result<json::Value> {
    if (!input) return fail(messages::message_text("usage_error.grok_stdin_unavailable"));
    platform::UniqueFd output = child.take_stdout();
    if (!output) return fail(messages::message_text("usage_error.grok_stdout_unavailable"));
    auto [sender, receiver] = channel<json::Value>();
    answers.emplace(std::move(receiver));
    // The thread owns the pipe and the sender; it ends at the end of the
    // output once the child is gone, or at the first send after the
    // receiver was dropped.
    auto reader_state = std::make_shared<std::pair<platform::UniqueFd, Sender<json::Value>>>(std::move(output),
                                                                                           std::move(sender));
    // The shared pointer keeps the lambda copyable although the pipe and the sender are moved out
    // of it, which works because the body runs once.
    ORVO_TRY_VOID(add_translated_probe_context(
        spawn_thread("orvo-grok-usage-probe",
                     [reader_state] {
                       read_grok_probe_output(std::move(reader_state->first), std::move(reader_state->second));
                     }),
        messages::message_text("usage_error.start_grok_reader")));
    ORVO_TRY_VOID(write_jsonrpc_request(input.get(), 1, "initialize", initialize_params()));
    ORVO_TRY(wait_for_grok_response(*answers, 1, answer_limit));
    ORVO_TRY_VOID(write_jsonrpc_request(input.get(), 2, kGrokBillingMethod, json::Object{}));
    return wait_for_grok_response(*answers, 2, answer_limit);
  };
  auto billing = exchange();

  // The child goes on every path once it was started.
  answers.reset();
  input.reset();
  (void)child.kill_group();
  (void)child.wait();

  if (!billing) return fail(std::move(billing.error()));
  return read_grok_billing(*billing);
}

}  // namespace orvo::usage
