/*
 * Runs an agent program as a short-lived child and asks it two questions over JSON lines: which
 * models it has, and which model and thinking level are current. A thread parses the child's
 * output into a channel, while the caller writes a request and waits for the answer with that
 * request's id. The model list is required, the state is optional. A scope guard ends the child on
 * every return after it has started.
 */
#include "providers/pi/models.hpp"

#include "base/thread.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::providers::pi {

std::optional<json::Value> wait_pi_rpc_response(Receiver<json::Value>& values, std::string_view id,
                                                std::chrono::milliseconds wait) {
  // Fixed once, so values skipped on the way do not extend the wait: with 10 s and an unrelated
  // value after 4 s, the next receive gets 6 s.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto value = values.recv_for(deadline - std::chrono::steady_clock::now());
    if (!value) return std::nullopt;
    const auto* answered = string_at(&*value, "id");
    if (!answered || *answered != id) continue;
    if (!is_true(member(&*value, "success"))) return std::nullopt;
    return std::move(*value);
  }
}

std::optional<PiModelListing> list_pi_models(const std::filesystem::path& program, bool oh_my_pi,
                                             std::chrono::milliseconds wait,
                                             std::optional<std::chrono::milliseconds> state_wait) {
  auto command = new_child_command(program);
  if (oh_my_pi) {
    command.args = {"--mode", "rpc", "--no-session", "--no-skills", "--no-rules", "--no-extensions"};
  } else {
    command.args = {"--mode", "rpc", "--no-session", "--no-skills", "--no-prompt-templates", "--no-context-files"};
    command.set_env("PI_SKIP_VERSION_CHECK", "1");
  }
  command.stdin_mode = command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::null;
  auto spawned = platform::spawn(command);
  if (!spawned) return std::nullopt;
  platform::Process probe = std::move(*spawned);
  platform::UniqueFd input = probe.take_stdin();
  // Declared before the guard that refers to it: locals are destroyed in reverse order, and the
  // guard still resets it.
  std::optional<Receiver<json::Value>> values;
  // However the listing ends, the probe is stopped and reaped.
  struct Stop {
    platform::Process& probe;
    platform::UniqueFd& input;
    std::optional<Receiver<json::Value>>& values;
    // The kill precedes the wait, so reaping does not depend on the probe ending by itself.
    ~Stop() {
      (void)probe.kill_group();
      input.reset();
      (void)probe.wait();
      values.reset();
    }
  } stop{probe, input, values};

  auto output = probe.take_stdout();
  if (!input || !output) return std::nullopt;
  auto [sender, receiver] = channel<json::Value>();
  values.emplace(std::move(receiver));
  // The thread's lambda holds everything by value, so it may outlive this call's frame.
  auto fd = std::make_shared<platform::UniqueFd>(std::move(output));
  if (!spawn_thread("orvo-pi-models", [fd, sender = std::move(sender)]() mutable {
        read_json_lines(std::move(*fd), std::move(sender));
      }))
    return std::nullopt;

  auto request = [](std::string_view id, std::string_view type) {
    json::Value value{json::Object{}};
    value.insert("id", json::Value(id));
    value.insert("type", json::Value(type));
    return value;
  };
  if (!write_json_line(input.get(), request("orvo-models", "get_available_models"))) return std::nullopt;
  auto models = wait_pi_rpc_response(*values, "orvo-models", wait);
  if (!models) return std::nullopt;
  std::optional<json::Value> state;
  if (write_json_line(input.get(), request("orvo-state", "get_state")))
    state = wait_pi_rpc_response(*values, "orvo-state", state_wait.value_or(wait));

  PiModelListing listing;
  // A successful answer without an array here yields an empty list, not a failure. The cast is
  // allowed because `models` is a non-const local, and it lets the array be moved out.
  if (auto* entries = const_cast<json::Value*>(member_at(&*models, "/data/models")); entries && entries->is_array())
    listing.models = std::move(entries->as_array());
  if (state) {
    const auto* provider = string_at(&*state, "/data/model/provider");
    const auto* id = string_at(&*state, "/data/model/id");
    if (provider && id) listing.default_model = *provider + "/" + *id;
    if (const auto* level = string_at(&*state, "/data/thinkingLevel")) listing.thinking_level = *level;
  }
  return listing;
}

}  // namespace orvo::providers::pi
