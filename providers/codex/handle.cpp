// The session's transport: every operation but rollback and fork only
// passes a command to the writer thread.

#include <cstdio>

#include "providers/codex/driver.hpp"
#include "providers/common/driver_teardown.hpp"

namespace orvo::providers::codex {

namespace {

// The wait of a rollback or fork for its single reply. A sender released
// unanswered ends it at once.
template <class Reply>
Result<Reply> await_reply(Receiver<Reply>& replies, std::chrono::milliseconds limit, const char* timed_out) {
  auto reply = replies.recv_for(limit);
  if (reply) return std::move(*reply);
  const char* cause = reply.error() == RecvError::disconnected ? "receiving on a closed channel"
                                                               : "timed out waiting on channel";
  return fail(Error(cause).context(timed_out));
}

}  // namespace

CodexDriverHandle::CodexDriverHandle(CodexCommandSender commands, protocol::InteractionMode interaction_mode,
                                     protocol::RuntimeMode mode, std::chrono::milliseconds reply_wait,
                                     std::chrono::milliseconds release_wait)
    : commands_(std::move(commands)),
      interaction_mode_(interaction_mode),
      mode_(mode),
      reply_wait_(reply_wait),
      release_wait_(release_wait) {}

CodexDriverHandle::~CodexDriverHandle() {
  // The runtime's release clears the numbered files, stops the preview
  // monitor and removes the process folder, before the driver is told.
  computer_use_.reset();
  (void)commands_.send(codex_command::Shutdown{});
}

void CodexDriverHandle::cancel_computer_use() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_dir);
}

void CodexDriverHandle::prompt(std::string text) { (void)commands_.send(codex_command::Prompt{std::move(text)}); }
void CodexDriverHandle::steer(std::string text) { (void)commands_.send(codex_command::Steer{std::move(text)}); }
void CodexDriverHandle::cancel() { (void)commands_.send(codex_command::Cancel{}); }
void CodexDriverHandle::refresh_background_work() { (void)commands_.send(codex_command::RefreshBackgroundWork{}); }

void CodexDriverHandle::stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) {
  (void)commands_.send(codex_command::StopBackgroundWork{std::move(key), std::move(control_id)});
}

void CodexDriverHandle::respond(std::string request_id, std::string option_id) {
  (void)commands_.send(codex_command::Respond{std::move(request_id), std::move(option_id)});
}

void CodexDriverHandle::respond_user_input(std::string request_id, std::vector<protocol::UserInputAnswer> answers) {
  (void)commands_.send(codex_command::RespondUserInput{std::move(request_id), std::move(answers)});
}

void CodexDriverHandle::goal(protocol::GoalOperation operation) {
  (void)commands_.send(codex_command::Goal{std::move(operation)});
}

bool CodexDriverHandle::apply_options(SessionOptions options) {
  // The modes chose the child's policy at start-up; a running app-server
  // keeps it.
  if (options.interaction_mode != interaction_mode_ || options.mode != mode_) return false;
  return commands_.send(codex_command::ApplyOptions{std::move(options)}).has_value();
}

Result<std::optional<protocol::ProviderResumeCursor>> CodexDriverHandle::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<protocol::ProviderResumeCursor>{};
  auto [reply, replies] = channel<RollbackReply>();
  if (!commands_.send(codex_command::Rollback{std::move(reply), turns}))
    return fail(Error("sending on a closed channel").context("Codex driver stopped before rollback"));
  auto answer = ORVO_TRY(await_reply(replies, reply_wait_, "timed out waiting for Codex conversation rollback"));
  if (!answer) return fail(std::move(answer.error()));
  return std::optional<protocol::ProviderResumeCursor>{};
}

Result<protocol::ProviderResumeCursor> CodexDriverHandle::fork(std::uint64_t turns_to_remove) {
  return fork_thread(turns_to_remove, std::nullopt);
}

Result<protocol::ProviderResumeCursor> CodexDriverHandle::fork_with_title(std::uint64_t turns_to_remove,
                                                                          std::string title) {
  return fork_thread(turns_to_remove, std::move(title));
}

Result<protocol::ProviderResumeCursor> CodexDriverHandle::fork_thread(std::uint64_t turns_to_remove,
                                                                      std::optional<std::string> title) {
  auto [reply, replies] = channel<ForkReply>();
  if (!commands_.send(codex_command::Fork{std::move(reply), turns_to_remove, std::move(title)}))
    return fail(Error("sending on a closed channel").context("Codex driver stopped before forking"));
  auto answer = ORVO_TRY(await_reply(replies, reply_wait_, "timed out waiting for Codex conversation fork"));
  if (!answer) return fail(std::move(answer.error()));
  // The copy is made; only its release is awaited, within a bound. A copy
  // still held opens once Codex unloads it on its own.
  if (!answer->released) {
    auto released = replies.recv_for(release_wait_);
    if (!released || !*released || !(*released)->released)
      std::fprintf(stderr, "Codex has not let go of the forked thread %s yet\n", answer->thread_id.c_str());
  }
  return protocol::ProviderResumeCursor{protocol::CodexResumeCursor{std::move(answer->thread_id)}};
}

}  // namespace orvo::providers::codex
