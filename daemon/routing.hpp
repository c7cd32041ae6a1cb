#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/channel.hpp"
#include "base/uuid.hpp"
#include "daemon/daemon_handler.hpp"
#include "daemon/event_hub.hpp"
#include "protocol/client_message.hpp"

namespace orvo::daemon {

struct ServerContext;

// One queued session command.
struct MailboxJob {
  OutboundSender outbound;
  protocol::Request request;
  std::uint64_t connection_id = 0;
};

struct RuntimeMailbox {
  Sender<MailboxJob> sender;
  // Tells this mailbox from a later one of the same session, so that a
  // worker removes only its own.
  Uuid generation;
};

// The mailboxes by session id (a terminal's id for terminal commands).
// Its lock is never held together with the hub's.
struct RuntimeMailboxTable {
  std::mutex mutex;  // guards `mailboxes`
  std::unordered_map<Uuid, RuntimeMailbox> mailboxes;

  bool has_mailbox(const Uuid& session_id) {
    std::lock_guard lock(mutex);
    return mailboxes.contains(session_id);
  }
};

// The "orvo-daemon-request" threads: a request outside a session runs at
// once on an idle one, or on a new one when none is free, so no request
// waits for another; a thread idle for kIdleLifetime ends. A thread that is
// still starting counts as free: a burst of requests quicker than a thread
// start is then taken by the starting threads and by workers that finish
// meanwhile, instead of starting a thread per request.
class RequestWorkers : public std::enable_shared_from_this<RequestWorkers> {
 public:
  static constexpr std::chrono::seconds kIdleLifetime{10};
  // How long a worker looks for its next job before sleeping: a client's
  // next request after an answer takes it tens of microseconds to send.
  static constexpr std::chrono::microseconds kSpin{300};

  // Starts a thread running the given body; spawn_thread unless a test
  // decides when threads start.
  using Spawn = std::function<Result<void>(std::string name, std::function<void()> body)>;

  // The pool's state, for diagnostics and tests.
  struct Counts {
    std::size_t threads_started = 0;
    std::size_t starting = 0;
    std::size_t idle = 0;
    std::size_t queued = 0;
  };

  RequestWorkers();
  explicit RequestWorkers(Spawn spawn);

  // Runs `job` on a free worker, starting one when every worker is busy.
  // Fails only when a needed thread could not be started; `job` then has
  // not run and never will.
  Result<void> run(std::function<void()> job);

  Counts counts();

 private:
  struct Job {
    std::uint64_t ticket = 0;
    std::function<void()> body;
  };

  void work();

  Spawn spawn_;
  std::mutex mutex_;  // guards the fields below up to queued_; a leaf lock
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::uint64_t next_ticket_ = 0;
  // Invariant while no thread start has failed: idle_ + starting_ >=
  // jobs_.size(), so every queued job has a free worker of its own.
  std::size_t idle_ = 0;      // workers waiting for a job
  std::size_t starting_ = 0;  // threads started that have not yet looked for a job
  std::size_t threads_started_ = 0;
  // jobs_.size() as last set under the lock, for a worker that looks for
  // work a moment without taking the lock.
  std::atomic<std::size_t> queued_ = 0;
};

// What every connection shares for running requests; created once by the
// accept loop.
struct ServerContext {
  std::shared_ptr<DaemonHandler> handler;
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<RuntimeMailboxTable> mailboxes = std::make_shared<RuntimeMailboxTable>();
  std::shared_ptr<RequestWorkers> workers = std::make_shared<RequestWorkers>();
};

// Hands `request` to the thread it runs on: its session's runtime worker
// for a session command, a request worker for any other. Never runs a command on the calling (connection) thread.
void route_request(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                   std::uint64_t connection_id);

// Body of "orvo-daemon-runtime-<session id>": runs the mailbox's jobs one at
// a time while its session has a live runtime, and ends (removing its
// mailbox) once it is idle with nothing queued.
void run_runtime_worker(Receiver<MailboxJob> jobs, std::weak_ptr<RuntimeMailboxTable> table,
                        std::shared_ptr<DaemonHandler> handler, std::shared_ptr<EventHub> hub, Uuid session_id,
                        Uuid generation);

}  // namespace orvo::daemon
