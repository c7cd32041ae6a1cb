// The writer thread: opens the conversation, then serves the command
// channel one command at a time. It never reads the app-server's output.

#include <thread>

#include "messages/lookup.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/codex/driver.hpp"
#include "providers/codex/requests.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::providers::codex {

namespace rt = protocol::runtime_event;

namespace {

constexpr std::string_view kThreadNotOpenReply = "Codex did not finish opening its thread.";
constexpr std::string_view kNoTurnReply = "Codex has no completed turn at that response.";

std::string write_failed_text(const Error& error) {
  return messages::message_text("errors.provider_transport_write",
                                {{"provider", "Codex"}, {"error", error.diagnostic()}});
}

// A failed send is ignored: it does not end the writer.
void send(const protocol::RuntimeEventSender& events, protocol::RuntimeEvent event) {
  (void)events.send(std::move(event));
}

// Turns each command into requests, shared-state changes or events. Where an answer has to be
// matched later, the handler enters the request's id in a shared table before writing, because the
// reader may see the answer as soon as the line is out. A table's mutex is released before the
// write, so a slow pipe does not block the reader on it. Handlers return false only when the
// thread must end.
class CodexWriter {
 public:
  explicit CodexWriter(CodexWriterInputs& inputs)
      : in_(inputs),
        policy_(codex_policy(inputs.interaction_mode, inputs.mode)),
        options_{inputs.model, inputs.reasoning_effort, inputs.service_tier} {}

  // False when the conversation could not be opened.
  bool open() {
    // Only the writes are checked here; the answer to the first request is not awaited, since this
    // thread reads no output.
    if (!write(codex_initialize_request()) || !write(codex_initialized_notification())) {
      send(in_.events, rt::Error{messages::translate_text("errors.initialize_codex_app_server")});
      return false;
    }
    // Skipped without a skills root. When there is one, a failed write stops the opening before a
    // thread is asked for.
    if (in_.skills_root && !write(codex_skills_extra_roots(*in_.skills_root))) {
      send(in_.events, rt::Error{messages::translate_text("errors.register_computer_use_skill")});
      return false;
    }
    // A thread request that cannot be written shows later, as a thread id
    // that never comes.
    (void)write(codex_thread_request({in_.cwd, policy_, in_.resume_thread_id, options_.model, options_.service_tier}));
    return true;
  }

  // False once the thread must end.
  bool handle(CodexDriverCommand command) {
    // Handlers get a mutable reference to the command owned by this call, so they may move its
    // fields out. A command kind without an `on` overload does not compile.
    return std::visit([this](auto& c) { return on(c); }, command);
  }

 private:
  bool on(codex_command::Prompt& c) {
    // May sleep while the thread is still opening, and later commands wait in the channel
    // meanwhile.
    auto thread_id = wait_for_thread_id();
    if (!thread_id) {
      // A recorded open error also finishes the turn as failed. Without one the wait simply ran
      // out, and only the error event is sent.
      if (auto failure = in_.shared->open_error()) {
        // The turn the task opened for the prompt ends with the reason.
        send(in_.events, rt::Error{*failure});
        // Sent second because it moves the text out; the event before it took a copy.
        send(in_.events, rt::TurnFinished{false, std::move(*failure)});
        return true;
      }
      send(in_.events, rt::Error{messages::translate_text("errors.codex_thread_open_incomplete")});
      return true;
    }
    const auto id = next_id();
    bool may_seed;
    {
      std::lock_guard lock(in_.shared->title_mutex);
      auto& title = in_.shared->title_request;
      // Copied out under the lock, so that title_mutex is released before turn_starts_mutex is
      // taken.
      may_seed = title.wanted && !title.started;
      // The first prompt fills the seed and notes its request id; a later prompt does not
      // overwrite a seed still waiting.
      if (may_seed && !title.seed) {
        title.seed = c.text;
        title.seed_request = id;
      }
    }
    {
      std::lock_guard lock(in_.shared->turn_starts_mutex);
      // While no title has been started, the prompt's text is kept with its own request too, even
      // when another prompt already holds the seed.
      in_.shared->pending_turn_starts.insert_or_assign(id, may_seed ? std::optional(c.text) : std::nullopt);
    }
    return checked(write(codex_turn_start(id, *thread_id, c.text, policy_, options_)));
  }

  bool on(codex_command::Steer& c) {
    // Unlike a prompt, a steer does not wait: without a thread and a running turn, its text goes
    // straight back in the rejection.
    auto [thread_id, turn_id] = thread_and_turn();
    if (!thread_id || !turn_id) {
      send(in_.events, rt::SteerRejected{std::move(c.text), messages::message_text("errors.provider_no_active_turn",
                                                                                   {{"provider", "Codex"}})});
      return true;
    }
    const auto id = next_id();
    {
      std::lock_guard lock(in_.shared->steers_mutex);
      // A copy, since the request below still needs the text; the entry holds it for a possible
      // rejection.
      in_.shared->pending_steers.insert_or_assign(id, c.text);
    }
    auto wrote = write(codex_turn_steer(id, *thread_id, *turn_id, c.text));
    if (!wrote) {
      // The write failed, but the entry may already be taken. Whoever extracts it owns the text,
      // so this rejection is sent only if the entry is still there. A failed steer does not end
      // the thread.
      std::lock_guard lock(in_.shared->steers_mutex);
      if (auto entry = in_.shared->pending_steers.extract(id))
        send(in_.events, rt::SteerRejected{std::move(entry.mapped()), write_failed_text(wrote.error())});
    }
    return true;
  }

  bool on(codex_command::Cancel&) {
    auto [thread_id, turn_id] = thread_and_turn();
    // With no turn running there is nothing to interrupt, and the command is dropped without an
    // event.
    if (!thread_id || !turn_id) return true;
    return checked(write(codex_turn_interrupt(next_id(), *thread_id, *turn_id)));
  }

  bool on(codex_command::ApplyOptions& c) {
    // Replaces all three options at once and writes nothing; they take effect with the next turn
    // start.
    options_ = {std::move(c.options.model), std::move(c.options.reasoning_effort),
                std::move(c.options.service_tier)};
    return true;
  }

  bool on(codex_command::Shutdown&) { return false; }

  // The child has nothing left to do: its input closes, so that it exits
  // and the task sees `processExited`; this thread still answers the task.
  bool on(codex_command::ThreadOpenFailed&) {
    // With the input reset, `checked` treats later write failures as expected, so this thread
    // keeps serving commands.
    in_.input.reset();
    if (in_.child) stop_codex_child(*in_.child, in_.timings);
    return true;
  }

  bool on(codex_command::Respond& c) { return checked(write(codex_approval_answer(c.request_id, c.option_id))); }

  bool on(codex_command::RespondUserInput& c) {
    return checked(write(codex_user_input_answer(c.request_id, c.answers)));
  }

  bool on(codex_command::RefuseServerRequest& c) { return checked(write(codex_method_not_found(std::move(c.id)))); }

  bool on(codex_command::Goal& c) {
    // A refresh that cannot be sent for lack of support or of a thread stays silent, while a set
    // or clear reports an error.
    const bool refresh = std::holds_alternative<protocol::RefreshGoal>(c.operation);
    bool unsupported;
    {
      std::lock_guard lock(in_.shared->goals_mutex);
      // Read into a local so that the mutex is not held during the event or the wait for the
      // thread id.
      unsupported = in_.shared->goal_requests.unsupported;
    }
    if (unsupported) {
      if (!refresh) send(in_.events, rt::Error{messages::translate_text("errors.codex_goals_unsupported")});
      return true;
    }
    auto thread_id = wait_for_thread_id();
    if (!thread_id) {
      if (!refresh) send(in_.events, rt::Error{messages::translate_text("errors.codex_thread_open_incomplete")});
      return true;
    }
    const auto id = next_id();
    json::Value message;
    PendingGoalRequest record;
    if (refresh) {
      message = codex_goal_request(id, "thread/goal/get", *thread_id);
      record = pending_goal::Refresh{c.quiet};
    } else if (std::holds_alternative<protocol::ClearGoal>(c.operation)) {
      message = codex_goal_request(id, "thread/goal/clear", *thread_id);
      record = pending_goal::Clear{};
    } else if (auto& set = std::get<protocol::SetGoal>(c.operation); set.replace) {
      // The set follows once the reader has seen the clear succeed.
      message = codex_goal_request(id, "thread/goal/clear", *thread_id);
      // The new objective and status travel in the record, because the clear request does not
      // carry them and the set needs them afterwards.
      record = pending_goal::ClearBeforeSet{std::move(set.objective), set.status};
    } else {
      // `set` is still in scope here, being declared in the condition above. Its std::get throws
      // std::bad_variant_access if the operation ever gains a fourth kind.
      message = codex_goal_set(id, codex_goal_set_params(*thread_id, set.objective, set.status));
      record = pending_goal::Set{};
    }
    {
      std::lock_guard lock(in_.shared->goals_mutex);
      in_.shared->goal_requests.requests.insert_or_assign(id, std::move(record));
    }
    return checked(write(message));
  }

  bool on(codex_command::RefreshBackgroundWork&) {
    {
      std::lock_guard lock(in_.shared->background_mutex);
      // Checked in a lock of its own, released before the wait below, which may sleep.
      if (in_.shared->background_requests.unsupported) return true;
    }
    auto thread_id = wait_for_thread_id();
    if (!thread_id) return true;
    const auto id = next_id();
    {
      std::lock_guard lock(in_.shared->background_mutex);
      in_.shared->background_requests.list_requests.insert(id);
    }
    return checked(write(codex_terminals_list(id, *thread_id)));
  }

  bool on(codex_command::StopBackgroundWork& c) {
    auto thread_id = wait_for_thread_id();
    if (!thread_id) {
      // The key goes back with the failure, so the receiver can tell which stop it concerns. The
      // request itself names the work by `control_id`.
      send(in_.events, rt::BackgroundWork{protocol::background_work::StopFailed{
                           std::move(c.key), messages::translate_text("errors.codex_thread_open_incomplete")}});
      return true;
    }
    const auto id = next_id();
    {
      std::lock_guard lock(in_.shared->background_mutex);
      in_.shared->background_requests.stop_requests.insert_or_assign(id, std::move(c.key));
    }
    return checked(write(codex_terminal_terminate(id, *thread_id, c.control_id)));
  }

  bool on(codex_command::Rollback& c) {
    auto thread_id = thread_id_or_reply(c.reply);
    if (!thread_id) return true;
    const auto id = next_id();
    // The reply moves into the table and is settled from there. A failed write answers it with an
    // error and leaves the thread running.
    send_rollback(id, codex_thread_rollback(id, *thread_id, c.turns), PendingRollback{c.turns, std::move(c.reply)});
    return true;
  }

  // The rollback again as "thread/revert": it names the oldest turn to
  // drop, so a count beyond the known turns cannot be sent.
  bool on(codex_command::RevertInstead& c) {
    auto thread_id = thread_id_or_reply(c.reply);
    if (!thread_id) return true;
    // With completed turns A, B, C and a count of 2, this needs 2 turns and goes back 1, giving B,
    // the oldest turn to drop. The condition keeps a count of 0 from wrapping below zero;
    // turn_from_end then refuses it.
    auto before_turn_id = turn_from_end(c.turns, c.turns > 0 ? c.turns - 1 : c.turns, c.reply);
    if (!before_turn_id) return true;
    const auto id = next_id();
    send_rollback(id, codex_thread_revert(id, *thread_id, *before_turn_id),
                  PendingRollback{c.turns, std::move(c.reply), true});
    return true;
  }

  bool on(codex_command::Fork& c) {
    auto thread_id = thread_id_or_reply(c.reply);
    if (!thread_id) return true;
    // Names the last turn to keep, hence one more than the count. With A, B, C and a count of 1,
    // it needs 2 and goes back 1, giving B; a count of 3 needs 4 and is refused.
    auto last_turn_id = turn_from_end(c.turns + 1, c.turns, c.reply);
    if (!last_turn_id) return true;
    const auto id = next_id();
    {
      std::lock_guard lock(in_.shared->forks_mutex);
      in_.shared->pending_forks.insert_or_assign(id, PendingFork{std::move(c.reply), std::move(c.title)});
    }
    if (auto wrote = write(codex_thread_fork(id, *thread_id, *last_turn_id)); !wrote)
      settle_unwritten(in_.shared->forks_mutex, in_.shared->pending_forks, id, wrote.error(),
                       [](PendingFork& pending) -> auto& { return pending.reply; });
    return true;
  }

  // The copy is named before it is let go of: this app-server still has it
  // loaded. Neither answer is awaited here; the reader settles both.
  bool on(codex_command::ReleaseFork& c) {
    // Binding the reference touches no data; the uses below hold releases_mutex.
    auto& releases = in_.shared->fork_releases;
    if (c.title) {
      const auto id = next_id();
      {
        std::lock_guard lock(in_.shared->releases_mutex);
        releases.names.insert(id);
      }
      if (!checked(write(codex_thread_name_set(id, c.thread_id, *c.title)))) return false;
    }
    const auto id = next_id();
    {
      std::lock_guard lock(in_.shared->releases_mutex);
      // The thread id is copied, not moved, because the unsubscribe request below still needs it.
      releases.unsubscribes.insert_or_assign(id, ForkedThreadRelease{c.thread_id, std::move(c.reply)});
    }
    return checked(write(codex_thread_unsubscribe(id, c.thread_id)));
  }

  // The thread id, or none after the reply said that the thread never
  // opened.
  template <class Reply>
  std::optional<std::string> thread_id_or_reply(Sender<Reply>& reply) {
    auto thread_id = wait_for_thread_id();
    if (!thread_id) (void)reply.send(std::unexpected(std::string(kThreadNotOpenReply)));
    return thread_id;
  }

  // The turn `back` places before the newest, when the list holds at least
  // `needed` turns; otherwise none, after the reply said so.
  template <class Reply>
  std::optional<std::string> turn_from_end(std::uint64_t needed, std::uint64_t back, Sender<Reply>& reply) {
    std::lock_guard lock(in_.shared->turns_mutex);
    const auto& turns = in_.shared->completed_turns;
    // The 0 case comes from a revert of no turns, for which there is no turn to name.
    if (needed > turns.size() || needed == 0) {
      (void)reply.send(std::unexpected(std::string(kNoTurnReply)));
      return std::nullopt;
    }
    // Stays in range because both callers pass a `back` one below `needed`, and `needed` is at
    // most the size. The id is copied out while the lock is held.
    return turns[turns.size() - 1 - back];
  }

  // `message` must carry the same `id`, which is the key the answer is matched by.
  void send_rollback(std::uint64_t id, const json::Value& message, PendingRollback entry) {
    {
      std::lock_guard lock(in_.shared->rollbacks_mutex);
      in_.shared->pending_rollbacks.insert_or_assign(id, std::move(entry));
    }
    if (auto wrote = write(message); !wrote)
      settle_unwritten(in_.shared->rollbacks_mutex, in_.shared->pending_rollbacks, id, wrote.error(),
                       [](PendingRollback& pending) -> auto& { return pending.reply; });
  }

  bool on(codex_command::TitleGenerated& c) {
    auto thread_id = wait_for_thread_id();
    if (!thread_id) return true;
    // The task gets the title before the app-server is told, so a failed write below does not take
    // it back.
    send(in_.events, rt::AutoTitleUpdated{c.title});
    return checked(write(codex_thread_name_set(next_id(), *thread_id, c.title)));
  }

  // A request that could not be written: whoever still finds its entry
  // answers it, so the reader and this thread never both reply.
  template <class Table, class ReplyOf>
  static void settle_unwritten(std::mutex& mutex, Table& table, std::uint64_t id, const Error& error,
                               ReplyOf reply_of) {
    std::lock_guard lock(mutex);
    // Removes the entry and takes ownership in one locked step; an empty result means it was
    // already taken.
    auto entry = table.extract(id);
    if (!entry) return;
    (void)reply_of(entry.mapped()).send(std::unexpected("Codex transport write failed: " + error.diagnostic()));
  }

  std::optional<std::string> wait_for_thread_id() {
    return wait_for_codex_thread_id(*in_.shared, in_.timings.thread_id_checks, in_.timings.thread_id_interval);
  }

  // Both locks are held together so that the two ids belong to the same moment. Code that takes
  // both must keep this order, or two threads can deadlock.
  std::pair<std::optional<std::string>, std::optional<std::string>> thread_and_turn() {
    std::lock_guard thread_lock(in_.shared->thread_id_mutex);
    std::lock_guard turn_lock(in_.shared->turn_mutex);
    return {in_.shared->thread_id, in_.shared->active_turn_id};
  }

  // Called on the writer thread only, so it needs no lock.
  std::uint64_t next_id() { return ++next_request_id_; }

  Result<void> write(const json::Value& message) { return write_json_line(in_.input.get(), message); }

  // The common rule: a message that cannot be written ends the thread.
  // After a failed thread open the input is closed on purpose, and what
  // is not written is no fault.
  bool checked(Result<void> wrote) {
    if (wrote || !in_.input) return true;
    send(in_.events, rt::Error{write_failed_text(wrote.error())});
    return false;
  }

  // A reference, so the inputs must outlive the writer; run_codex_driver ends the writer's block
  // before it resets the input.
  CodexWriterInputs& in_;
  // Fixed at construction: ApplyOptions changes the options but not the policy.
  CodexPolicy policy_;
  CodexTurnOptions options_;
  // Incremented before use, so the first id handed out is 11. The messages written by open() take
  // none from here.
  std::uint64_t next_request_id_ = 10;
};

}  // namespace

// Escalates in steps: wait, ask the group to terminate, wait again, kill the group. Callers close
// the child's input first, so that it can end by itself. It can block for about `term_after` plus
// `kill_after`, and it does not wait after the kill.
void stop_codex_child(platform::Process& child, const CodexTimings& timings) {
  // An error from the wait stops the escalation just as an ended child does.
  if (auto ended = child.wait_for(timings.term_after); !ended || *ended) return;
  (void)child.terminate_group();
  if (auto ended = child.wait_for(timings.kill_after); !ended || *ended) return;
  (void)child.kill_group();
}

// Polls instead of waiting on a signal. An open error ends it early; otherwise it takes up to
// `checks` times `interval`, so 3 checks at 100 ms last about 300 ms, the final sleep included.
// Nothing can mean either failure or time running out.
std::optional<std::string> wait_for_codex_thread_id(CodexShared& shared, int checks,
                                                    std::chrono::milliseconds interval) {
  for (int look = 0; look < checks; ++look) {
    {
      std::lock_guard lock(shared.thread_id_mutex);
      if (shared.thread_id) return shared.thread_id;
      if (shared.thread_open_error) return std::nullopt;
    }
    // Sleeps outside the lock, so that another thread can store the id in the meantime.
    std::this_thread::sleep_for(interval);
  }
  return std::nullopt;
}

void run_codex_driver(CodexWriterInputs inputs, Receiver<CodexDriverCommand> commands) {
  {
    CodexWriter writer(inputs);
    if (writer.open()) {
      // Ends when the channel yields no further command or a handler returns false; both lead to
      // the same teardown below.
      while (auto command = commands.recv())
        if (!writer.handle(std::move(*command))) break;
    }
  }
  // End of input lets the app-server finish and exit; later sends fail.
  inputs.input.reset();
  { auto dropped = std::move(commands); }
  // Runs after the input is closed, so a child that exits within `term_after` is sent no signal.
  if (inputs.child) stop_codex_child(*inputs.child, inputs.timings);
  // The title child goes with its task.
  stop_codex_title_child(inputs.shared->title_child, inputs.timings);
}

}  // namespace orvo::providers::codex
