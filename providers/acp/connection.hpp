#pragma once

// One JSON-RPC connection to an agent, run by a single thread: a poll loop
// over the agent's output, a wake-up for the command channel and the
// agent's input when it cannot take more yet. Everything of the connection
// (handlers, the session logic, the steps awaiting answers) runs on that
// thread, one step at a time, so awaiting an answer is leaving a
// continuation under our request id.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "platform/unique_fd.hpp"
#include "providers/acp/rpc.hpp"

namespace orvo::providers::acp {

// Lines of the agent longer than this are dropped unread.
inline constexpr std::size_t kMaxAgentLineBytes = 64 * 1024 * 1024;

using RpcOutcome = std::expected<json::Value, RpcError>;
using AnswerStep = std::function<void(RpcOutcome)>;

class RpcOutput;

// The answer to one request of the agent. It answers exactly once; it may
// be kept and used later by another step of the connection. Once the
// connection is gone it answers nothing.
class ReplyHandle {
 public:
  ReplyHandle(std::weak_ptr<RpcOutput> output, RpcId id);
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept = default;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  const RpcId& id() const { return id_; }
  bool answered() const { return answered_; }
  // False when it was answered before or could not be written.
  bool reply(json::Value result);
  bool reply_error(RpcError error);

 private:
  bool send(json::Value message);
  std::weak_ptr<RpcOutput> output_;
  RpcId id_;
  bool answered_ = false;
};

// Consulted in order for each message of the agent. A request handler that
// takes the request returns true and answers through the handle, now or
// later; a request nobody takes is answered -32601 "Method not found". A
// notification nobody takes is ignored.
struct RpcHandlers {
  std::vector<std::function<bool(RpcRequest&, ReplyHandle&)>> requests;
  std::vector<std::function<bool(RpcNotification&)>> notifications;
  // Runs once the lines of a read are dispatched, and before an answer or a
  // request is: a notification handler that holds back what the lines of
  // one read gave, to hand it on together, hands it on here, so that
  // nothing an answer's step or a request's handler sends overtakes it.
  std::function<void()> hand_on;
};

class AcpConnection {
 public:
  // `input` is the agent's standard input, `output` its standard output.
  AcpConnection(platform::UniqueFd input, platform::UniqueFd output, RpcHandlers handlers);
  ~AcpConnection();
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;

  // Hands a request to the agent and gives its id. Its answer is dropped
  // unless await_answer attaches a step to it.
  RpcId send_request(std::string_view method, json::Value params);
  // The step that takes the answer of `id`. Fails once the connection can
  // carry nothing more (its input is closed or it has ended).
  Result<void> await_answer(const RpcId& id, AnswerStep step);
  // How an answer awaited through request() is bounded: from the moment
  // the request is sent, or renewed by every line the agent writes (a
  // session/load replays history for as long as it needs).
  enum class AnswerBound : std::uint8_t { from_send, while_silent };
  // Both at once, for requests the caller waits on: a failure to await
  // reaches the step as an error answer, on a later step; so does the
  // answer limit running out, naming the method.
  RpcId request(std::string_view method, json::Value params, AnswerStep step,
                AnswerBound bound = AnswerBound::from_send);
  // The limits of request()'s answers; none until they are set. The first
  // request's answer also waits for the program's own start, so it has a
  // limit of its own.
  void set_answer_limits(std::chrono::milliseconds first, std::chrono::milliseconds each) {
    first_answer_limit_ = first;
    answer_limit_ = each;
  }
  Result<void> notify(std::string_view method, json::Value params);
  // Runs `step` later on the connection's thread; fails once it has ended.
  Result<void> spawn(std::function<void()> step);

  // Runs the loop on the calling thread: `start` first, then the agent's
  // messages, `on_wake` whenever woken. Ends when finish() is called (its
  // result) or the agent's output ends or fails (that error).
  std::expected<void, RpcError> run(std::function<void()> start, std::function<void()> on_wake);
  void finish(std::expected<void, RpcError> result);
  // Whether run() ended because the agent's output reached its end.
  bool output_ended() const { return output_ended_; }
  // Wakes the loop from any thread; safe to call after the connection is gone.
  std::function<void()> waker() const;

  // Tests and the fuzz target: hands one line to the dispatcher as if the
  // agent had written it.
  void dispatch_line(std::string_view line);

 private:
  void dispatch(RpcMessage message);
  void hand_on() const {
    if (handlers_.hand_on) handlers_.hand_on();
  }
  void fail_pending(const Error& error);
  bool output_usable() const;
  // The poll's wait in milliseconds: until the nearest answer limit, -1
  // without one.
  int poll_timeout() const;
  void renew_silent_deadlines();
  void expire_deadlines();

  struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds limit;
    std::string method;
    AnswerBound bound;
  };

  std::shared_ptr<RpcOutput> output_;
  platform::UniqueFd agent_output_;
  std::shared_ptr<platform::UniqueFd> wake_fd_;
  RpcHandlers handlers_;
  RpcLineSplitter splitter_;
  std::int64_t next_id_ = 0;
  // Our requests still unanswered: with a step once one awaits them.
  std::map<std::int64_t, std::optional<AnswerStep>> pending_;
  // The answer limits of requests still unanswered, by id.
  std::map<std::int64_t, Deadline> deadlines_;
  std::optional<std::chrono::milliseconds> first_answer_limit_;
  std::optional<std::chrono::milliseconds> answer_limit_;
  bool first_request_bounded_ = false;
  std::deque<std::function<void()>> steps_;
  std::optional<std::expected<void, RpcError>> finished_;
  bool output_failure_reported_ = false;
  bool output_ended_ = false;
};

}  // namespace orvo::providers::acp
