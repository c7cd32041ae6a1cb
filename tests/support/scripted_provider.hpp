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

#include "core/provider_transport.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"

namespace orvo::test_support {

struct ScriptedAgentOptions {
  // How long the fake waits before it reports ready; the launcher returns
  // only then, as a slow agent start would.
  std::chrono::milliseconds open_delay{0};
  // What apply_options answers.
  bool apply_options_result = true;
};

class ScriptedTransport final : public core::ProviderTransport {
 public:
  // Starts the fake in its own process group and waits for its ready line.
  static Result<std::shared_ptr<ScriptedTransport>> start(const std::filesystem::path& agent_program,
                                                          const std::filesystem::path& log,
                                                          const ScriptedAgentOptions& agent_options,
                                                          core::DriverStartOptions options,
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
  bool apply_options(core::SessionOptions options) override;
  // supports_steer, rollback and fork keep the interface's defaults.

 private:
  ScriptedTransport(platform::Process process, platform::UniqueFd input, bool apply_options_result,
                    std::shared_ptr<std::atomic<bool>> shutting_down);
  void send_call(json::Value call);

  platform::Process process_;
  pid_t pid_;
  bool apply_options_result_;
  // Tells the reader thread that the end of the fake's output is expected.
  std::shared_ptr<std::atomic<bool>> shutting_down_;
  std::mutex input_mutex_;  // guards input_: one line at a time
  platform::UniqueFd input_;
};

// The fake built beside the tests.
std::filesystem::path scripted_agent_program();

// A launcher starting the fake with `log` as its log.
core::ProviderLauncher scripted_launcher(std::filesystem::path agent_program, std::filesystem::path log,
                                         ScriptedAgentOptions agent_options = {});

// Every row filled with scripted_launcher.
core::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log);
core::ProviderLaunchers scripted_launchers(std::filesystem::path agent_program, std::filesystem::path log,
                                           ScriptedAgentOptions agent_options);

// The operations the fakes logged in `log`, in order: {"call": name, ...}.
std::vector<json::Value> scripted_calls(const std::filesystem::path& log);
// The starts the fakes logged: {"open": {...the start options...}, "pid": N}.
std::vector<json::Value> scripted_opens(const std::filesystem::path& log);

}  // namespace orvo::test_support
