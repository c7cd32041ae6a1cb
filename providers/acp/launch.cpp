/*
 * Starts an agent process and runs its ACP session on a thread of its own, while the caller holds
 * a handle that queues commands for it. launch_acp_agent makes the plan and the command channel
 * and moves a context into the thread. There run_acp_connection starts the child, has a second
 * thread collect its standard error, and runs connection and session until they end; then it stops
 * the agent in stages. The two threads share the tail under its mutex. The last event sent is
 * ProcessExited, after the error if there was one.
 */
#include "providers/acp/launch.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/thread.hpp"
#include "base/unicode.hpp"
#include "platform/process.hpp"
#include "providers/acp/permission.hpp"
#include "providers/acp/question.hpp"
#include "providers/acp/title.hpp"
#include "providers/acp/update.hpp"
#include "providers/common/command_env.hpp"
#include "providers/common/driver_child.hpp"
#include "providers/common/driver_factory.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/common/held_sends.hpp"
#include "providers/common/login_environment.hpp"
#include "providers/common/provider_text.hpp"

namespace orvo::providers::acp {

namespace rt = protocol::runtime_event;
using protocol::ProviderKind;

// The Kimi defaults report a log of size 0 and no turn failure. The computer-use default is an
// error, so with it plan_acp_launch fails for a Grok task that has computer use enabled.
AcpServices default_acp_services() {
  AcpServices services;
  services.kimi_wire_log_size = [](std::string_view) -> std::uint64_t { return 0; };
  services.kimi_turn_failure = [](std::string_view, std::uint64_t) -> std::optional<std::string> {
    return std::nullopt;
  };
  services.start_grok_title_thread = [](std::optional<std::filesystem::path> home, std::string session_id,
                                        std::shared_ptr<GrokTitleState> state, protocol::RuntimeEventSender events) {
    start_grok_title_thread(std::move(home), std::move(session_id), std::move(state), std::move(events));
  };
  services.prepare_grok_computer_use = [](protocol::RuntimeEventSender) -> Result<AcpComputerUse> {
    return fail("Computer Use helper is missing from this Orvo build");
  };
  services.session_update = handle_acp_session_update;
  return services;
}

// Blank lines are not kept, so they cannot push out useful ones. At the limit the oldest line
// makes room for the new one.
void keep_acp_stderr_tail(AcpStderrTail& tail, std::string line) {
  if (trim_white_space(line).empty()) return;
  std::lock_guard lock(tail.mutex);
  if (tail.lines.size() >= kStderrTailLines) tail.lines.pop_front();
  tail.lines.push_back(std::move(line));
}

// ------------------------------------------------------------------ launch

namespace {

std::string display_text(std::string_view bytes) { return utf8_lossy(bytes); }

std::string_view display_name(ProviderKind kind) { return provider_info(kind).display_name; }

// Takes the stored session (and a Cursor task's fork context) from a cursor
// of the task's own provider; any other provider's cursor is refused.
Result<void> take_cursor(ProviderKind kind, const protocol::ProviderResumeCursor& cursor, AcpSessionConfig& session) {
  const auto provider = cursor_provider(cursor);
  if (provider != kind) {
    return fail("cannot resume " + std::string(display_name(kind)) + " from a " + std::string(display_name(provider)) +
                " cursor");
  }
  if (const auto* own = std::get_if<protocol::CursorResumeCursor>(&cursor)) session.branch_context = own->fork_context;
  session.resume_session_id = protocol::get_resume_cursor_id(cursor);
  return {};
}

bool speaks_acp(ProviderKind kind) {
  return kind == ProviderKind::cursor || kind == ProviderKind::fx || kind == ProviderKind::grok ||
         kind == ProviderKind::kimi;
}

}  // namespace

Result<AcpLaunchPlan> plan_acp_launch(ProviderKind kind, const DriverStartOptions& options, const AcpServices& services,
                                      const protocol::RuntimeEventSender& events) {
  AcpLaunchPlan plan;
  auto& session = plan.session;
  // A cursor of another provider and a provider without ACP are both refused before computer use
  // is prepared.
  if (options.provider_cursor) ORVO_TRY_VOID(take_cursor(kind, *options.provider_cursor, session));
  if (!speaks_acp(kind)) return fail(std::string(display_name(kind)) + " does not speak the Agent Client Protocol");

  auto& args = plan.process.args;
  // Grok with the effort "high" gets `agent --reasoning-effort high stdio`; an empty effort counts
  // as none. The others get `acp` alone, and their model and effort travel only in the session
  // settings below.
  if (kind == ProviderKind::grok) {
    args = {"agent"};
    if (options.reasoning_effort && !options.reasoning_effort->empty()) {
      args.push_back("--reasoning-effort");
      args.push_back(*options.reasoning_effort);
    }
    args.push_back("stdio");
  } else {
    args = {"acp"};
  }
  if (kind == ProviderKind::grok && options.computer_use_enabled) {
    plan.computer_use = ORVO_TRY(services.prepare_grok_computer_use(events));
    // The same home goes to the session and, as GROK_HOME, to the process, so both use one
    // directory.
    session.grok_home = plan.computer_use->grok_home;
    args.push_back("--rules=" + plan.computer_use->rules);
  }

  // The paths are checked, not converted: replacing bad bytes would name a different file.
  if (!is_valid_utf8(options.binary.native())) return fail("the ACP executable path is not valid UTF-8");
  if (!is_valid_utf8(options.cwd.native())) return fail("the ACP working directory is not valid UTF-8");

  plan.process.program = options.binary.native();
  // The order matters, as later entries replace earlier ones. The shell's environment is the base,
  // the PATH built for the binary replaces the shell's, and the computer-use values replace
  // variables of the same name that the user has set.
  auto& env = plan.process.env;
  for (const auto& [name, value] : captured_shell_environment())
    env.insert_or_assign(display_text(name), display_text(value));
  if (auto path = build_child_path(options.binary)) env.insert_or_assign("PATH", display_text(*path));
  if (kind == ProviderKind::grok) env.insert_or_assign("GROK_OAUTH2_REFERRER", "orvo");
  if (const auto& use = plan.computer_use) {
    env.insert_or_assign("GROK_HOME", display_text(use->grok_home.native()));
    env.insert_or_assign("ORVO_COMPUTER_USE_SERVER", display_text(use->helper.native()));
    env.insert_or_assign("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", display_text(use->process_directory.native()));
    // Without a path of its own, a GROK_AUTH_PATH from the shell's environment stays in force.
    if (use->auth_path) env.insert_or_assign("GROK_AUTH_PATH", display_text(use->auth_path->native()));
  }

  session.cwd = options.cwd.native();
  session.model = options.model;
  session.reasoning_effort = options.reasoning_effort;
  session.runtime_mode = options.mode;
  session.interaction_mode = options.interaction_mode;
  return plan;
}

// ------------------------------------------------------------------ handle

AcpDriverHandle::AcpDriverHandle(std::optional<AcpComputerUse> computer_use, Sender<AcpDriverCommand> commands,
                                 bool supports_steer, protocol::RuntimeMode mode,
                                 protocol::InteractionMode interaction_mode)
    : computer_use_(std::move(computer_use)),
      commands_(std::move(commands)),
      supports_steer_(supports_steer),
      mode_(mode),
      interaction_mode_(interaction_mode) {}

// Shutdown is sent before the sender is dropped, so it comes behind the commands already queued.
// Nothing here waits for the agent to end; the connection thread stops it in its own time. The
// computer-use data is released last, since its directory is needed for the removal above.
AcpDriverHandle::~AcpDriverHandle() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_directory);
  (void)commands_->send(acp_command::Shutdown{});
  commands_.reset();
  computer_use_.reset();
}

// The calls below only queue a command and ignore a failed send. The end of the agent is told by
// the ProcessExited event, not by these calls.
void AcpDriverHandle::prompt(std::string text) { (void)commands_->send(acp_command::Prompt{std::move(text)}); }
void AcpDriverHandle::steer(std::string text) { (void)commands_->send(acp_command::Steer{std::move(text)}); }
void AcpDriverHandle::cancel() { (void)commands_->send(acp_command::Cancel{}); }

void AcpDriverHandle::cancel_computer_use() {
  // Runs on the caller's thread, not through the queue, so it takes effect even while the session
  // is busy. Without computer use there is nothing to remove.
  if (computer_use_) remove_numbered_process_files(computer_use_->process_directory);
}

void AcpDriverHandle::respond(std::string request_id, std::string option_id) {
  (void)commands_->send(acp_command::Respond{std::move(request_id), std::move(option_id)});
}

void AcpDriverHandle::respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) {
  (void)commands_->send(acp_command::RespondUserInput{std::move(request_id), std::move(answers)});
}

bool AcpDriverHandle::apply_options(SessionOptions options) {
  // The modes are compared with those given at launch. If either differs, nothing is queued and
  // the caller gets false. True means the command was queued, not that the agent has taken the
  // options.
  if (options.mode != mode_ || options.interaction_mode != interaction_mode_) return false;
  return commands_->send(acp_command::ApplyOptions{std::move(options)}).has_value();
}

// -------------------------------------------------------------- connection

namespace {

// Reads the agent's standard error into the tail, line by line, until it
// ends; then marks the tail closed.
void read_acp_stderr(platform::UniqueFd fd, std::shared_ptr<AcpStderrTail> tail) {
  std::string line;
  // Set once a line has outgrown kStderrLineBytes; the rest of it is then skipped up to its
  // newline, over as many reads as that takes. This bounds the memory a single line can use.
  bool cut = false;
  const auto finish_line = [&] {
    if (cut) line += "… [stderr line truncated]";
    // The conversion works on the whole line, because a read or the cut can split a multi-byte
    // character.
    keep_acp_stderr_tail(*tail, utf8_lossy(line));
    line.clear();
    cut = false;
  };
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The end of the stream and a read error both end the reading.
    if (got <= 0) break;
    std::string_view rest(buffer, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // Without a newline `end` is npos and the piece is all that is left. It stays in `line`
      // until the next read brings more.
      const auto piece = rest.substr(0, end);
      if (!cut) {
        // line never grows past kStderrLineBytes, so this cannot wrap below zero. With room for 10
        // bytes, a piece of 10 fits whole, while one of 25 adds 10 and sets `cut`.
        const auto room = kStderrLineBytes - line.size();
        line.append(piece.substr(0, room));
        cut = piece.size() > room;
      }
      if (end == std::string_view::npos) break;
      // Takes off the carriage return of a CRLF ending. In a cut line the last byte kept is not
      // the end of the line, so it stays.
      if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
      finish_line();
      rest.remove_prefix(end + 1);
    }
  }
  // A last line without a newline is kept too.
  if (!line.empty()) finish_line();
  fd.reset();
  {
    std::lock_guard lock(tail->mutex);
    tail->closed = true;
  }
  // Wakes run_acp_connection, which waits for the tail to be complete before the error text is
  // chosen.
  tail->closed_changed.notify_all();
}

// After its input is closed: an agent still alive gets SIGTERM to its
// group, which lets it end the children it keeps, then SIGKILL.
Result<platform::ExitStatus> stop_agent(platform::Process& child, const AcpTimings& timings) {
  // wait_for gives an error, a status, or an empty value when the time ran out. The first two end
  // the stop here; only the empty value leads on to the next signal. The second wait is read the
  // same way.
  if (auto ended = child.wait_for(timings.term_after); !ended || *ended)
    return ended ? Result<platform::ExitStatus>(**ended) : fail(ended.error());
  (void)child.terminate_group();
  if (auto ended = child.wait_for(timings.kill_after); !ended || *ended)
    return ended ? Result<platform::ExitStatus>(**ended) : fail(ended.error());
  (void)child.kill_group();
  // This wait has no limit, as SIGKILL cannot be caught or ignored.
  return child.wait();
}

}  // namespace

// The handlers keep a reference to the client, so it has to outlive the connection they are given
// to.
RpcHandlers acp_handlers(AcpClient& client, std::shared_ptr<const AcpServices> services) {
  RpcHandlers handlers;
  handlers.requests.push_back([&client](RpcRequest& request, ReplyHandle& reply) {
    if (request.method != "session/request_permission") return false;
    handle_acp_permission_request(client, request, reply);
    return true;
  });
  handlers.requests.push_back(
      [&client](RpcRequest& request, ReplyHandle& reply) { return handle_acp_extension_request(client, request, reply); });
  // The events of the updates of one read go on together: the events
  // thread wakes once a read, not once an update. Anything else the agent
  // sends hands them on first.
  auto updates = std::make_shared<HeldSends<protocol::RuntimeEvent>>(client.events);
  handlers.hand_on = [updates] { updates->flush(); };
  handlers.notifications.push_back([&client, services, updates](RpcNotification& notification) {
    if (notification.method != "session/update") {
      updates->flush();
      return false;
    }
    // Suppressed updates count as handled: they give no events and do not reach the extension
    // handler.
    if (client.suppress_updates->load()) return true;
    if (services->session_update)
      services->session_update(notification.params, *client.update_state, updates->sender(), client.kind);
    return true;
  });
  // Other requests, file-system and terminal ones included, are declined.
  handlers.notifications.push_back([&client, services](RpcNotification& notification) {
    // Takes whatever notification is left, so a handler added after this one would never be
    // called.
    handle_acp_extension_notification(client, *services, notification);
    return true;
  });
  return handlers;
}

std::expected<void, RpcError> run_acp_connection(AcpConnectionContext& context) {
  platform::ProcessCommand command(context.process.program);
  command.args = context.process.args;
  for (const auto& [name, value] : context.process.env) command.set_env(name, value);
  // The function passed along stops the child if this run is abandoned before its own stop below.
  auto launched = start_driver_child(std::move(command), "failed to start the agent", context.display_name,
                                     [timings = context.timings](platform::Process& child) {
                                       (void)stop_agent(child, timings);
                                     });
  {
    // Its standard error ends now: the tail need not wait for it.
    std::lock_guard lock(context.tail->mutex);
    context.tail->closed = !launched;
  }
  if (!launched) return std::unexpected(RpcError{kInternalError, launched.error().diagnostic(), std::nullopt});
  auto& child = *launched->process;

  // Shared with the thread's function so that the descriptor is still at hand here if the thread
  // cannot be started.
  auto error_fd = std::make_shared<platform::UniqueFd>(std::move(launched->error_output));
  if (auto started =
          spawn_thread("orvo-acp-stderr",
                       [error_fd, tail = context.tail]() mutable { read_acp_stderr(std::move(*error_fd), tail); });
      !started) {
    // With no reader, the tail is marked closed here; otherwise the wait at the end would last the
    // full stderr_drain. The agent itself runs on without its error text.
    error_fd->reset();
    std::lock_guard lock(context.tail->mutex);
    context.tail->closed = true;
  }

  std::optional<std::expected<void, RpcError>> result;
  bool transport_ended = false;
  {
    // The order of these objects matters: the session goes first, then the connection, then the
    // client that the handlers refer to. Leaving the block closes the agent's input and output,
    // which stop_agent below counts on as the first request to end.
    AcpClient client{.events = context.events, .kind = context.kind};
    client.mode = context.session.runtime_mode;
    client.grok_home = context.session.grok_home;
    AcpConnection connection(std::move(launched->input), std::move(launched->output),
                             acp_handlers(client, context.services));
    connection.set_answer_limits(context.timings.initialize_limit, context.timings.answer_limit);
    // A command from the handle now wakes the poll, and the loop calls take_commands. The handle
    // may outlive the connection, which the waker allows for.
    context.commands.set_notify(connection.waker());
    AcpSession session(connection, client, context.services, std::move(context.commands), context.session);
    result = connection.run([&] { session.start(); }, [&] { session.take_commands(); });
    transport_ended = connection.output_ended();
    if (!*result) {
      // No answer will end the prompts in flight now.
      std::lock_guard lock(client.in_flight->mutex);
      // Noted before the list is cleared, so that the thread can close the open turn with an event
      // of its own. This is done only when the connection ended with an error.
      context.turn_cut_short = !client.in_flight->entries.empty();
      client.in_flight->entries.clear();
    }
  }
  // The connection is gone and with it the agent's input and output; its
  // end is this stop's, not an abandon's.
  launched->abandon.release();
  // The status is taken whatever the result was, so the child is waited for on this path too.
  auto status = stop_agent(child, context.timings);
  note_driver_child_ended();
  // If the agent's output ended, its exit status tells more than that its output was closed. If
  // the connection ended in another way, the status would only reflect our own signals, so the
  // result stays.
  if (transport_ended && status)
    result = std::unexpected(
        RpcError{kInternalError, "the agent exited with " + platform::exit_status_text(*status), std::nullopt});

  std::unique_lock lock(context.tail->mutex);
  // Returns at once if the tail is already closed. The wait is bounded because a process the agent
  // started can hold its standard error open after the agent has ended.
  context.tail->closed_changed.wait_for(lock, context.timings.stderr_drain, [&] { return context.tail->closed; });
  return std::move(*result);
}

void run_acp_connection_thread(AcpConnectionContext context) {
  auto events = context.events;
  auto result = run_acp_connection(context);
  // A clean end sends ProcessExited alone. After an error the order is Error, TurnFinished if a
  // prompt was cut short, then ProcessExited.
  if (!result) {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(context.tail->mutex);
      // Copied under the lock and searched outside it, as the reader may still be adding lines if
      // the drain time ran out.
      lines.assign(context.tail->lines.begin(), context.tail->lines.end());
    }
    // The agent's own error text is preferred; the connection's error is used when none is found
    // in the tail.
    auto message = extract_stderr_error(lines);
    (void)events.send(rt::Error{context.display_name + ": " + (message ? *message : rpc_error_text(result.error()))});
    if (context.turn_cut_short) (void)events.send(rt::TurnFinished{false, std::nullopt});
  }
  (void)events.send(rt::ProcessExited{});
}

Result<std::shared_ptr<AcpDriverHandle>> launch_acp_agent(ProviderKind kind, DriverStartOptions options,
                                                          protocol::RuntimeEventSender events, AcpServices services,
                                                          AcpTimings timings) {
  // What the plan refuses is returned to the caller directly. A process that fails to start is
  // found only on the thread and arrives as an Error event.
  auto plan = ORVO_TRY(plan_acp_launch(kind, options, services, events));
  auto [command_sender, command_receiver] = channel<AcpDriverCommand>();
  auto context = std::make_shared<AcpConnectionContext>(AcpConnectionContext{
      .events = events,
      .process = std::move(plan.process),
      .session = std::move(plan.session),
      .display_name = std::string(display_name(kind)),
      .commands = std::move(command_receiver),
      .tail = std::make_shared<AcpStderrTail>(),
      .kind = kind,
      .services = std::make_shared<const AcpServices>(std::move(services)),
      .timings = timings,
  });
  // The context is moved out of its shared holder once, by the new thread, which owns it from then
  // on.
  auto started = spawn_thread("orvo-" + std::string(acp_agent_id(kind)) + "-acp",
                              [context]() mutable { run_acp_connection_thread(std::move(*context)); });
  if (!started)
    return fail(
        std::move(started.error()).context("failed to start " + std::string(display_name(kind)) + " ACP runtime"));
  // The computer-use data goes to the handle, not the thread, so it lives as long as the handle.
  // Steering is marked as supported for all agents but Fx, and the two modes are kept for the
  // check in apply_options.
  return std::make_shared<AcpDriverHandle>(std::move(plan.computer_use), std::move(command_sender),
                                           kind != ProviderKind::fx, options.mode, options.interaction_mode);
}

}  // namespace orvo::providers::acp
