#pragma once

// The Codex driver: one `codex app-server` child per task runtime, spoken to
// in JSON-RPC over its standard streams. Four threads serve a child: the
// writer (the only one that writes its input), the reader of its output,
// the stderr thread and the process thread, which joins the reader and the
// stderr thread before it reports the exit. Answers to the writer's
// requests come back through the reader: the writer files what it waits for
// in the shared cells before it writes, and the reader settles the entry.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/background_work.hpp"
#include "protocol/runtime_event.hpp"
#include "protocol/thread_goal.hpp"
#include "protocol/user_input_answer.hpp"
#include "providers/common/computer_use_slots.hpp"
#include "providers/common/driver_commands.hpp"
#include "providers/common/provider_transport.hpp"

namespace orvo::providers::codex {

// The one reply of a rollback: success, or the text of its failure.
using RollbackReply = std::expected<void, std::string>;
// A fork's copy: first reported as soon as Codex made it, then again once
// the app-server that made it let go of it, so that another app-server
// can open it.
struct ForkedThread {
  std::string thread_id;
  bool released = false;
  friend bool operator==(const ForkedThread&, const ForkedThread&) = default;
};
// A reply of a fork: the copy, or the text of its failure.
using ForkReply = std::expected<ForkedThread, std::string>;

namespace codex_command {
using namespace driver_command;
struct Rollback {
  Sender<RollbackReply> reply;
  std::uint64_t turns = 0;
};
struct Fork {
  Sender<ForkReply> reply;
  std::uint64_t turns = 0;
  // The name the copy is given; none keeps the name Codex copied.
  std::optional<std::string> title;
};
// A fork's copy, made: named when a title was asked for, then unsubscribed
// so that this app-server lets go of it.
struct ReleaseFork {
  Sender<ForkReply> reply;
  std::string thread_id;
  std::optional<std::string> title;
};
struct Goal {
  protocol::GoalOperation operation;
  // A failed refresh is not reported (the one asked for at thread open).
  bool quiet = false;
};
struct RefreshBackgroundWork {};
struct StopBackgroundWork {
  protocol::BackgroundWorkKey key;
  std::string control_id;
};
struct TitleGenerated {
  std::string title;
};
// A rollback the app-server refused as a method it does not know, to be
// sent again as "thread/revert" with the same reply.
struct RevertInstead {
  Sender<RollbackReply> reply;
  std::uint64_t turns = 0;
};
// The app-server could not open the task's thread (a resume cursor whose
// thread is gone, say): the child is ended, and what the task still asks
// of it is answered with the failure at once.
struct ThreadOpenFailed {};
// A request of the app-server this driver does not serve: refused, so that
// Codex does not wait for ever. The id is the JSON value it came with.
struct RefuseServerRequest {
  json::Value id;
};
}  // namespace codex_command

using CodexDriverCommand =
    std::variant<codex_command::Prompt, codex_command::Steer, codex_command::Cancel, codex_command::Respond,
                 codex_command::RespondUserInput, codex_command::Rollback, codex_command::Fork,
                 codex_command::ApplyOptions, codex_command::Goal, codex_command::RefreshBackgroundWork,
                 codex_command::StopBackgroundWork, codex_command::TitleGenerated,
                 codex_command::RevertInstead, codex_command::RefuseServerRequest, codex_command::ReleaseFork,
                 codex_command::ThreadOpenFailed, codex_command::Shutdown>;
using CodexCommandSender = Sender<CodexDriverCommand>;

// Whether and from what a title is to be generated; the writer stores the
// first prompt, the reader takes it.
struct CodexTitleState {
  std::optional<std::string> seed;
  // The "turn/start" the seed went out with: should Codex refuse it, the
  // seed is not what the task is about.
  std::optional<std::uint64_t> seed_request;
  bool wanted = false;
  bool started = false;
};

// The task's title child as the task's teardown reaches it. The title
// thread registers the child while its exchange runs; the writer, ending,
// closes the child's input, stops it within the bounded stop and waits for
// the title thread to be done, so that no title child outlives its task.
struct CodexTitleChild {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;  // the task is closing: no title child starts any more
  bool running = false;  // a title thread runs or is about to
  int input_fd = -1;     // the child's stdin while its exchange runs
  std::shared_ptr<platform::Process> child;
};

// What a goal request was sent for; the reader settles it on the answer.
namespace pending_goal {
struct Refresh {
  bool quiet = false;
};
struct Set {};
struct Clear {};
// The clear of a set with replace; the set follows the clear's success.
struct ClearBeforeSet {
  std::optional<std::string> objective;
  std::optional<protocol::ThreadGoalStatus> status;
};
}  // namespace pending_goal
using PendingGoalRequest =
    std::variant<pending_goal::Refresh, pending_goal::Set, pending_goal::Clear, pending_goal::ClearBeforeSet>;

struct GoalRequestTable {
  std::map<std::uint64_t, PendingGoalRequest> requests;
  // Set once the app-server refused a refresh as unknown; never cleared.
  bool unsupported = false;
};

struct BackgroundRequestTable {
  std::set<std::uint64_t> list_requests;
  std::map<std::uint64_t, protocol::BackgroundWorkKey> stop_requests;
  // Set once the app-server refused a list as unknown; never cleared.
  bool unsupported = false;
};

struct ForkedThreadRelease {
  std::string thread_id;
  Sender<ForkReply> reply;
};

struct PendingFork {
  Sender<ForkReply> reply;
  std::optional<std::string> title;
};

// A fork's copy on its way out of this app-server: unsubscribed and
// waiting for the answer, or for Codex to report it closed.
struct ForkReleaseTable {
  std::map<std::uint64_t, ForkedThreadRelease> unsubscribes;
  std::map<std::string, Sender<ForkReply>> closing;  // by thread id
  // The naming requests of copies: a refusal is only logged.
  std::set<std::uint64_t> names;
};

struct PendingRollback {
  std::uint64_t turns = 0;
  Sender<RollbackReply> reply;
  // Sent as "thread/revert": a refusal of it is not tried again.
  bool revert = false;
};

// The cells the writer and the reader of one child share. Each has its own
// short-held lock; the only pairs ever held together are `thread_id_mutex`
// and then `turn_mutex`, by the writer's steer and cancel,
// `rollbacks_mutex` and then `turns_mutex`, by the reader's rollback answer,
// and `title_mutex` and then `turn_starts_mutex`, by the reader's answer to
// a refused prompt.
struct CodexShared {
  std::mutex thread_id_mutex;
  std::optional<std::string> thread_id;
  // Why the thread could not be opened; no thread id comes after it.
  std::optional<std::string> thread_open_error;

  std::mutex title_mutex;
  CodexTitleState title_request;

  CodexTitleChild title_child;

  std::mutex turn_mutex;
  std::optional<std::string> active_turn_id;

  std::mutex steers_mutex;
  std::map<std::uint64_t, std::string> pending_steers;

  std::mutex rollbacks_mutex;
  std::map<std::uint64_t, PendingRollback> pending_rollbacks;

  std::mutex turns_mutex;
  std::vector<std::string> completed_turns;

  std::mutex goals_mutex;
  GoalRequestTable goal_requests;

  std::mutex background_mutex;
  BackgroundRequestTable background_requests;

  std::mutex forks_mutex;
  std::map<std::uint64_t, PendingFork> pending_forks;

  // The "turn/start" requests not yet answered, each with its text while a
  // title may still be seeded from it (a refused seed is replaced by the
  // next prompt still waiting).
  std::mutex turn_starts_mutex;
  std::map<std::uint64_t, std::optional<std::string>> pending_turn_starts;

  std::mutex releases_mutex;
  ForkReleaseTable fork_releases;

  std::optional<std::string> current_thread_id() {
    std::lock_guard lock(thread_id_mutex);
    return thread_id;
  }
  std::optional<std::string> open_error() {
    std::lock_guard lock(thread_id_mutex);
    return thread_open_error;
  }
};

// The last stderr line reported as an error; the process thread reads it
// once the stderr thread has ended.
struct CodexStderrState {
  std::mutex mutex;
  std::optional<std::string> last_error;
};

// The longest line read from a child's output or error stream; a longer
// one ends the session, as the ACP driver's lines are capped.
inline constexpr std::size_t kCodexMaxLineBytes = 64 * 1024 * 1024;

// The waits and bounds of one child; tests shorten them.
struct CodexTimings {
  // How often and how far apart the writer looks for the thread id before
  // a thread-scoped command gives up.
  int thread_id_checks = 500;
  std::chrono::milliseconds thread_id_interval{20};
  // How long rollback and fork wait for their answer.
  std::chrono::milliseconds reply_wait{15000};
  // How long a fork then waits for the app-server to let go of the copy;
  // past it the copy is handed over all the same.
  std::chrono::milliseconds release_wait{5000};
  // How long the help probe may run before its group is killed.
  std::chrono::milliseconds probe_bound{10000};
  // After the writer closed the child's input: how long the child may take
  // to end on its own before its group gets SIGTERM, then before SIGKILL.
  std::chrono::milliseconds term_after{2000};
  std::chrono::milliseconds kill_after{3000};
  // How long a title child has to answer, from its "thread/start" on.
  std::chrono::milliseconds title_budget{60000};
  std::size_t max_line_bytes = kCodexMaxLineBytes;
};

// The approval and sandbox texts of a task, fixed at start-up.
struct CodexPolicy {
  std::string_view approval_policy;
  std::string_view sandbox;
  std::string_view approvals_reviewer;
  friend bool operator==(const CodexPolicy&, const CodexPolicy&) = default;
};

// The plan interaction mode wins over the permission mode.
CodexPolicy codex_policy(protocol::InteractionMode interaction, protocol::RuntimeMode mode);

// What a launch with Computer Use keeps: the prepared runtime (released
// with the handle: its numbered files, preview monitor and process folder
// go) and the two paths the cancel of Computer Use needs.
struct CodexComputerUse {
  std::shared_ptr<void> runtime;
  std::filesystem::path process_dir;
  std::filesystem::path helper;
};

// The running session's transport. Releasing it releases Computer Use,
// then sends Shutdown.
class CodexDriverHandle final : public ProviderTransport {
 public:
  CodexDriverHandle(CodexCommandSender commands, protocol::InteractionMode interaction_mode,
                    protocol::RuntimeMode mode, std::chrono::milliseconds reply_wait = std::chrono::seconds(15),
                    std::chrono::milliseconds release_wait = std::chrono::seconds(5));
  ~CodexDriverHandle() override;
  CodexDriverHandle(const CodexDriverHandle&) = delete;
  CodexDriverHandle& operator=(const CodexDriverHandle&) = delete;

  void prompt(std::string text) override;
  void steer(std::string text) override;
  void cancel() override;
  void cancel_computer_use() override;
  void refresh_background_work() override;
  void stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) override;
  void respond(std::string request_id, std::string option_id) override;
  void respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) override;
  void goal(protocol::GoalOperation operation) override;
  bool apply_options(SessionOptions options) override;
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override;
  Result<protocol::ProviderResumeCursor> fork(std::uint64_t turns_to_remove) override;
  Result<protocol::ProviderResumeCursor> fork_with_title(std::uint64_t turns_to_remove, std::string title) override;

  void attach_computer_use(CodexComputerUse computer_use) { computer_use_ = std::move(computer_use); }

 private:
  Result<protocol::ProviderResumeCursor> fork_thread(std::uint64_t turns_to_remove, std::optional<std::string> title);

  CodexCommandSender commands_;
  protocol::InteractionMode interaction_mode_;
  protocol::RuntimeMode mode_;
  std::chrono::milliseconds reply_wait_;
  std::chrono::milliseconds release_wait_;
  std::optional<CodexComputerUse> computer_use_;
};

// The configuration overrides every app-server child gets, each after its
// own "-c".
std::vector<std::string> codex_config_overrides();

// The overrides of a launch with Computer Use: Codex's own Computer Use
// off, and the daemon's JavaScript REPL server with the helper and the
// process folder, each after its own "-c".
std::vector<std::string> codex_computer_use_overrides(const std::filesystem::path& helper,
                                                      const std::filesystem::path& js_repl,
                                                      const std::filesystem::path& process_dir);

// Starts `codex app-server` for one task runtime. Sends no event itself:
// the writer opens the conversation and the reader reports `connected`.
// A start with Computer Use gets its resources from `computer_use` (the
// launcher table's slot); without one it fails as having no helper.
Result<std::shared_ptr<CodexDriverHandle>> launch_codex_app_server(DriverStartOptions options,
                                                                   protocol::RuntimeEventSender events,
                                                                   CodexTimings timings = {},
                                                                   ComputerUsePreparer computer_use = nullptr);

// What the writer thread starts with.
struct CodexWriterInputs {
  protocol::RuntimeEventSender events;
  std::string cwd;
  // The folder holding the Computer Use skill; absent without Computer Use.
  std::optional<std::string> skills_root;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> resume_thread_id;  // absent for a new thread
  std::shared_ptr<CodexShared> shared;
  platform::UniqueFd input;
  protocol::InteractionMode interaction_mode = protocol::InteractionMode::build;
  protocol::RuntimeMode mode = protocol::RuntimeMode::full_access;
  // The child, for the bounded stop once input is closed; none in tests
  // that drive the writer over a pipe of their own.
  std::shared_ptr<platform::Process> child;
  CodexTimings timings;
};

// The thread bodies, public for tests that drive them over their own pipes.
void run_codex_driver(CodexWriterInputs inputs, Receiver<CodexDriverCommand> commands);
// A line past `max_line_bytes` is reported and ends the session through
// `commands`.
void classify_codex_stderr(protocol::RuntimeEventSender events, std::shared_ptr<CodexStderrState> state,
                           platform::UniqueFd error_output, CodexCommandSender commands,
                           std::size_t max_line_bytes = kCodexMaxLineBytes);

// Once the child's input is closed: Codex ends within a moment, its
// commands with it. A child still there gets SIGTERM to its group (it keeps
// its commands in sessions of their own and ends them on it), then SIGKILL.
void stop_codex_child(platform::Process& child, const CodexTimings& timings);

// Ends the task's title child, if any, as its own child is ended (input
// closed, then the bounded stop), and waits as long for its thread.
void stop_codex_title_child(CodexTitleChild& title, const CodexTimings& timings);

// A copy of the thread id, looking `checks` times `interval` apart while it
// is missing; none at once when the thread could not be opened. No lock is
// held while it sleeps.
std::optional<std::string> wait_for_codex_thread_id(CodexShared& shared, int checks = 500,
                                                    std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// The text an app-server stderr line is reported with, or nothing when the
// line is not reported. Colour codes are removed first.
std::optional<std::string> codex_stderr_report(std::string_view line);

// The error for a failed exit that no stderr line explained.
std::string codex_exit_message(std::uint32_t code);

// The error for a stream that could not be read to its end, a line past
// the limit included.
std::string codex_read_failed_message(const Error& failure);

}  // namespace orvo::providers::codex
