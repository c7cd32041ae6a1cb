/*
 * Keeps a shared count of live connections under a limit, and a list of those not yet
 * authenticated. admit either raises the count or hands on the slot of a pending connection it
 * evicts. That connection learns of it through its stop callback, or when authenticate returns
 * false. authenticate and leave take an entry off the list; the list's lock comes before an
 * entry's own.
 */
#include "daemon/admission.hpp"

#include <algorithm>
#include <utility>

namespace orvo::daemon {

bool PendingConnection::evicted() const {
  std::lock_guard lock(mutex_);
  return evicted_;
}

void PendingConnection::on_evicted(std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  if (evicted_ && stop) {
    lock.unlock();
    stop();
    return;
  }
  stop_ = std::move(stop);
}

Admission::Admission(std::shared_ptr<std::atomic<std::size_t>> live, std::size_t max_connections)
    : live_(std::move(live)), max_connections_(max_connections), max_pending_(max_connections / 2) {}

bool Admission::reserve_slot() {
  std::size_t current = live_->load();
  while (current < max_connections_) {
    // A failed exchange reloads current, so the loop tests the limit again against the fresh
    // count.
    if (live_->compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

std::shared_ptr<PendingConnection> Admission::admit(bool spoke) {
  std::lock_guard lock(mutex_);
  bool have_slot = reserve_slot();
  if (pending_.size() >= max_pending_ || (!have_slot && !pending_.empty())) {
    auto victim = std::find_if(pending_.begin(), pending_.end(), [](const auto& entry) { return !entry->upgraded_; });
    if (victim == pending_.end()) victim = pending_.begin();
    auto oldest = std::move(*victim);
    pending_.erase(victim);
    oldest->listed_ = false;
    // Its slot passes to the new connection, so that threads still ending
    // never hold slots. Its thread frees a slot only after leaving the
    // list, which it has not done: the count need not move.
    oldest->owns_slot_.store(false, std::memory_order_release);
    // The new connection takes the evicted one's slot, so its own reservation goes back. With a
    // limit of 8 and 4 pending alone, the count goes from 4 to 5 and back to 4.
    if (have_slot) live_->fetch_sub(1);
    have_slot = true;
    std::function<void()> stop;
    {
      std::lock_guard entry_lock(oldest->mutex_);
      oldest->evicted_ = true;
      stop = std::exchange(oldest->stop_, nullptr);
    }
    // The entry's lock is released by now but the list's is still held, so a stop that called back
    // into this Admission would deadlock.
    if (stop) stop();
  }
  if (!have_slot) return nullptr;
  auto connection = std::make_shared<PendingConnection>();
  connection->upgraded_ = spoke;
  pending_.push_back(connection);
  return connection;
}

void Admission::unlist_locked(PendingConnection& connection) {
  if (!connection.listed_) return;
  connection.listed_ = false;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.get() == &connection; });
  if (it != pending_.end()) pending_.erase(it);
}

void Admission::upgraded(PendingConnection& connection) {
  std::lock_guard lock(mutex_);
  connection.upgraded_ = true;
}

bool Admission::authenticate(PendingConnection& connection) {
  std::lock_guard lock(mutex_);
  if (connection.evicted()) return false;
  unlist_locked(connection);
  return true;
}

void Admission::leave(PendingConnection& connection) {
  {
    std::lock_guard lock(mutex_);
    unlist_locked(connection);
  }
  connection.on_evicted(nullptr);
}

std::size_t Admission::pending_count() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace orvo::daemon
