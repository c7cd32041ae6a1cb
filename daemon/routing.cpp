/*
 * Decides on which thread a request runs. Commands bound to a session go through a mailbox with
 * one worker thread per session, which runs them one after another; the others go to a pool that
 * grows when queued jobs outnumber the workers free to take them. Both paths end in
 * execute_request, and a thread that cannot be started turns into an error answer. The mailbox
 * table's mutex covers both the router's send and a worker's decision to retire, so a job is
 * either seen by the old worker or given a new one.
 */
#include "daemon/routing.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/thread.hpp"
#include "daemon/request_execution.hpp"
#include "base/spin_wait.hpp"

namespace orvo::daemon {

namespace {

namespace cmd = protocol::command;

// Gives the position of T among the variant's alternatives, or their number, which is no valid
// index, when T is absent. The pointer argument only carries the type and is never read.
template <class T, class... Ts>
constexpr std::size_t alternative_index(std::variant<Ts...>*) {
  constexpr bool matches[] = {std::is_same_v<T, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
    if (matches[i]) return i;
  }
  return sizeof...(Ts);
}

template <class T>
constexpr std::size_t index_of = alternative_index<T>(static_cast<protocol::Command*>(nullptr));

constexpr std::size_t index_of_start = index_of<cmd::Start>;
constexpr std::size_t index_of_remove_session = index_of<cmd::RemoveSession>;
constexpr std::size_t index_of_open_terminal = index_of<cmd::OpenTerminal>;
constexpr std::size_t index_of_close_terminal = index_of<cmd::CloseTerminal>;
constexpr std::size_t index_of_close_session = index_of<cmd::CloseSession>;

void route_session_command(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                           std::uint64_t connection_id) {
  auto& table = *server.mailboxes;
  // Copied out because the request is moved into the job, yet the ids are still needed for the
  // lookup and a possible error answer.
  const Uuid request_id = request.request_id;
  const Uuid session_id = request.session_id;
  MailboxJob job{.outbound = outbound, .request = std::move(request), .connection_id = connection_id};

  std::unique_lock lock(table.mutex);
  // A failed send hands the job back, so it can be tried again. The lock is let go between rounds,
  // so the lookup must be repeated: another thread may have added a mailbox for this session
  // meanwhile.
  while (true) {
    auto it = table.mailboxes.find(session_id);
    if (it == table.mailboxes.end()) break;
    auto sent = it->second.sender.send(std::move(job));
    if (sent) return;
    // Its worker is gone without removing it: replace it.
    job = std::move(sent.error());
    table.mailboxes.erase(it);
    lock.unlock();
    lock.lock();
  }

  auto [sender, receiver] = channel<MailboxJob>();
  // Marks this mailbox, so that cleanup for it cannot remove a later one stored under the same
  // session id.
  const Uuid generation = Uuid::new_v4();
  (void)sender.send(std::move(job));  // cannot fail: the receiver is still here
  table.mailboxes.insert_or_assign(session_id, RuntimeMailbox{.sender = std::move(sender), .generation = generation});
  auto jobs = std::make_shared<Receiver<MailboxJob>>(std::move(receiver));
  auto spawned = spawn_thread(
      "orvo-daemon-runtime-" + session_id.to_string(),
      [jobs, table = std::weak_ptr<RuntimeMailboxTable>(server.mailboxes), handler = server.handler, hub = server.hub,
       session_id, generation] {
        run_runtime_worker(std::move(*jobs), table, handler, hub, session_id, generation);
      });
  if (spawned) return;
  // The lock has been held since the insertion, so no other job can have entered this mailbox, and
  // the one answered below is the only one lost.
  auto it = table.mailboxes.find(session_id);
  if (it != table.mailboxes.end() && it->second.generation == generation) table.mailboxes.erase(it);
  lock.unlock();
  answer_request_with_error(request_id, std::move(outbound), *server.hub,
                            "could not start runtime worker: " + spawned.error().message());
}

void route_other_request(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                         std::uint64_t connection_id) {
  const Uuid request_id = request.request_id;
  // std::function needs a copyable callable; behind a shared pointer its copies refer to one
  // request, which the job then moves out.
  auto owned = std::make_shared<protocol::Request>(std::move(request));
  auto spawned = server.workers->run([owned, outbound, connection_id, handler = server.handler, hub = server.hub] {
    (void)execute_request(std::move(*owned), outbound, connection_id, handler, hub);
  });
  if (spawned) return;
  answer_request_with_error(request_id, std::move(outbound), *server.hub,
                            "could not start daemon request worker: " + spawned.error().message());
}

// The worker's belief about its session after one job.
struct WorkerState {
  // While true, the worker blocks for its next job instead of trying to retire.
  bool live = false;
  std::optional<Uuid> owner;
};

// Updates the worker's state after a job and tells whether it should wait
// for more work (true) or check whether it has become idle (false).
bool settle_after_job(WorkerState& worker, EventHub& hub, const Uuid& session_id, std::size_t index,
                      const Uuid& runtime_id, const Execution& execution) {
  // A cached answer ran nothing, so what the worker knew before still holds.
  if (!execution.ran()) return worker.live;
  const auto& outcome = *execution.outcome;
  const bool ok = outcome.is_ok();
  const auto* runtime = ok ? std::get_if<SessionRuntimePayload>(&outcome.payload()) : nullptr;
  const bool claims = index == index_of_start || index == index_of_open_terminal;
  const bool closes = index == index_of_close_terminal || index == index_of_close_session;

  if (claims) {
    if (!ok) return false;
    worker = {true, runtime_id};
    return true;
  }
  if (runtime != nullptr && runtime->runtime_id) {
    worker = {true, *runtime->runtime_id};
    return true;
  }
  if (index == index_of_remove_session && ok) {
    hub.release_session(session_id, runtime_id, false);
    return false;
  }
  // Only the owning runtime can end the session. With owner A, a successful close from B falls
  // through and the worker keeps waiting; a close from A releases the session.
  if (closes && ok && worker.live && worker.owner == runtime_id) {
    hub.release_session(session_id, runtime_id, true);
    return false;
  }
  if (index == index_of_remove_session || closes) return worker.live;
  // On a worker that is not live, a successful command makes the request's runtime the owner,
  // unless its payload reported a session without a runtime.
  if (worker.live) return true;
  if (!ok || runtime != nullptr) return false;
  worker = {true, runtime_id};
  return true;
}

}  // namespace

RequestWorkers::RequestWorkers() : RequestWorkers(spawn_thread) {}

RequestWorkers::RequestWorkers(Spawn spawn) : spawn_(std::move(spawn)) {}

Result<void> RequestWorkers::run(std::function<void()> job) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // Positions in the queue shift as workers take jobs, so the ticket is what finds this job
    // again if its thread fails to start.
    ticket = next_ticket_++;
    jobs_.push_back(Job{.ticket = ticket, .body = std::move(job)});
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    // The new job is already counted: with one idle worker and two jobs queued, 1 is less than 2
    // and another thread is started.
    if (idle_ + starting_ >= jobs_.size()) {
      if (idle_ > 0) ready_.notify_one();
      return {};
    }
    ++starting_;
    ++threads_started_;
  }
  // Started outside the lock: a clone takes tens of microseconds, and
  // finishing workers must not wait for it.
  auto spawned = spawn_("orvo-daemon-request", [self = shared_from_this()] { self->work(); });
  if (spawned) return {};
  std::lock_guard lock(mutex_);
  --starting_;
  --threads_started_;
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.ticket == ticket; });
  // Taken meanwhile by a worker that finished: it runs after all.
  if (it == jobs_.end()) return {};
  // The job is withdrawn before the error is returned, so it cannot run after the caller has
  // reported it as failed.
  jobs_.erase(it);
  queued_.store(jobs_.size(), std::memory_order_relaxed);
  return fail(std::move(spawned.error()));
}

RequestWorkers::Counts RequestWorkers::counts() {
  std::lock_guard lock(mutex_);
  return {.threads_started = threads_started_, .starting = starting_, .idle = idle_, .queued = jobs_.size()};
}

void RequestWorkers::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  while (true) {
    if (jobs_.empty()) {
      ++idle_;
      // Requests tend to come in runs: looking for the next one a moment
      // before sleeping spares it a wake-up of this thread.
      lock.unlock();
      (void)spin_wait_if_spare([&] { return queued_.load(std::memory_order_relaxed) != 0; }, kSpin);
      lock.lock();
      // A timeout and the drop in the idle count happen under one lock, so run() never counts on a
      // worker that has decided to leave.
      const bool got = ready_.wait_for(lock, kIdleLifetime, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
    }
    auto job = std::move(jobs_.front().body);
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    lock.unlock();
    try {
      job();
    } catch (...) {
      // execute_request does not throw; a job that does ends only itself.
    }
    // Drop what the job captured (queue handles among them) before waiting.
    job = nullptr;
    lock.lock();
  }
}

void route_request(const ServerContext& server, protocol::Request request, OutboundSender outbound,
                   std::uint64_t connection_id) {
  if (protocol::runs_in_session_mailbox(request.command.index())) {
    route_session_command(server, std::move(request), std::move(outbound), connection_id);
  } else {
    route_other_request(server, std::move(request), std::move(outbound), connection_id);
  }
}

void run_runtime_worker(Receiver<MailboxJob> jobs, std::weak_ptr<RuntimeMailboxTable> table,
                        std::shared_ptr<DaemonHandler> handler, std::shared_ptr<EventHub> hub, Uuid session_id,
                        Uuid generation) {
  WorkerState worker;
  std::optional<MailboxJob> pending;
  while (true) {
    // A job taken during the idle check below is handled first, without another receive.
    if (!pending) pending = jobs.recv();
    if (!pending) return;
    MailboxJob job = std::move(*pending);
    pending.reset();

    // Read before the request is moved away, for settling afterwards.
    const std::size_t index = job.request.command.index();
    const Uuid runtime_id = job.request.runtime_id;
    auto execution = execute_request(std::move(job.request), std::move(job.outbound), job.connection_id, handler, hub);
    if (settle_after_job(worker, *hub, session_id, index, runtime_id, execution)) continue;

    // Idle: end unless work arrived. The last take happens under the
    // table's lock, as the router's send does, so no job is stranded.
    auto strong = table.lock();
    // With the table gone there is no entry to remove, so only jobs already queued are finished.
    if (!strong) {
      auto next = jobs.try_recv();
      if (!next) return;
      worker.live = false;
      pending = std::move(*next);
      continue;
    }
    std::unique_lock lock(strong->mutex);
    auto next = jobs.try_recv();
    if (next) {
      lock.unlock();
      // The session was just judged idle, so the next job has to make the worker live again.
      worker.live = false;
      pending = std::move(*next);
      continue;
    }
    if (next.error() == RecvError::empty) {
      auto it = strong->mailboxes.find(session_id);
      // The entry may already belong to a replacement worker, which the generation check leaves in
      // place.
      if (it != strong->mailboxes.end() && it->second.generation == generation) strong->mailboxes.erase(it);
    }
    return;
  }
}

}  // namespace orvo::daemon
