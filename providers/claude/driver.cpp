/*
 * Starts Claude Code as a child process that exchanges JSON lines over its pipes, and carries the
 * user's commands to it. launch_claude_code plans the arguments, starts the child and gives its
 * pipes to separate reader, writer and stderr threads, with a further step that reports the exit.
 * ClaudeDriverHandle only queues commands; run_claude_driver takes them off the channel and
 * ClaudeWriter turns them into lines. What the threads must agree on, such as the open turn,
 * unanswered questions, stop requests, the title state and the stderr error, is kept in
 * ClaudeShared.
 */
#include "providers/claude/driver.hpp"

#include <thread>

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/claude/input.hpp"
#include "providers/claude/reader.hpp"
#include "providers/claude/session_files.hpp"
#include "providers/common/json_lines.hpp"
#include "providers/common/pipe_lines.hpp"
#include "providers/common/provider_text.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/driver_threads.hpp"
#include "messages/lookup.hpp"

namespace orvo::providers::claude {

namespace rt = protocol::runtime_event;
using protocol::InteractionMode;
using protocol::RuntimeMode;

namespace {

// The driver thread's texts name the program "Claude".
std::string driver_text(std::string_view key, std::string_view error = {}) {
  return messages::message_text(key, {{"provider", "Claude"}, {"error", error}});
}

// The result of the send is dropped, so the threads carry on when nobody receives their events any
// more.
void send(const protocol::RuntimeEventSender& events, protocol::RuntimeEvent event) {
  (void)events.send(std::move(event));
}

// Belongs to the writer thread alone: the input, the remembered model and the request counter need
// no lock. Each handler returns true to go on and false to end the command loop.
class ClaudeWriter {
 public:
  ClaudeWriter(protocol::RuntimeEventSender events, std::string session_id, std::optional<std::string> model,
               std::shared_ptr<ClaudeShared> shared, platform::UniqueFd input, ClaudeTimings timings)
      : events_(std::move(events)),
        session_id_(std::move(session_id)),
        model_(std::move(model)),
        shared_(std::move(shared)),
        input_(std::move(input)),
        timings_(std::move(timings)) {}

  // False once the thread must end.
  bool handle(ClaudeDriverCommand command) {
    return std::visit([this](auto& c) { return on(c); }, command);
  }

  void close_input() { input_.reset(); }

 private:
  bool on(claude_command::Prompt& c) {
    // Counted before the line is written, so the prompt is already part of the turn when Claude
    // Code can first answer it.
    const bool starts_turn = shared_->add_prompt();
    start_title_thread();
    // A prompt during a turn joins it: the turn ends once both are answered.
    if (starts_turn) send(events_, rt::TurnStarted{});
    // A failed write ends the turn in `checked`, also when this prompt had only joined it.
    return checked(write_json_line(input_.get(), build_claude_user_message(c.text)));
  }

  bool on(claude_command::Steer& c) {
    // On the wire a steer is the same user message as a prompt; the difference is that add_steer
    // must accept it first. Without a running turn nothing is written and the text goes back in
    // the rejection.
    if (!shared_->add_steer()) {
      send(events_, rt::SteerRejected{std::move(c.text), driver_text("errors.provider_no_active_turn")});
      return true;
    }
    auto wrote = write_json_line(input_.get(), build_claude_user_message(c.text));
    if (wrote) {
      send(events_, rt::SteerAccepted{std::move(c.text)});
      return true;
    }
    send(events_,
         rt::SteerRejected{std::move(c.text), driver_text("errors.provider_transport_write", wrote.error().diagnostic())});
    // The rejection is already out, so the order of events is SteerRejected, Error and then, if a
    // turn was still open, TurnFinished.
    return checked(std::move(wrote));
  }

  // Only asks for the interruption. No turn is ended here unless the write itself fails.
  bool on(claude_command::Cancel&) {
    return checked(write_json_line(input_.get(), build_claude_interrupt(next_request_id())));
  }

  bool on(claude_command::Respond& c) {
    return checked(write_json_line(input_.get(), build_claude_permission_response(c.request_id, c.option_id)));
  }

  bool on(claude_command::RespondUserInput& c) {
    return checked(
        write_json_line(input_.get(), build_claude_answers_response(c.request_id, c.answers, c.tool_input)));
  }

  bool on(claude_command::ApplyOptions& c) {
    // Model and context window are compared as the single argument they form, so options that lead
    // to the same argument write nothing.
    auto wanted = claude_model_argument(c.options.model, c.options.context_window);
    if (wanted == model_) return true;
    model_ = wanted;
    // Without an argument there is no model to name, so the change is only remembered. Going from
    // A to none and back to A therefore writes one line, for the return to A, because A then
    // differs from the remembered none.
    if (!wanted) return true;
    return checked(write_json_line(input_.get(), build_claude_set_model(next_request_id(), *wanted)));
  }

  bool on(claude_command::StopBackgroundWork& c) {
    auto id = next_request_id();
    {
      // The key is stored under the request id before the line is written, so it can be found as
      // soon as Claude Code answers. The lock is released before the write, which may block.
      std::lock_guard lock(shared_->stop_mutex);
      shared_->pending_stop_requests.insert_or_assign(id, c.key);
    }
    return checked(write_json_line(input_.get(), build_claude_stop_task(id, c.control_id)));
  }

  bool on(claude_command::Shutdown&) { return false; }

  // Interrupts, model changes and stop requests draw on one counter, so no two of them share a
  // number; the first gets 1.
  std::string next_request_id() { return claude_request_id(++counter_); }

  // The common end of the writing handlers. A failed write is reported as an error, closes the
  // turn if take_turn still finds one, and ends the command loop by returning false.
  bool checked(Result<void> wrote) {
    if (wrote) return true;
    send(events_, rt::Error{driver_text("errors.provider_transport_write", wrote.error().diagnostic())});
    if (shared_->take_turn())
      send(events_, rt::TurnFinished{false, driver_text("errors.provider_receive_prompt")});
    write_failed_ = true;
    return false;
  }

  // Called for each prompt, but starts a thread only from state 0. State 1 means a search is
  // running and 2 that a title was found, so after a success no later prompt searches again.
  void start_title_thread() {
    std::uint8_t idle = 0;
    // Check and change are one atomic step, because the title thread stores to the same state when
    // it ends.
    if (!shared_->title_state.compare_exchange_strong(idle, 1)) return;
    // The closure holds its own copies and not `this`, so the search can outlast the writer. The
    // delays are copied because a later prompt may need them for another search.
    auto started = spawn_thread("orvo-claude-title", [events = events_, delays = timings_.title_delays,
                                                      id = session_id_, shared = shared_]() mutable {
      read_claude_title(std::move(events), std::move(delays), std::move(id), std::move(shared));
    });
    // Without a thread nobody else would reset the state; putting it back to 0 lets the next
    // prompt try again.
    if (!started) shared_->title_state.store(0);
  }

 public:
  // Read by run_claude_driver after its loop, where a failed write skips the bounded stop of the
  // child.
  bool write_failed_ = false;

 private:
  protocol::RuntimeEventSender events_;
  std::string session_id_;
  std::optional<std::string> model_;
  std::shared_ptr<ClaudeShared> shared_;
  platform::UniqueFd input_;
  ClaudeTimings timings_;
  std::uint64_t counter_ = 0;
};

// After input is closed: a child still alive gets SIGTERM to its group,
// which Claude Code passes on to the tool shells it keeps in sessions of
// their own, then SIGKILL.
void stop_child_bounded(platform::Process& child, const ClaudeTimings& timings) {
  // A wait that fails counts like a child that has ended: no signal follows. Otherwise the child
  // gets term_after to leave by itself, then kill_after to react to the first signal.
  if (auto ended = child.wait_for(timings.term_after); !ended || *ended) return;
  (void)child.terminate_group();
  if (auto ended = child.wait_for(timings.kill_after); !ended || *ended) return;
  (void)child.kill_group();
}

}  // namespace

std::string claude_exit_message(std::uint32_t code) {
  return messages::message_text("errors.provider_exited",
                                {{"provider", "Claude Code"}, {"status", platform::exit_status_text(code)}});
}

// The plan interaction overrides the runtime mode: full_access together with plan gives "plan",
// not "bypassPermissions".
std::string_view claude_permission_mode_text(RuntimeMode mode, InteractionMode interaction) {
  if (interaction == InteractionMode::plan) return "plan";
  switch (mode) {
    case RuntimeMode::plan: return "plan";
    case RuntimeMode::ask: return "default";
    case RuntimeMode::auto_accept_edits: return "acceptEdits";
    case RuntimeMode::auto_: return "auto";
    case RuntimeMode::full_access: return "bypassPermissions";
  }
  // Reached only by a value outside the enumerators, which is then treated like `ask`.
  return "default";
}

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, and hex digits of either case
// elsewhere. The version digits are not looked at. As the first character must be a hex digit, an
// accepted id cannot begin with a hyphen and be read as an option.
bool is_claude_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

// Works out the arguments and the session id without starting anything, so a cursor that cannot be
// used fails before there is a child to clean up.
Result<ClaudeLaunchPlan> plan_claude_launch(const DriverStartOptions& options) {
  ClaudeLaunchPlan plan;
  std::optional<std::string> resume_id;
  if (options.provider_cursor) {
    // The cursor is a variant over providers; get_if gives null when it holds another provider's
    // cursor, and that is an error instead of a silent new session.
    const auto* claude = std::get_if<protocol::ClaudeResumeCursor>(&*options.provider_cursor);
    if (!claude) {
      return fail("cannot resume Claude Code from a " + std::string(cursor_display_name(*options.provider_cursor)) +
                  " cursor");
    }
    // The session id goes into argv after "--resume": "--version" there
    // would be taken as an option.
    if (!claude->session_id.empty() && !is_claude_id(claude->session_id))
      return fail("invalid Claude Code resume cursor: its session ID is not a UUID");
    if (claude->resume_at && !is_claude_id(*claude->resume_at))
      return fail("invalid Claude Code resume cursor: its message ID is not a UUID");
    plan.resume_at = claude->resume_at;
    if (!claude->session_id.empty()) resume_id = claude->session_id;
  }
  // A cursor with an empty session id starts a new session, just as no cursor does. Choosing the
  // UUID here means the id is known before Claude Code prints anything.
  plan.session_id = resume_id ? *resume_id : Uuid::new_v4().to_string();
  const auto mode_text = claude_permission_mode_text(options.mode, options.interaction_mode);
  // Derived from the resulting text and not from options.mode, so full_access under the plan
  // interaction leaves auto_allow false. The flag is handed to the reader.
  plan.auto_allow = mode_text == "auto" || mode_text == "bypassPermissions";
  plan.args = {"-p",
               "--input-format",
               "stream-json",
               "--output-format",
               "stream-json",
               "--verbose",
               "--include-partial-messages",
               "--thinking-display",
               "summarized",
               "--replay-user-messages",
               "--permission-prompt-tool",
               "stdio",
               "--permission-mode",
               std::string(mode_text)};
  if (mode_text == "bypassPermissions") plan.args.push_back("--dangerously-skip-permissions");
  plan.model_argument = claude_model_argument(options.model, options.context_window);
  if (plan.model_argument) {
    plan.args.push_back("--model");
    plan.args.push_back(*plan.model_argument);
  }
  if (options.reasoning_effort) {
    plan.args.push_back("--effort");
    plan.args.push_back(*options.reasoning_effort);
  }
  // The same id is passed either way: --resume continues the session that has it, --session-id
  // gives it to a new one.
  plan.args.push_back(resume_id ? "--resume" : "--session-id");
  plan.args.push_back(plan.session_id);
  return plan;
}

// ------------------------------------------------------------------ handle

ClaudeDriverHandle::ClaudeDriverHandle(ClaudeCommandSender commands, std::shared_ptr<ClaudeShared> shared,
                                       InteractionMode interaction_mode, RuntimeMode mode)
    : commands_(std::move(commands)), shared_(std::move(shared)), interaction_mode_(interaction_mode), mode_(mode) {}

// Queues the shutdown and returns without waiting; closing the input and stopping the child happen
// on the writer thread.
ClaudeDriverHandle::~ClaudeDriverHandle() { (void)commands_.send(claude_command::Shutdown{}); }

// These calls return nothing, so a command sent after the writer has dropped its receiver is lost
// without notice.
void ClaudeDriverHandle::prompt(std::string text) { (void)commands_.send(claude_command::Prompt{std::move(text)}); }
void ClaudeDriverHandle::steer(std::string text) { (void)commands_.send(claude_command::Steer{std::move(text)}); }
void ClaudeDriverHandle::cancel() { (void)commands_.send(claude_command::Cancel{}); }

void ClaudeDriverHandle::stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) {
  (void)commands_.send(claude_command::StopBackgroundWork{std::move(key), std::move(control_id)});
}

void ClaudeDriverHandle::respond(std::string request_id, std::string option_id) {
  (void)commands_.send(claude_command::Respond{std::move(request_id), std::move(option_id)});
}

// The answer has to carry the tool input that came with the question, which is kept in
// pending_questions until now. Taking it out under the lock makes each question answerable once:
// an unknown id or a second answer sends nothing.
void ClaudeDriverHandle::respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) {
  std::optional<json::Value> input;
  {
    std::lock_guard lock(shared_->questions_mutex);
    if (auto found = shared_->pending_questions.find(request_id); found != shared_->pending_questions.end()) {
      input = std::move(found->second);
      shared_->pending_questions.erase(found);
    }
  }
  if (!input) return;
  (void)commands_.send(claude_command::RespondUserInput{std::move(request_id), std::move(answers), std::move(*input)});
}

bool ClaudeDriverHandle::apply_options(SessionOptions options) {
  // Both modes went into the child's arguments at launch and no command here changes them, so a
  // different mode is refused with false.
  if (options.interaction_mode != interaction_mode_ || options.mode != mode_) return false;
  // True means that the command was queued, not that Claude Code has switched its model.
  return commands_.send(claude_command::ApplyOptions{std::move(options)}).has_value();
}

// ----------------------------------------------------------------- threads

void run_claude_driver(protocol::RuntimeEventSender events, Receiver<ClaudeDriverCommand> commands,
                       std::string session_id, std::optional<std::string> model_argument,
                       std::shared_ptr<ClaudeShared> shared, platform::UniqueFd input,
                       std::shared_ptr<platform::Process> child, ClaudeTimings timings) {
  // Copied first, because the timings are moved into the writer and the stop after the loop still
  // needs them.
  const ClaudeTimings teardown = timings;
  ClaudeWriter writer(std::move(events), std::move(session_id), std::move(model_argument), std::move(shared),
                      std::move(input), std::move(timings));
  // Ends when a handler returns false, after Shutdown or a failed write, or when recv gives no
  // further command.
  while (auto command = commands.recv()) {
    if (!writer.handle(std::move(*command))) break;
  }
  // End of input lets Claude Code finish and exit; further sends fail.
  writer.close_input();
  { auto dropped = std::move(commands); }
  if (!writer.write_failed_ && child) stop_child_bounded(*child, teardown);
}

void read_claude_stderr(protocol::RuntimeEventSender events, std::shared_ptr<ClaudeShared> shared,
                        platform::UniqueFd error_output) {
  // Only the lines the error extraction can use are kept: from the first
  // one mentioning "error", at most as many as it looks at.
  constexpr std::size_t kKeptLines = 6;
  std::vector<std::string> kept;
  for_each_pipe_line(error_output.get(), [&](std::string_view line) {
    // Lines beyond the limit are still read and thrown away. Stopping early would let the pipe
    // fill up and block the child on its next write to stderr.
    if (trim_white_space(line).empty() || kept.size() >= kKeptLines) return;
    // Only the first kept line has to mention "error", in any case. From "warming up", "Error: x",
    // an empty line and "at y", the kept ones are "Error: x" and "at y".
    if (kept.empty() && to_ascii_lower(line).find("error") == std::string::npos) return;
    kept.emplace_back(line);
  });
  error_output.reset();
  auto text = extract_stderr_error(kept);
  if (!text) return;
  std::string message = "Claude Code: " + *text;
  {
    // Kept besides being sent, because the exit report consults it to see whether an error already
    // explains the exit. The lock covers the store alone, not the send.
    std::lock_guard lock(shared->stderr_mutex);
    shared->stderr_error = message;
  }
  send(events, rt::Error{std::move(message)});
}

// The title thread's body: looks in the session files after each delay until a title that is not
// blank turns up. A failed read, a missing title and a blank one all lead to the next delay.
void read_claude_title(protocol::RuntimeEventSender events, std::vector<std::chrono::milliseconds> delays,
                       std::string session_id, std::shared_ptr<ClaudeShared> shared) {
  for (const auto delay : delays) {
    std::this_thread::sleep_for(delay);
    auto info = read_claude_session_title(session_id);
    if (!info || !info->title) continue;
    const auto title = trim_white_space(*info->title);
    if (title.empty()) continue;
    send(events, rt::AutoTitleUpdated{std::string(title)});
    shared->title_state.store(2);
    return;
  }
  // Back to idle once the delays are used up, so the next prompt starts a new search.
  shared->title_state.store(0);
}

Result<std::shared_ptr<ClaudeDriverHandle>> launch_claude_code(DriverStartOptions options,
                                                               protocol::RuntimeEventSender events,
                                                               ClaudeTimings timings) {
  // ORVO_TRY returns the error to the caller at once, at this point before any process exists.
  auto plan = ORVO_TRY(plan_claude_launch(options));
  auto command = new_child_command(options.binary);
  prepend_tool_dirs_to_path(command);
  command.working_dir = options.cwd;
  command.args = std::move(plan.args);
  // The closure says how to stop the child if the launch is given up. writer_started releases that
  // duty, since from then on run_claude_driver sees to the child's end.
  auto launched =
      ORVO_TRY(start_driver_child(std::move(command), "failed to start `claude` in streaming-input mode", "Claude",
                                  [timings](platform::Process& child) { stop_child_bounded(child, timings); }));
  auto child = launched.process;

  // Sent before any thread runs, so it comes ahead of every event those threads send.
  send(events, rt::Connected{protocol::ClaudeResumeCursor{plan.session_id, plan.resume_at}});

  auto [command_sender, command_receiver] = channel<ClaudeDriverCommand>();
  auto shared = std::make_shared<ClaudeShared>();

  // The reader gets a command sender of its own. Losing the handle therefore need not close the
  // channel; the Shutdown from the handle's destructor is what ends the writer's loop.
  ClaudeReaderContext reader_context{plan.session_id, events, command_sender, shared, plan.auto_allow};
  // The receiver and the descriptors are held through shared pointers, which keeps the closures
  // capturing them copyable. Each closure moves its content out when it runs, so it must run only
  // once.
  auto receiver = std::make_shared<Receiver<ClaudeDriverCommand>>(std::move(command_receiver));
  auto input_fd = std::make_shared<platform::UniqueFd>(std::move(launched.input));
  auto error_fd = std::make_shared<platform::UniqueFd>(std::move(launched.error_output));
  // writer_started and shutdown capture locals by reference, so they must not be called after this
  // function returns. The thread bodies own what they use, as they outlive it.
  ORVO_TRY_VOID(start_driver_threads({
      .program = "claude",
      .reader = [context = std::move(reader_context),
                 fd = std::make_shared<platform::UniqueFd>(std::move(launched.output))]() mutable {
        run_claude_reader(std::move(context), std::move(*fd));
      },
      .writer = [events, receiver, id = plan.session_id, model = plan.model_argument, shared, input_fd, child,
                 timings]() mutable {
        run_claude_driver(std::move(events), std::move(*receiver), std::move(id), std::move(model),
                          std::move(shared), std::move(*input_fd), std::move(child), std::move(timings));
      },
      .stderr_reader = [events, shared, error_fd]() mutable {
        read_claude_stderr(std::move(events), std::move(shared), std::move(*error_fd));
      },
      .wait_exit = [child, events, shared](std::thread reader, std::thread stderr_reader) mutable {
        // Receives both reading threads, so the exit can be reported with regard to what they
        // still had to read.
        report_driver_child_exit(std::move(child), std::move(events), std::move(reader), std::move(stderr_reader),
                                 {.explained = stderr_error_kept(shared->stderr_mutex, shared->stderr_error),
                                  .exit_error = claude_exit_message});
      },
      .writer_started = [&launched] { launched.abandon.release(); },
      .shutdown = [&command_sender] { (void)command_sender.send(claude_command::Shutdown{}); },
  }));
  // The handle keeps the launch modes for apply_options to compare with, and shares the
  // ClaudeShared that the threads use.
  return std::make_shared<ClaudeDriverHandle>(std::move(command_sender), std::move(shared), options.interaction_mode,
                                              options.mode);
}

}  // namespace orvo::providers::claude
