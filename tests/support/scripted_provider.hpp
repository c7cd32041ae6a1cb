#pragma once

// A ProviderTransport over tests/fakes/scripted_agent, so the daemon core
// can be driven end to end before (and beside) the real drivers. Each
// operation goes to the fake as one JSON line, which the fake appends to
// its log; the fake's answers come back as runtime events. Never linked
// into the daemon itself.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"
#include "providers/common/provider_transport.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"

namespace orvo::test_support {

struct ScriptedAgentOptions {
  // How long the fake waits before it reports ready; the launcher returns
  // only then, as a slow agent start would.
  std::chrono::milliseconds open_delay{0};
  // What apply_options answers.
  bool apply_options_result = true;
  // Whether fork and rollback reach the fake, which answers each with the
  // start cursor under a derived id; otherwise they keep the interface's
  // refusals.
  bool native_fork = false;
};

class ScriptedTransport final : public providers::ProviderTransport {
 public:
  // Starts the fake in its own process group and waits for its ready line.
  static Result<std::shared_ptr<ScriptedTransport>> start(const std::filesystem::path& agent_program,
                                                          const std::filesystem::path& log,
                                                          const ScriptedAgentOptions& agent_options,
                                                          providers::DriverStartOptions options,
                                                          protocol::RuntimeEventSender events);

  // Sends shutdown, gives the fake a moment to leave by itself, then makes
  // sure with wait_for_child_exit: no fake outlives its transport.
  ~ScriptedTransport() override;

  pid_t pid() const { return pid_; }

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void cancel_computer_use() override;
  void refresh_background_work() override;
  void stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  void goal(protocol::GoalOperation operation) override;
  void run_computer_tool(protocol::WireComputerToolRequest request) override;
  void reject_computer_tool(protocol::WireComputerToolRequest request, std::string reason) override;
  bool apply_options(providers::SessionOptions options) override;
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<protocol::ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;
  // supports_steer keeps the interface's default.

 private:
  ScriptedTransport(platform::Process process, platform::UniqueFd input, const ScriptedAgentOptions& agent_options,
                    std::shared_ptr<std::atomic<bool>> shutting_down,
                    std::optional<protocol::ProviderResumeCursor> cursor, Receiver<json::Value> replies);
  void send_call(json::Value call);
  // Sends the call and waits for the fake's answer to it.
  Result<json::Value> ask(json::Value call);
  // The start cursor with `suffix` added to its id.
  protocol::ProviderResumeCursor derived_cursor(std::string_view suffix) const;

  platform::Process process_;
  pid_t pid_;
  bool apply_options_result_;
  bool native_fork_;
  std::optional<protocol::ProviderResumeCursor> cursor_;
  std::mutex ask_mutex_;  // guards replies_: one question at a time
  Receiver<json::Value> replies_;
  // Tells the reader thread that the end of the fake's output is expected.
  std::shared_ptr<std::atomic<bool>> shutting_down_;
  std::mutex input_mutex_;  // guards input_: one line at a time
  platform::UniqueFd input_;
};

// The fake built beside the tests.
std::filesystem::path scripted_agent_program();

// A launcher starting the fake with `log` as its log.
providers::ProviderLauncher scripted_launcher(std::filesystem::path agent_program, std::filesystem::path log,
                                         ScriptedAgentOptions agent_options = {});

// Every row filled with scripted_launcher.
providers::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log);
providers::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log,
                                           ScriptedAgentOptions agent_options);

// Native fork services that append {"nativeFork": REQUEST} to `log` and
// answer with the source's cursor under a derived id ("-copy" added). The
// Claude Code service maps the resume point and the ids "r1" to "r9" to
// "copy-" and the id. With ORVO_SCRIPTED_FORK_REFUSE set, each fails with
// its text after logging.
providers::NativeForkServices scripted_native_forks(std::filesystem::path log);
// The requests those services logged, in order.
std::vector<json::Value> scripted_native_fork_requests(const std::filesystem::path& log);

// The operations the fakes logged in `log`, in order: {"call": name, ...}.
std::vector<json::Value> scripted_calls(const std::filesystem::path& log);
// The starts the fakes logged: {"open": {...the start options...}, "pid": N}.
std::vector<json::Value> scripted_opens(const std::filesystem::path& log);

}  // namespace orvo::test_support
