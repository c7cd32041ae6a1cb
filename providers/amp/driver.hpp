#pragma once

// The Amp driver: one `amp` child per task runtime in its stream-JSON
// execute mode, new or continuing an Amp thread. Four threads serve a
// child: the writer (the only one that writes its input), the reader of its
// output, the stderr collector and the process watch, which joins the
// reader and the stderr thread before it reports the exit. Amp's one-shot
// thread commands (list, export, new) serve titles and forks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/runtime_event.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::amp {

namespace amp_command {
struct Prompt {
  std::string text;
};
struct Steer {
  std::string text;
};
struct Shutdown {};
}  // namespace amp_command

using AmpDriverCommand = std::variant<amp_command::Prompt, amp_command::Steer, amp_command::Shutdown>;
using AmpCommandSender = Sender<AmpDriverCommand>;

// What the threads of one child share; each cell has its own short-held
// lock and no two are ever held together, nor any across a pipe write or
// an event send.
struct AmpShared {
  // Set by the writer before each prompt; whoever clears a set flag sends
  // the turn's end, so a turn ends once.
  std::mutex turn_mutex;
  bool turn_active = false;

  // 0 no title yet and no title thread, 1 a title thread runs, 2 found.
  std::atomic<std::uint8_t> title_state{0};

  // What the stderr thread reported; the exit report stays silent then.
  std::mutex stderr_mutex;
  std::optional<std::string> stderr_error;

  void start_turn() {
    std::lock_guard lock(turn_mutex);
    turn_active = true;
  }
  // Reads and clears the turn flag in one step.
  bool take_turn() {
    std::lock_guard lock(turn_mutex);
    return std::exchange(turn_active, false);
  }
  bool turn_running() {
    std::lock_guard lock(turn_mutex);
    return turn_active;
  }
};

// The waits of the driver; tests shorten them.
struct AmpTimings {
  // The title thread lists Amp's threads after each of these pauses.
  std::vector<std::chrono::milliseconds> title_delays{std::chrono::milliseconds(500), std::chrono::seconds(2)};
  // One thread listing; a hung `amp` would keep the title thread for ever.
  std::chrono::milliseconds list_limit{std::chrono::seconds(30)};
  // After input is closed: how long the child may take to end on its own
  // before its group gets SIGTERM, and then how long before SIGKILL.
  std::chrono::milliseconds term_after{2000};
  std::chrono::milliseconds kill_after{3000};
};

// An Amp thread id as it may stand in `amp`'s arguments: "T-" and then
// ASCII letters, digits and "-". Ids come from stored tasks and from the
// front end, and one starting with "-" would read as an option.
bool is_amp_thread_id(std::string_view id);

// What a launch decides before it starts anything.
struct AmpLaunchPlan {
  std::optional<std::string> thread_id;  // the thread continued
  std::optional<std::string> fork_context;
  std::vector<std::string> args;
};
Result<AmpLaunchPlan> plan_amp_launch(const DriverStartOptions& options);

// The running session's transport. Releasing it sends Shutdown; the writer
// then closes Amp's input and stops a child that outlives it.
class AmpDriverHandle final : public ProviderTransport {
 public:
  explicit AmpDriverHandle(AmpCommandSender commands);
  ~AmpDriverHandle() override;
  AmpDriverHandle(const AmpDriverHandle&) = delete;
  AmpDriverHandle& operator=(const AmpDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  // Stream-JSON input has no way to interrupt a turn.
  void cancel() override {}
  // Amp reads its options only when it starts.
  bool apply_options(SessionOptions) override { return false; }

 private:
  AmpCommandSender commands_;
};

// Starts `amp` for one task runtime. A continued thread is announced with
// `connected` at once; a new one when Amp names it.
Result<std::shared_ptr<AmpDriverHandle>> launch_amp(DriverStartOptions options, protocol::RuntimeEventSender events,
                                                    AmpTimings timings = {});

// The lines written to Amp's input.
json::Value build_amp_user_message(std::string_view text);
json::Value build_amp_steer_message(std::string_view text);

// The thread bodies, public for tests that drive them over their own pipes.
void run_amp_driver(protocol::RuntimeEventSender events, Receiver<AmpDriverCommand> commands,
                    std::optional<std::string> fork_context, std::shared_ptr<AmpShared> shared,
                    platform::UniqueFd input, std::shared_ptr<platform::Process> child, AmpTimings timings);
void read_amp_stderr(protocol::RuntimeEventSender events, std::shared_ptr<AmpShared> shared,
                     platform::UniqueFd error_output);

// After Amp's input has closed: a child still alive after term_after gets
// SIGTERM to its group, then SIGKILL after kill_after. The end of its input
// is the only stop the stream protocol has, and Amp may not heed it.
void stop_amp_child(platform::Process& child, const AmpTimings& timings);

// The exit message for a failed exit nobody explained.
std::string amp_exit_message(std::uint32_t code);

}  // namespace orvo::providers::amp
