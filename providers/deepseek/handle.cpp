/*
 * Passes user actions to the driver thread as commands and makes session copies on the caller's
 * own thread. The command methods only queue and return, while fork and rollback block on a server
 * call. Both sides share turn_ends_: the driver appends the seq of each finished turn, and fork
 * picks its cut from that list under the mutex.
 */
#include "providers/deepseek/handle.hpp"

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "providers/common/json_access.hpp"
#include "providers/deepseek/history.hpp"
#include "providers/deepseek/rpc.hpp"

namespace orvo::providers::deepseek {

namespace {
namespace cmd = deepseek_command;
}  // namespace

void DeepSeekDriverWake::signal() {
  {
    // The flag is set under the mutex so that a waiter testing it under the same mutex cannot miss
    // the signal between its test and its wait.
    std::lock_guard lock(mutex);
    signalled = true;
  }
  changed.notify_one();
}

// The port is read from server before the pointer is moved into server_. Members initialize in
// declaration order, so port_ must stay declared ahead of server_.
DeepSeekDriverHandle::DeepSeekDriverHandle(Sender<DeepSeekDriverCommand> commands,
                                           std::shared_ptr<DeepSeekDriverWake> wake, std::string session_id,
                                           std::filesystem::path cwd, std::optional<std::string> agent_preset,
                                           SharedDeepSeekTurnEnds turn_ends,
                                           std::shared_ptr<PooledDeepSeekServer> server)
    : commands_(std::move(commands)),
      wake_(std::move(wake)),
      session_id_(std::move(session_id)),
      cwd_(std::move(cwd)),
      agent_preset_(std::move(agent_preset)),
      turn_ends_(std::move(turn_ends)),
      port_(server->port()),
      server_(std::move(server)) {}

DeepSeekDriverHandle::~DeepSeekDriverHandle() {
  server_.reset();
  (void)commands_.send(cmd::Shutdown{});
  // The channel closes with this handle's sender; the thread notices it
  // only when woken.
  { auto closing = std::move(commands_); }
  // Comes last, so that a thread woken by it finds Shutdown queued and the channel closed.
  wake_->signal();
}

void DeepSeekDriverHandle::prompt(std::string text) { (void)commands_.send(cmd::Prompt{std::move(text)}); }
void DeepSeekDriverHandle::steer(std::string text) { (void)commands_.send(cmd::Steer{std::move(text)}); }
void DeepSeekDriverHandle::cancel() { (void)commands_.send(cmd::Cancel{}); }

void DeepSeekDriverHandle::respond(std::string request_id, std::string option_id) {
  (void)commands_.send(cmd::Respond{std::move(request_id), std::move(option_id)});
}

void DeepSeekDriverHandle::respond_user_input(std::string request_id,
                                              std::vector<protocol::UserInputAnswer> answers) {
  (void)commands_.send(cmd::RespondUserInput{std::move(request_id), std::move(answers)});
}

// True means the command was queued, not that the harness has accepted the options.
bool DeepSeekDriverHandle::apply_options(SessionOptions options) {
  return commands_.send(cmd::ApplyOptions{std::move(options)}).has_value();
}

Result<protocol::ProviderResumeCursor> DeepSeekDriverHandle::fork(std::uint64_t turns_to_remove) {
  // Held across the calls: a turn that ends meanwhile waits to be recorded.
  std::lock_guard lock(turn_ends_->mutex);
  const auto& seqs = turn_ends_->seqs;
  const auto count = seqs.size();
  if (turns_to_remove > count)
    return fail(fmt::format("cannot remove {} turns from a {}-turn DeepSeek Harness session", turns_to_remove, count));
  Result<json::Value> answer;
  // Removing all turns leaves no turn end to fork at, and the index below would wrap under 0, so a
  // new empty session is created instead. Removing 0 from a session without turns also lands here.
  if (turns_to_remove == count) {
    const auto id = Uuid::new_v4().to_string();
    answer = call_deepseek_rpc(port_, "session.create", build_deepseek_session_params(cwd_, id, agent_preset_));
  } else {
    json::Value params{json::Object{}};
    params.insert("sessionId", session_id_);
    // The cut is the end of the last turn kept. With ends at 10, 25 and 40, removing 1 gives index
    // 3 - 1 - 1 = 1, so seq 25; removing 0 gives seq 40.
    params.insert("atSeq", seqs[count - turns_to_remove - 1]);
    answer = call_deepseek_rpc(port_, "session.fork", std::move(params));
  }
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto* id = string_at(&*answer, "sessionId");
  if (!id) return fail("DeepSeek Harness returned no fork session ID");
  return protocol::DeepSeekResumeCursor{*id};
}

Result<std::optional<protocol::ProviderResumeCursor>> DeepSeekDriverHandle::rollback(std::uint64_t turns) {
  if (turns == 0) return std::optional<protocol::ProviderResumeCursor>{};
  return ORVO_TRY(fork(turns));
}

}  // namespace orvo::providers::deepseek
