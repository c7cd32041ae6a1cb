/*
 * Starts an OpenCode session's reader and driver threads and gives the caller a handle to them.
 * Prompts, steering, cancels and answers travel as commands over a channel to the driver thread,
 * while forks and rollbacks call the server directly on the caller's thread. Permission state is
 * shared with the reader, which gets it to record requests, and the handle turns one answer into
 * one or more replies. Teardown silences the event stream before it lets go of the server.
 */
#include "providers/opencode/handle.hpp"

#include <fmt/format.h>

#include "base/thread.hpp"
#include "providers/common/driver_teardown.hpp"
#include "providers/opencode/driver.hpp"
#include "providers/opencode/fork.hpp"

namespace orvo::providers::opencode {

namespace cmd = opencode_command;

// With A, B and C pending, answering A with "always" stores A's patterns as rules. If they cover B
// but not C, the result is "once" for A and for B, and C stays pending.
std::vector<std::pair<std::string, std::string>> record_permission_answer(OpenCodePermissionState& state,
                                                                           const std::string& request_id,
                                                                           const std::string& option) {
  std::vector<std::pair<std::string, std::string>> replies;
  // Held to the end, so the pending requests, the rules and the answered ids change together. The
  // caller sends the replies after it is released.
  std::lock_guard lock(state.mutex);
  // Answered already, here or in another window, or no longer asked:
  // OpenCode would answer a second reply with 404.
  if (!state.pending.contains(request_id) && state.answered.contains(request_id)) return replies;
  // Stays empty for an id in neither set. Such a request still gets its reply, but there are no
  // patterns to make rules from.
  std::optional<PendingOpenCodePermission> removed;
  if (auto found = state.pending.find(request_id); found != state.pending.end()) {
    removed = std::move(found->second);
    state.pending.erase(found);
  }
  if (option == "always") {
    if (removed)
      for (const auto& pattern : removed->always) state.always_rules.emplace(removed->permission, pattern);
    // The rule is kept here, so OpenCode is told only "once". The answered request comes first,
    // before those the new rules cover.
    replies.emplace_back(request_id, "once");
    for (auto it = state.pending.begin(); it != state.pending.end();) {
      if (covered_by_rules(it->second, state.always_rules)) {
        // The id is copied before the erase, which destroys the key; `erase` then gives the next
        // valid position.
        replies.emplace_back(it->first, "once");
        it = state.pending.erase(it);
      } else {
        ++it;
      }
    }
  } else {
    // OpenCode takes only "once", "always" and "reject"; anything else
    // would leave the request waiting for the rest of the turn.
    replies.emplace_back(request_id, option == "once" ? "once" : "reject");
  }
  // Includes the requests approved by a rule, so a late answer to one of them stops at the check
  // above and sends nothing.
  for (const auto& [id, reply] : replies) state.answered.insert(id);
  return replies;
}

// The permission state and the event socket must not be null, as they are used without a check.
// The server pointer may become empty later, once teardown takes it.
OpenCodeDriverHandle::OpenCodeDriverHandle(OpenCodeCommandSender commands, std::string session_id,
                                           std::optional<OpenCodeComputerUse> computer_use,
                                           std::shared_ptr<OpenCodePermissionState> permission_state,
                                           std::shared_ptr<OpenCodeEventSocket> event_socket,
                                           std::shared_ptr<OpenCodeServer> server,
                                           protocol::InteractionMode interaction_mode,
                                           protocol::RuntimeMode runtime_mode)
    : commands_(std::move(commands)),
      session_id_(std::move(session_id)),
      computer_use_(std::move(computer_use)),
      permission_state_(std::move(permission_state)),
      event_socket_(std::move(event_socket)),
      server_(std::move(server)),
      interaction_mode_(interaction_mode),
      runtime_mode_(runtime_mode) {}

OpenCodeDriverHandle::~OpenCodeDriverHandle() { shut_down(); }

// Can run twice, once directly and again from the destructor: the second run finds no server and
// only repeats the other steps.
void OpenCodeDriverHandle::shut_down() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_dir);
  // Comes before the server is released. If the server stopped first, the reader would see its
  // stream end and report an exit.
  shutdown_event_stream(*event_socket_);
  std::shared_ptr<OpenCodeServer> server;
  {
    std::lock_guard lock(server_mutex_);
    // Only the move happens under the lock. The reference is dropped after it, so a fork on
    // another thread does not wait while a server stops.
    server = std::move(server_);
  }
  server.reset();
  (void)commands_.send(cmd::Shutdown{});
}

// The result of the send is dropped here and in the methods below, so a command that can't be
// delivered is lost without a report.
void OpenCodeDriverHandle::prompt(std::string text) { (void)commands_.send(cmd::Prompt{std::move(text)}); }
void OpenCodeDriverHandle::steer(std::string text) { (void)commands_.send(cmd::Steer{std::move(text)}); }
void OpenCodeDriverHandle::cancel() { (void)commands_.send(cmd::Cancel{}); }

// Sends the driver no command: only the numbered process files go, and the turn is left alone.
void OpenCodeDriverHandle::cancel_computer_use() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_dir);
}

// One answer may send several replies, or none if the request was already answered.
void OpenCodeDriverHandle::respond(std::string request_id, std::string option_id) {
  for (auto& [id, reply] : record_permission_answer(*permission_state_, request_id, option_id))
    (void)commands_.send(cmd::Respond{std::move(id), std::move(reply)});
}

void OpenCodeDriverHandle::respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) {
  (void)commands_.send(cmd::RespondUserInput{std::move(request_id), std::move(answers)});
}

// Compares only the interaction mode and the runtime mode, which are fixed at launch. False means
// the running session does not match them; nothing is changed either way.
bool OpenCodeDriverHandle::apply_options(SessionOptions options) {
  return options.interaction_mode == interaction_mode_ && options.mode == runtime_mode_;
}

Result<protocol::ProviderResumeCursor> OpenCodeDriverHandle::fork(std::uint64_t turns_to_remove) {
  std::shared_ptr<OpenCodeServer> server;
  {
    std::lock_guard lock(server_mutex_);
    // The copy keeps the server alive through both requests, even if teardown takes `server_`
    // meanwhile.
    server = server_;
  }
  if (!server) return fail("OpenCode driver is shutting down");
  const auto turns = ORVO_TRY(list_opencode_messages(*server, session_id_));
  // Checked before the subtraction below, which is unsigned: 2 turns minus 3 would wrap to a huge
  // count.
  if (turns.size() < turns_to_remove)
    return fail(fmt::format("OpenCode has only {} native turns, but Orvo needs to remove {}", turns.size(),
                            turns_to_remove));
  // Turns to remove become turns to keep: with 5 turns and 2 to remove, 3 are kept and the fourth
  // is the first one left out.
  return post_opencode_fork(*server, session_id_, turns, turns.size() - turns_to_remove);
}

// Zero turns succeeds with no cursor and asks the server nothing. Otherwise the rollback is a
// fork: the cursor names a new session, while this handle keeps its own session id.
Result<std::optional<protocol::ProviderResumeCursor>> OpenCodeDriverHandle::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<protocol::ProviderResumeCursor>{};
  return ORVO_TRY(fork(turns));
}

Result<std::shared_ptr<OpenCodeDriverHandle>> launch_opencode(DriverStartOptions options,
                                                             protocol::RuntimeEventSender events,
                                                             const OpenCodeLaunchContext& context) {
  auto session = ORVO_TRY(open_opencode_session(options, events, context));

  // The reader and the handle each hold a sender; the single receiver goes to the driver.
  auto [commands, command_receiver] = channel<OpenCodeDriverCommand>();
  // The turn flag links the reader and the driver, while the permission state and the event socket
  // link the reader and the handle.
  auto turn_flag = std::make_shared<OpenCodeTurnFlag>();
  auto permission_state = std::make_shared<OpenCodePermissionState>();
  auto event_socket = std::make_shared<OpenCodeEventSocket>();
  const bool auto_approve =
      options.mode == protocol::RuntimeMode::auto_ || options.mode == protocol::RuntimeMode::full_access;

  // Takes copies, since the same events, sender and shared state are needed again for the driver
  // and the handle below.
  OpenCodeReaderContext reader{
      .shared = {.events = events,
                 .commands = commands,
                 .model_state = session.model_state,
                 .permission_state = permission_state,
                 .turn_flag = turn_flag,
                 .auto_approve = auto_approve},
      .session_id = session.session_id,
      .event_socket = event_socket,
      .endpoint = session.server->endpoint()};
  // Started first: if this fails, no driver thread exists yet and the launch can simply return the
  // error.
  ORVO_TRY_VOID(spawn_thread("orvo-opencode-events",
                             [reader = std::move(reader)]() mutable { read_opencode_events(std::move(reader)); }));

  auto driver = std::make_shared<OpenCodeDriverContext>(OpenCodeDriverContext{
      .events = std::move(events),
      .commands = std::move(command_receiver),
      .session_id = session.session_id,
      .model = options.model,
      .turn_flag = turn_flag,
      .agent = session.agent,
      .server = session.server});
  // The lambda holds a pointer to the context and moves the contents out once the thread runs, so
  // the driver then owns the receiver.
  auto started = spawn_thread("orvo-opencode-driver", [driver]() mutable {
    run_opencode_driver(std::move(*driver));
  });
  if (!started) {
    // The reader already runs: it must end without a report.
    shutdown_event_stream(*event_socket);
    return std::unexpected(std::move(started.error()));
  }
  // The shared pieces are moved only here, after both threads have started; the failure path above
  // still needs the event socket.
  return std::make_shared<OpenCodeDriverHandle>(std::move(commands), std::move(session.session_id),
                                                std::move(session.computer_use), std::move(permission_state),
                                                std::move(event_socket), std::move(session.server),
                                                options.interaction_mode, options.mode);
}

}  // namespace orvo::providers::opencode
