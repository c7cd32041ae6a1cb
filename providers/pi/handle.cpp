/*
 * Turns a task's operations into commands on a channel to the driver thread. Prompt, steer, cancel
 * and option changes are queued without waiting for their effect. Rollback and fork send a reply
 * channel along and block the caller until the driver answers or the wait ends. Computer Use is
 * cancelled directly, without the driver.
 */
#include "providers/pi/handle.hpp"

#include "providers/common/driver_teardown.hpp"

namespace orvo::providers::pi {

// `commands_` is filled here and emptied only in the destructor, so the methods use it unchecked.
// `computer_use_` stays empty for a launch without Computer Use.
PiDriverHandle::PiDriverHandle(PiVariant variant, PiCommandSender commands, std::optional<PiComputerUse> computer_use,
                               std::chrono::milliseconds reply_timeout)
    : variant_(variant),
      commands_(std::move(commands)),
      computer_use_(std::move(computer_use)),
      reply_timeout_(reply_timeout) {}

PiDriverHandle::~PiDriverHandle() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_dir);
  (void)commands_->send(pi_command::Shutdown{});
  // Reset by hand to fix the order: members would otherwise go in reverse order of declaration,
  // releasing the Computer Use runtime while the command channel was still open.
  commands_.reset();
  computer_use_.reset();
}

void PiDriverHandle::prompt(std::string text) { (void)commands_->send(pi_command::Prompt{std::move(text)}); }
void PiDriverHandle::steer(std::string text) { (void)commands_->send(pi_command::Steer{std::move(text)}); }
void PiDriverHandle::cancel() { (void)commands_->send(pi_command::Cancel{}); }

void PiDriverHandle::cancel_computer_use() {
  if (computer_use_) remove_numbered_process_files(computer_use_->process_dir);
}

// True means the command was queued, not that the agent has taken the options. Other modes are
// refused before anything is sent.
bool PiDriverHandle::apply_options(SessionOptions options) {
  if (options.mode != protocol::RuntimeMode::full_access ||
      options.interaction_mode != protocol::InteractionMode::build)
    return false;
  return commands_->send(pi_command::ApplyOptions{std::move(options)}).has_value();
}

Result<std::optional<protocol::ProviderResumeCursor>> PiDriverHandle::rollback(std::uint64_t turns) {
  // Nothing to undo means no new cursor and no command. `fork` differs: it sends a zero as well.
  if (turns == 0) return std::optional<protocol::ProviderResumeCursor>{};
  auto [sender, receiver] = channel<PiCopyReply>();
  const std::string name(variant_.display_name());
  if (!commands_->send(pi_command::Rollback{turns, std::move(sender)}))
    return fail(name + " driver stopped before rollback");
  // A driver that ends drops the reply's sender, which ends the wait at once.
  auto reply = receiver.recv_for(reply_timeout_);
  // Two layers can fail: the outer one when no reply came, the inner one when the driver answered
  // with an error. Giving up here does not take the command back.
  if (!reply) return fail("timed out waiting for " + name + " conversation rollback");
  if (!*reply) return fail(std::move(reply->error()));
  return std::optional<protocol::ProviderResumeCursor>(std::move(**reply));
}

Result<protocol::ProviderResumeCursor> PiDriverHandle::fork(std::uint64_t turns_to_remove) {
  auto [sender, receiver] = channel<PiCopyReply>();
  const std::string name(variant_.display_name());
  if (!commands_->send(pi_command::Fork{turns_to_remove, std::move(sender)}))
    return fail(name + " driver stopped before forking");
  auto reply = receiver.recv_for(reply_timeout_);
  if (!reply) return fail("timed out waiting for " + name + " conversation fork");
  if (!*reply) return fail(std::move(reply->error()));
  return std::move(**reply);
}

}  // namespace orvo::providers::pi
