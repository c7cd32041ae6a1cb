#pragma once

// The slot of a server that many sessions share: at most one start at a
// time, callers waiting while another starts or stops it, a server whose
// process has ended replaced. The slot knows its server only weakly: the
// last holder letting go releases it (release_from_slot).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.hpp"

namespace orvo::providers {

template <class Server>
struct ServerSlot {
  enum class State { idle, starting, running };

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::idle;
  std::weak_ptr<Server> server;
  // Which server `server` designated, still comparable while that server
  // is being released.
  const Server* current = nullptr;
};

// The slot's running server, or one `start()` makes (with no slot lock
// held). `alive(server)` tells whether a running one may be shared; a
// failed start is this caller's error only, and the waiters wake to try
// their own.
template <class Server, class Alive, class Start>
Result<std::shared_ptr<Server>> acquire_from_slot(ServerSlot<Server>& slot, Alive&& alive, Start&& start) {
  using State = typename ServerSlot<Server>::State;
  std::unique_lock lock(slot.mutex);
  while (slot.state != State::idle) {
    if (slot.state == State::starting) {
      slot.changed.wait(lock);
      continue;
    }
    auto strong = slot.server.lock();
    if (!strong) {
      // Its last holder is releasing it; the release wakes us.
      slot.changed.wait(lock);
      continue;
    }
    if (alive(*strong)) return strong;
    slot.server.reset();
    slot.current = nullptr;
    slot.state = State::starting;
    lock.unlock();
    strong.reset();  // stops the ended server unless others still hold it
    lock.lock();
    break;
  }
  slot.state = State::starting;
  lock.unlock();

  Result<std::shared_ptr<Server>> started = start();

  lock.lock();
  if (!started) {
    slot.state = State::idle;
  } else {
    slot.server = *started;
    slot.current = started->get();
    slot.state = State::running;
  }
  lock.unlock();
  slot.changed.notify_all();
  return started;
}

// Run by a server's release: when the slot still designates it, runs
// `stop()` under the slot lock (an acquirer waits until the old process is
// gone before it starts the next one), frees the slot, wakes the waiters
// and answers true. False, having run nothing, when the slot has moved on.
template <class Server, class Stop>
bool release_from_slot(ServerSlot<Server>& slot, const Server* server, Stop&& stop) {
  using State = typename ServerSlot<Server>::State;
  std::unique_lock lock(slot.mutex);
  if (slot.state != State::running || slot.current != server) return false;
  slot.server.reset();
  slot.current = nullptr;
  stop();
  slot.state = State::idle;
  lock.unlock();
  slot.changed.notify_all();
  return true;
}

}  // namespace orvo::providers
