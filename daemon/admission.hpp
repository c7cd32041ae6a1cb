#pragma once

// Which accepted connections may hold a slot. Connections that have not yet
// sent a valid hello may hold at most half of the slots; one accepted beyond
// that, or when every slot is taken and some are held by such connections,
// takes the place of the oldest of them: the oldest that has not finished
// its WebSocket upgrade, else the oldest of all. A program without the token
// can then keep clients with it out only by filling every slot with
// authenticated connections, which it cannot make. The upgrade decides first
// because a program that reopens its connections as fast as they close
// would otherwise push out a real client in the time of its handshake; a
// client sends its upgrade request at once, mostly before it is accepted.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvo::daemon {

// One connection from its accept until its hello passed the checks, shared
// by the accept loop and the connection's thread.
class PendingConnection {
 public:
  // Whether the connection still counts against the live connections; false
  // once its slot went to the connection that took its place.
  bool owns_slot() const { return owns_slot_.load(std::memory_order_acquire); }
  // Whether it was told to give way to a newer connection.
  bool evicted() const;

  // The connection thread's way to be told: `stop` runs once, on the
  // evicting thread, and must only hand the stop over to the connection's
  // own thread. Runs at once when the eviction came first. Detached again
  // (with nullptr) before the connection closes its socket.
  void on_evicted(std::function<void()> stop);

 private:
  friend class Admission;
  mutable std::mutex mutex_;  // guards evicted_ and stop_; a leaf lock
  bool evicted_ = false;
  std::function<void()> stop_;
  std::atomic<bool> owns_slot_{true};
  // Guarded by the admission's lock.
  bool listed_ = true;  // in the admission's list
  bool upgraded_ = false;
};

class Admission {
 public:
  Admission(std::shared_ptr<std::atomic<std::size_t>> live, std::size_t max_connections);

  // A slot for a connection just accepted, or nothing when every slot is
  // held by a connection past its hello (the socket is then closed
  // unanswered). May evict a pending connection, whose slot then passes to
  // the new one. `spoke`: the connection sent bytes already, which counts
  // as a finished upgrade until its thread reads them.
  std::shared_ptr<PendingConnection> admit(bool spoke);

  // The connection finished its WebSocket upgrade: it gives way only after
  // those that have not.
  void upgraded(PendingConnection& connection);

  // The connection's hello passed its checks: it holds its slot for good.
  // False when it was evicted first; it must end then.
  bool authenticate(PendingConnection& connection);

  // The connection is ending (idempotent).
  void leave(PendingConnection& connection);

  std::size_t pending_count();

 private:
  bool reserve_slot();
  void unlist_locked(PendingConnection& connection);

  std::shared_ptr<std::atomic<std::size_t>> live_;
  const std::size_t max_connections_;
  const std::size_t max_pending_;
  std::mutex mutex_;  // guards pending_ and each entry's listed_; taken before an entry's own lock
  std::deque<std::shared_ptr<PendingConnection>> pending_;  // oldest first
};

}  // namespace orvo::daemon
