/*
 * Carries JSON-RPC lines to and from an agent in one poll loop. A request gets a number, leaves an
 * entry in pending_ and goes out through RpcOutput; run() splits what it reads into lines, and
 * dispatch() finds the entry an answer belongs to and runs its step. An entry leaves pending_
 * before its step runs, be it for an answer, a limit or a failure, so a step runs at most once and
 * may itself send requests. Queued steps run before the next poll. The first result given to
 * finish() ends the loop, and what is still queued or pending is then dropped without running.
 */
#include "providers/acp/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unicode.hpp"
#include "json/writer.hpp"

namespace orvo::providers::acp {

// The agent's input: lines are queued and written without blocking, so an
// agent that stops reading cannot stall the thread that also reads it.
class RpcOutput {
 public:
  // An empty descriptor is accepted here; the first flush() turns it into a failure.
  explicit RpcOutput(platform::UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) {
      const int flags = ::fcntl(fd_.get(), F_GETFL);
      if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }

  // True means queued, not yet written. A message goes behind the bytes still waiting, so lines
  // keep their order and are never mixed. After a failure nothing more is queued.
  bool write_line(const json::Value& message) {
    if (failure_) return false;
    pending_ += json::to_string(message);
    pending_.push_back('\n');
    flush();
    return !failure_;
  }

  // Writes what the pipe takes now; the rest waits for the next call.
  void flush() {
    if (!fd_ && !failure_) failure_ = Error("the agent's input is closed");
    while (!failure_ && sent_ < pending_.size()) {
      const ssize_t wrote = ::write(fd_.get(), pending_.data() + sent_, pending_.size() - sent_);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        // The pipe is full. The rest stays in pending_, waiting() becomes true, and run() polls
        // until there is room.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failure_ = Error::from_errno(errno, "failed to write to the agent");
        break;
      }
      sent_ += static_cast<std::size_t>(wrote);
    }
    // Written bytes are only skipped by sent_ until more than 64 KiB of them pile up, which saves
    // moving the string after each small write. Of 200,000 bytes with 65,536 written nothing is
    // erased; after 4,096 more, 69,632 are, leaving 130,368 and sent_ at 0.
    if (failure_ || sent_ == pending_.size()) {
      pending_.clear();
      sent_ = 0;
    } else if (sent_ > 64 * 1024) {
      pending_.erase(0, sent_);
      sent_ = 0;
    }
  }

  bool waiting() const { return !failure_ && sent_ < pending_.size(); }
  int fd() const { return fd_.get(); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  platform::UniqueFd fd_;
  std::string pending_;
  std::size_t sent_ = 0;
  std::optional<Error> failure_;
};

ReplyHandle::ReplyHandle(std::weak_ptr<RpcOutput> output, RpcId id) : output_(std::move(output)), id_(std::move(id)) {}

bool ReplyHandle::send(json::Value message) {
  // The handle counts as answered before the write is tried, so a reply that could not be written
  // cannot be repeated. The weak pointer gives nothing once the connection is gone, and the result
  // is then false.
  if (answered_) return false;
  answered_ = true;
  auto output = output_.lock();
  return output && output->write_line(message);
}

bool ReplyHandle::reply(json::Value result) {
  json::Value message{json::Object{}};
  message.insert("jsonrpc", "2.0");
  message.insert("id", id_.to_json());
  message.insert("result", std::move(result));
  return send(std::move(message));
}

bool ReplyHandle::reply_error(RpcError error) {
  json::Value body{json::Object{}};
  body.insert("code", json::Value::i64(error.code));
  body.insert("message", std::move(error.message));
  if (error.data) body.insert("data", std::move(*error.data));
  json::Value message{json::Object{}};
  message.insert("jsonrpc", "2.0");
  message.insert("id", id_.to_json());
  message.insert("error", std::move(body));
  return send(std::move(message));
}

namespace {

RpcError transport_error(const Error& error) { return RpcError{kInternalError, error.diagnostic(), std::nullopt}; }

}  // namespace

AcpConnection::AcpConnection(platform::UniqueFd input, platform::UniqueFd output, RpcHandlers handlers)
    : output_(std::make_shared<RpcOutput>(std::move(input))),
      agent_output_(std::move(output)),
      wake_fd_(std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))),
      handlers_(std::move(handlers)),
      splitter_(kMaxAgentLineBytes) {}

AcpConnection::~AcpConnection() = default;

bool AcpConnection::output_usable() const { return !finished_ && !output_->failure(); }

RpcId AcpConnection::send_request(std::string_view method, json::Value params) {
  const std::int64_t id = ++next_id_;
  json::Value message{json::Object{}};
  message.insert("jsonrpc", "2.0");
  message.insert("id", id);
  message.insert("method", method);
  message.insert("params", std::move(params));
  // The entry has no step yet. Answers are read only by the loop, so a caller that attaches its
  // step before returning to the loop cannot miss one.
  pending_.emplace(id, std::nullopt);
  // The failing is queued, not done here, because it runs the steps of other requests, which must
  // not happen in the middle of the caller's own. The flag, shared with run(), keeps it to one
  // time.
  if (!output_->write_line(message) && !output_failure_reported_) {
    // Whoever already awaits an answer learns on a later step that none
    // will come; a caller still to attach its step is refused then.
    output_failure_reported_ = true;
    (void)spawn([this] {
      if (const auto& failure = output_->failure()) fail_pending(*failure);
    });
  }
  return RpcId::number(id);
}

Result<void> AcpConnection::await_answer(const RpcId& id, AnswerStep step) {
  const auto* number = std::get_if<std::int64_t>(&id.value);
  auto found = number ? pending_.find(*number) : pending_.end();
  if (finished_) return fail("the connection to the agent has ended");
  if (const auto& failure = output_->failure()) {
    // The caller learns of the failure from the returned error, so no entry is left behind for it.
    if (found != pending_.end()) pending_.erase(found);
    return fail(failure->context("the connection to the agent is closed"));
  }
  if (found == pending_.end()) return fail("no request " + id.text() + " is waiting for an answer");
  // Attaching again before the answer comes replaces the earlier step.
  found->second = std::move(step);
  return {};
}

RpcId AcpConnection::request(std::string_view method, json::Value params, AnswerStep step, AnswerBound bound) {
  auto id = send_request(method, std::move(params));
  // await_answer takes its step by value and loses it when it fails. Sharing the step keeps it at
  // hand for the error answer.
  auto shared = std::make_shared<AnswerStep>(std::move(step));
  if (auto awaited = await_answer(id, [shared](RpcOutcome outcome) { (*shared)(std::move(outcome)); }); !awaited) {
    (void)spawn([shared, error = transport_error(awaited.error())] { (*shared)(std::unexpected(error)); });
  } else if (answer_limit_) {
    // std::exchange gives the old flag, false only the first time. With limits of 60 s and 20 s,
    // the first request gets 60 s and later ones 20 s. Both limits are set together, so a set
    // answer_limit_ means the first is set too.
    const auto limit = std::exchange(first_request_bounded_, true) ? *answer_limit_ : *first_answer_limit_;
    deadlines_.insert_or_assign(std::get<std::int64_t>(id.value),
                                Deadline{std::chrono::steady_clock::now() + limit, limit, std::string(method), bound});
  }
  return id;
}

namespace {

// Whole seconds are shown as such: 30,000 gives "30 s", while 1,500 gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

int AcpConnection::poll_timeout() const {
  if (deadlines_.empty()) return -1;
  auto nearest = deadlines_.begin()->second.at;
  for (const auto& [id, deadline] : deadlines_) nearest = std::min(nearest, deadline.at);
  // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the limit is reached. A
  // limit already past gives 0. A wait beyond 60,000 ms is capped; the loop then wakes, expires
  // nothing and polls again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

void AcpConnection::renew_silent_deadlines() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, deadline] : deadlines_)
    if (deadline.bound == AnswerBound::while_silent) deadline.at = now + deadline.limit;
}

void AcpConnection::expire_deadlines() {
  const auto now = std::chrono::steady_clock::now();
  // The expired entries are collected before any step runs, since a step can send requests and so
  // change deadlines_ during the walk.
  std::vector<std::pair<std::int64_t, Deadline>> expired;
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second.at > now) {
      ++it;
      continue;
    }
    expired.emplace_back(it->first, std::move(it->second));
    it = deadlines_.erase(it);
  }
  for (auto& [id, deadline] : expired) {
    // The step before may have called finish(); after that no more steps run.
    if (finished_) return;
    auto found = pending_.find(id);
    if (found == pending_.end()) continue;
    auto step = std::move(found->second);
    // A late answer finds no entry and is dropped.
    pending_.erase(found);
    if (step)
      (*step)(std::unexpected(RpcError{
          kInternalError, "the agent did not answer " + deadline.method + " within " + limit_text(deadline.limit),
          std::nullopt}));
  }
}

Result<void> AcpConnection::notify(std::string_view method, json::Value params) {
  if (!output_usable()) return fail("the connection to the agent is closed");
  json::Value message{json::Object{}};
  message.insert("jsonrpc", "2.0");
  message.insert("method", method);
  message.insert("params", std::move(params));
  // write_line returns false only with a failure set, so it can be read here.
  if (!output_->write_line(message)) return fail(*output_->failure());
  return {};
}

// steps_ has no lock, so this is for the connection's own thread; other threads use waker().
Result<void> AcpConnection::spawn(std::function<void()> step) {
  if (finished_) return fail("the connection to the agent has ended");
  steps_.push_back(std::move(step));
  return {};
}

void AcpConnection::fail_pending(const Error& error) {
  deadlines_.clear();
  // The map is taken out whole, so a request made by one of these steps goes into the new map and
  // is not failed by this loop.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, step] : pending) {
    if (finished_) return;
    if (step) (*step)(std::unexpected(transport_error(error)));
  }
}

void AcpConnection::finish(std::expected<void, RpcError> result) {
  // The first result stays. A finish() called while the last lines are dispatched thus wins over
  // "the agent closed its output".
  if (!finished_) finished_ = std::move(result);
}

// The returned function shares ownership of the eventfd, so the descriptor stays open and its
// number cannot be reused while someone may still write to it. Several wakes before the next poll
// add up to one.
std::function<void()> AcpConnection::waker() const {
  return [fd = wake_fd_] {
    const std::uint64_t one = 1;
    (void)!::write(fd->get(), &one, sizeof one);
  };
}

void AcpConnection::dispatch_line(std::string_view line) {
  // One read can hold several lines; those after the one that finished the connection are ignored.
  if (finished_) return;
  // Done before the line is parsed, so even a line that is no valid message counts as a sign of
  // life.
  renew_silent_deadlines();
  if (auto message = read_rpc_message(line)) dispatch(std::move(*message));
}

void AcpConnection::dispatch(RpcMessage message) {
  if (!std::holds_alternative<RpcNotification>(message)) hand_on();
  if (auto* answer = std::get_if<RpcAnswer>(&message)) {
    // Only ids we gave can be ours; the agent numbers its own requests
    // independently, so nothing incoming is matched against them.
    const auto* number = std::get_if<std::int64_t>(&answer->id.value);
    if (!number) return;
    auto found = pending_.find(*number);
    if (found == pending_.end()) return;
    deadlines_.erase(*number);
    auto step = std::move(found->second);
    pending_.erase(found);
    if (!step) return;
    if (auto* error = std::get_if<RpcError>(&answer->outcome))
      (*step)(std::unexpected(std::move(*error)));
    else
      (*step)(std::move(std::get<json::Value>(answer->outcome)));
    return;
  }
  if (auto* request = std::get_if<RpcRequest>(&message)) {
    // All handlers see the same handle. If one answers and still returns false, the handle refuses
    // the error below, so the agent gets one answer.
    ReplyHandle reply(output_, request->id);
    for (auto& handler : handlers_.requests)
      if (handler(*request, reply)) return;
    (void)reply.reply_error(RpcError{kMethodNotFound, "Method not found", std::nullopt});
    return;
  }
  auto& notification = std::get<RpcNotification>(message);
  for (auto& handler : handlers_.notifications)
    if (handler(notification)) return;
}

std::expected<void, RpcError> AcpConnection::run(std::function<void()> start, std::function<void()> on_wake) {
  if (!*wake_fd_) return std::unexpected(transport_error(Error::from_errno(errno, "failed to create a wake-up")));
  // Put in front, so it runs ahead of steps spawned before run() was called.
  steps_.push_front(std::move(start));
  char buffer[64 * 1024];
  while (true) {
    // Steps added by other steps run in this round too, before the next poll.
    while (!steps_.empty() && !finished_) {
      auto step = std::move(steps_.front());
      steps_.pop_front();
      step();
    }
    if (finished_) break;

    // poll ignores an entry whose descriptor is -1. The agent's input is watched only while bytes
    // wait; a pipe with room would otherwise end each poll at once.
    pollfd fds[3] = {{agent_output_.get(), POLLIN, 0}, {wake_fd_->get(), POLLIN, 0}, {-1, POLLOUT, 0}};
    if (output_->waiting()) fds[2].fd = output_->fd();
    const int ready = ::poll(fds, 3, poll_timeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      finish(std::unexpected(transport_error(Error::from_errno(errno, "failed to wait for the agent"))));
      break;
    }
    // Any event counts, errors included: the write in flush() then finds out what is wrong.
    if (fds[2].revents != 0) {
      output_->flush();
      if (output_->failure() && !output_failure_reported_) {
        output_failure_reported_ = true;
        // No step is running at this point, so the pending ones can be failed directly. The loop
        // goes on reading the agent's output.
        fail_pending(*output_->failure());
      }
    }
    // The counter is read before on_wake, so a wake that comes during on_wake raises it again and
    // is not lost.
    if (fds[1].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake_fd_->get(), &count, sizeof count);
      on_wake();
    }
    // Limits go before reading: an answer still unread in the pipe when its limit has run out is
    // too late.
    if (!deadlines_.empty()) expire_deadlines();
    if (fds[0].revents != 0 && !finished_) {
      const ssize_t got = ::read(agent_output_.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        finish(std::unexpected(transport_error(Error::from_errno(errno, "failed to read from the agent"))));
        break;
      }
      const auto on_line = [this](std::string_view line) { dispatch_line(line); };
      if (got == 0) {
        output_ended_ = true;
        // What the splitter still holds must go out before finish(), as dispatch_line ignores
        // lines after it.
        splitter_.finish(on_line);
        hand_on();
        finish(std::unexpected(RpcError{kInternalError, "the agent closed its output", std::nullopt}));
        break;
      }
      splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), on_line);
      hand_on();
    }
  }
  // Destroys the steps, with all they captured, on this thread.
  steps_.clear();
  pending_.clear();
  deadlines_.clear();
  // Each way out of the loop has set finished_. Moving the result out leaves the optional filled,
  // so later calls still see an ended connection.
  return std::move(*finished_);
}

}  // namespace orvo::providers::acp
