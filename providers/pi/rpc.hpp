#pragma once

// The request side of Pi's RPC protocol: commands carry an id, and the
// response with that id answers them. The driver thread calls and waits;
// the event reader hands each response to the call that waits for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/provider.hpp"

namespace orvo::providers::pi {

// Which program a driver speaks to. Pi and Oh My Pi share the protocol and
// differ in a few names.
struct PiVariant {
  bool oh_my_pi = false;
  // Pi only: the installed program lists "--approve" in its help. Such a Pi
  // is started with it and says when its work is settled; the published
  // releases know neither and end their work with "agent_end".
  bool approves = true;

  std::string_view display_name() const { return oh_my_pi ? "Oh My Pi" : "Pi"; }
};

// A call's answer: the whole response object, or the text of the fault.
using PiRpcReply = std::expected<json::Value, std::string>;

// The calls waiting for their responses, shared by the driver thread and
// the event reader. Its lock is never held while writing or waiting.
// What the reader does with a call's answer where the answer stands in
// Pi's output, before the waiting call hears of it: an event sent from
// here comes ahead of every event of the lines after the answer, which a
// send from the waiting thread could not promise.
using PiAnswerHook = std::function<void(const PiRpcReply&)>;

class PiPendingRequests {
 public:
  struct Call {
    Sender<PiRpcReply> reply;
    PiAnswerHook on_answer;
  };
  void add(std::string id, Sender<PiRpcReply> reply, PiAnswerHook on_answer = nullptr);
  void remove(const std::string& id);
  // The waiting call of `id`, taken out of the table.
  std::optional<Call> take(const std::string& id);
  // Fails every waiting call with `message` and empties the table.
  void fail_all(const std::string& message);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Call> calls_;
};

// The agent's standard input, shared by the driver thread, which writes its
// commands, and the event reader, which answers an extension's dialog at
// once, even while a call of the driver waits. The lock keeps each line
// whole and the descriptor open while a line is written.
class PiInput {
 public:
  PiInput() = default;
  explicit PiInput(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Fails once the input is closed.
  Result<void> write_line(const json::Value& value);
  void close();

 private:
  std::mutex mutex_;
  platform::UniqueFd fd_;
};

// What call_pi_rpc writes with and how long it waits.
struct PiRpcChannel {
  PiInput* input = nullptr;
  PiPendingRequests* pending = nullptr;
  std::uint64_t* counter = nullptr;
  std::chrono::milliseconds timeout{10000};
};

// Adds the next "orvo-N" id as the command's last member, writes the line
// and waits for the response. Faults: "transport write failed: …",
// "TYPE timed out", the response's own error, "NAME RPC command failed",
// "NAME RPC process exited".
// `on_answer` runs on the reader's thread when Pi's response arrives (not
// when the call fails otherwise: a failed write, the time limit, the end
// of Pi's output).
PiRpcReply call_pi_rpc(const PiRpcChannel& rpc, json::Value command, PiAnswerHook on_answer = nullptr);

// The reader's side: hands a "response" line to its waiting call. Lines
// without a text id, and ids nobody waits for, are dropped.
void deliver_pi_response(PiPendingRequests& pending, PiVariant variant, const json::Value& response);

// "NAME RPC command failed".
std::string pi_rpc_command_failed_text(PiVariant variant);

// The session a get_state response names: /data/sessionId (any text) and
// /data/sessionFile when it is text.
std::optional<protocol::ProviderResumeCursor> read_pi_session_cursor(const json::Value& response, PiVariant variant);

// "provider/model" split at its first "/" once trimmed; both halves must be
// non-empty. The fault quotes the text as received.
std::expected<std::pair<std::string, std::string>, std::string> split_pi_model_id(std::string_view model);

// A JSON object built member by member, in order.
json::Value rpc_command(std::string_view type);

}  // namespace orvo::providers::pi
