#pragma once

// The Claude Code driver: one `claude` child per task runtime, spoken to in
// stream-JSON over its standard streams. Four threads serve a child: the
// writer (the only one that writes its input), the reader of its output,
// the stderr collector and the process watch, which joins the reader and
// the stderr thread before it reports the exit.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "providers/common/driver_commands.hpp"
#include "providers/common/provider_transport.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "protocol/background_work.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/user_input_answer.hpp"

namespace orvo::providers::claude {

namespace claude_command {
using driver_command::Prompt;
using driver_command::Steer;
using driver_command::Cancel;
using driver_command::Respond;
using driver_command::ApplyOptions;
using driver_command::Shutdown;
struct RespondUserInput {
  std::string request_id;
  std::vector<protocol::UserInputAnswer> answers;
  json::Value tool_input;
};
struct StopBackgroundWork {
  protocol::BackgroundWorkKey key;
  std::string control_id;
};
}  // namespace claude_command

using ClaudeDriverCommand =
    std::variant<claude_command::Prompt, claude_command::Steer, claude_command::Cancel, claude_command::Respond,
                 claude_command::RespondUserInput, claude_command::ApplyOptions,
                 claude_command::StopBackgroundWork, claude_command::Shutdown>;
using ClaudeCommandSender = Sender<ClaudeDriverCommand>;

// What the threads of one child share; each cell has its own short-held
// lock and no two are ever held together.
struct ClaudeShared {
  // The turn the app sees runs while a user message written during it (the
  // prompt, a steering text, a further prompt) waits for Claude Code's
  // answer.
  std::mutex turn_mutex;
  std::size_t unanswered = 0;
  // One of the turn's answers so far was a failure.
  bool turn_failed = false;

  std::mutex stop_mutex;
  std::unordered_map<std::string, protocol::BackgroundWorkKey> pending_stop_requests;

  std::mutex questions_mutex;
  std::unordered_map<std::string, json::Value> pending_questions;

  // 0 no title yet and no title thread, 1 a title thread runs, 2 found.
  std::atomic<std::uint8_t> title_state{0};

  std::mutex stderr_mutex;
  std::optional<std::string> stderr_error;

  // A prompt joins the running turn or starts one; true when it starts one.
  bool add_prompt() {
    std::lock_guard lock(turn_mutex);
    if (unanswered == 0) turn_failed = false;
    return unanswered++ == 0;
  }
  // A steering text joins the running turn; false when none runs. Counted
  // before it is written, so that a result read meanwhile leaves the turn
  // open for it.
  bool add_steer() {
    std::lock_guard lock(turn_mutex);
    if (unanswered == 0) return false;
    ++unanswered;
    return true;
  }
  // A result that answers `answered` of the waiting messages, or all of
  // them when 0 (nothing was seen taken up: a peer that does not echo its
  // input, or a turn that failed before taking the message). The turn's
  // success when this ends it; nothing while it goes on or when none ran.
  std::optional<bool> answer(std::size_t answered, bool success) {
    std::lock_guard lock(turn_mutex);
    if (unanswered == 0) return std::nullopt;
    turn_failed = turn_failed || !success;
    unanswered = answered == 0 ? 0 : unanswered - std::min(answered, unanswered);
    if (unanswered != 0) return std::nullopt;
    return !turn_failed;
  }
  // Ends the turn at once; true when one ran.
  bool take_turn() {
    std::lock_guard lock(turn_mutex);
    return std::exchange(unanswered, 0) != 0;
  }
  bool turn_running() {
    std::lock_guard lock(turn_mutex);
    return unanswered != 0;
  }
};

// The waits of one child; tests shorten them.
struct ClaudeTimings {
  // The title thread looks for a title after each of these pauses.
  std::vector<std::chrono::milliseconds> title_delays{std::chrono::seconds(5), std::chrono::seconds(10)};
  // After the handle is released and input is closed: how long the child
  // may take to end on its own before its group gets SIGTERM, and then how
  // long before SIGKILL.
  std::chrono::milliseconds term_after{2000};
  std::chrono::milliseconds kill_after{3000};
};

// What a launch decides before it starts anything.
struct ClaudeLaunchPlan {
  std::string session_id;
  std::optional<std::string> resume_at;
  std::vector<std::string> args;
  std::optional<std::string> model_argument;
  // True only where the user chose to run without being asked: the
  // launched mode text is "auto" or "bypassPermissions".
  bool auto_allow = false;
};

// The "--permission-mode" text; the plan interaction mode wins.
std::string_view claude_permission_mode_text(protocol::RuntimeMode mode, protocol::InteractionMode interaction);

// The form of the session and message ids Claude Code writes: a UUID,
// 8-4-4-4-12 hexadecimal digits.
bool is_claude_id(std::string_view id);

// Fails for another provider's cursor, or one whose ids are not Claude
// Code's: they reach argv.
Result<ClaudeLaunchPlan> plan_claude_launch(const DriverStartOptions& options);

// The running session's transport. Releasing it sends Shutdown.
class ClaudeDriverHandle final : public ProviderTransport {
 public:
  ClaudeDriverHandle(ClaudeCommandSender commands, std::shared_ptr<ClaudeShared> shared,
                     protocol::InteractionMode interaction_mode, protocol::RuntimeMode mode);
  ~ClaudeDriverHandle() override;
  ClaudeDriverHandle(const ClaudeDriverHandle&) = delete;
  ClaudeDriverHandle& operator=(const ClaudeDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  bool apply_options(SessionOptions options) override;

 private:
  ClaudeCommandSender commands_;
  std::shared_ptr<ClaudeShared> shared_;
  protocol::InteractionMode interaction_mode_;
  protocol::RuntimeMode mode_;
};

// Starts `claude` for one task runtime; `connected` is the first event.
Result<std::shared_ptr<ClaudeDriverHandle>> launch_claude_code(DriverStartOptions options,
                                                               protocol::RuntimeEventSender events,
                                                               ClaudeTimings timings = {});

// The thread bodies, public for tests that drive them over their own pipes.
void run_claude_driver(protocol::RuntimeEventSender events, Receiver<ClaudeDriverCommand> commands,
                       std::string session_id, std::optional<std::string> model_argument,
                       std::shared_ptr<ClaudeShared> shared, platform::UniqueFd input,
                       std::shared_ptr<platform::Process> child, ClaudeTimings timings);
void read_claude_stderr(protocol::RuntimeEventSender events, std::shared_ptr<ClaudeShared> shared,
                        platform::UniqueFd error_output);
void read_claude_title(protocol::RuntimeEventSender events, std::vector<std::chrono::milliseconds> delays,
                       std::string session_id, std::shared_ptr<ClaudeShared> shared);

// The exit message for a failed exit nobody explained.
std::string claude_exit_message(std::uint32_t code);

}  // namespace orvo::providers::claude
