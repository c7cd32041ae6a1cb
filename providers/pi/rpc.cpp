/*
 * Matches commands with their responses across two threads. The calling thread registers an id,
 * writes the command and waits on a channel made for that call; the reading thread looks up a
 * response's id, takes the call out of the table and sends it the reply. A call leaves the table
 * when it is answered, when its write or wait fails, or when all calls are failed together. Two
 * further helpers read a session out of a response and split a model name.
 */
#include "providers/pi/rpc.hpp"

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/json_lines.hpp"

namespace orvo::providers::pi {

void PiPendingRequests::add(std::string id, Sender<PiRpcReply> reply, PiAnswerHook on_answer) {
  std::lock_guard lock(mutex_);
  calls_.insert_or_assign(std::move(id), Call{std::move(reply), std::move(on_answer)});
}

void PiPendingRequests::remove(const std::string& id) {
  std::optional<Call> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (auto found = calls_.find(id); found != calls_.end()) {
    dropped = std::move(found->second);
    calls_.erase(found);
  }
}

// Finding and erasing happen under one lock, so a call is taken once; a second response with the
// same id finds nothing.
std::optional<PiPendingRequests::Call> PiPendingRequests::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end()) return std::nullopt;
  auto reply = std::move(found->second);
  calls_.erase(found);
  return reply;
}

void PiPendingRequests::fail_all(const std::string& message) {
  std::lock_guard lock(mutex_);
  // The reply channels hold one message each, so these sends never block.
  for (auto& [id, call] : calls_) (void)call.reply.send(std::unexpected(message));
  calls_.clear();
}

Result<void> PiInput::write_line(const json::Value& value) {
  std::lock_guard lock(mutex_);
  if (!fd_) return fail("the input is closed");
  return write_json_line(fd_.get(), value);
}

void PiInput::close() {
  std::lock_guard lock(mutex_);
  fd_.reset();
}

json::Value rpc_command(std::string_view type) {
  json::Value command{json::Object{}};
  command.insert("type", json::Value(std::string(type)));
  return command;
}

PiRpcReply call_pi_rpc(const PiRpcChannel& rpc, json::Value command, PiAnswerHook on_answer) {
  // The counter is a plain integer raised without a lock, so calls sharing it must not run at the
  // same time. A counter at 0 gives "orvo-1" first.
  const std::string id = "orvo-" + std::to_string(++*rpc.counter);
  command.insert("id", json::Value(id));
  auto [sender, receiver] = channel<PiRpcReply>();
  // Registered before the line goes out: the answer may beat the wait.
  rpc.pending->add(id, std::move(sender), std::move(on_answer));
  if (auto wrote = rpc.input->write_line(command); !wrote) {
    rpc.pending->remove(id);
    return std::unexpected("transport write failed: " + wrote.error().diagnostic());
  }
  const auto deadline = std::chrono::steady_clock::now() + rpc.timeout;
  auto reply = receiver.recv_for(deadline - std::chrono::steady_clock::now());
  if (reply) return std::move(*reply);
  // Once the entry is gone, a response that comes late has an unknown id and is dropped.
  rpc.pending->remove(id);
  const auto* type = string_at(&command, "type");
  return std::unexpected((type ? *type : std::string("request")) + " timed out");
}

std::string pi_rpc_command_failed_text(PiVariant variant) {
  return std::string(variant.display_name()) + " RPC command failed";
}

void deliver_pi_response(PiPendingRequests& pending, PiVariant variant, const json::Value& response) {
  const auto* id = string_at(&response, "id");
  if (!id) return;
  // Taken out first, so the hook and the send run without the table's lock.
  auto call = pending.take(*id);
  if (!call) return;
  // Only the JSON value true is success; "true" as text is not.
  PiRpcReply reply = response;
  if (!is_true(member(&response, "success"))) {
    const auto* error = string_at(&response, "error");
    reply = std::unexpected(error ? *error : pi_rpc_command_failed_text(variant));
  }
  if (call->on_answer) call->on_answer(reply);
  (void)call->reply.send(std::move(reply));
}

// Looks only for the session members; whether the response succeeded is not checked here.
std::optional<protocol::ProviderResumeCursor> read_pi_session_cursor(const json::Value& response, PiVariant variant) {
  const auto* id = string_at(&response, "/data/sessionId");
  if (!id) return std::nullopt;
  std::optional<std::filesystem::path> file;
  if (const auto* path = string_at(&response, "/data/sessionFile")) file = std::filesystem::path(*path);
  if (variant.oh_my_pi) return protocol::OhMyPiResumeCursor{*id, std::move(file)};
  return protocol::PiResumeCursor{*id, std::move(file)};
}

std::expected<std::pair<std::string, std::string>, std::string> split_pi_model_id(std::string_view model) {
  const auto trimmed = trim_white_space(model);
  // The first slash divides, so " a/b/c " gives "a" and "b/c", while "a", "/b" and "a/" are
  // refused.
  const auto slash = trimmed.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == trimmed.size())
    return std::unexpected("models must use provider/model format; received `" + std::string(model) + "`");
  return std::pair{std::string(trimmed.substr(0, slash)), std::string(trimmed.substr(slash + 1))};
}

}  // namespace orvo::providers::pi
