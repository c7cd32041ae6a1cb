#include "providers/opencode/pool.hpp"

namespace orvo::providers::opencode {

using State = OpenCodePoolSlot::State;

bool release_from_slot(OpenCodePoolSlot& slot, OpenCodeServer* server) {
  std::unique_lock lock(slot.mutex);
  if (slot.state != State::running || slot.current != server) return false;
  slot.server.reset();
  slot.current = nullptr;
  // Under the slot lock: an acquirer waits until the old process is gone
  // before it starts the next one.
  server->stop_process();
  slot.state = State::idle;
  lock.unlock();
  slot.changed.notify_all();
  return true;
}

Result<std::shared_ptr<OpenCodeServer>> OpenCodeServerPool::acquire(const std::filesystem::path& binary,
                                                                    const std::filesystem::path& cwd) {
  std::shared_ptr<OpenCodePoolSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& entry = slots_[pool_path_key(binary) + '\0' + pool_path_key(cwd)];
    if (!entry) entry = std::make_shared<OpenCodePoolSlot>();
    slot = entry;
  }

  std::unique_lock lock(slot->mutex);
  while (slot->state != State::idle) {
    if (slot->state == State::starting) {
      slot->changed.wait(lock);
      continue;
    }
    auto strong = slot->server.lock();
    if (!strong) {
      // Its last holder is releasing it; the release wakes us.
      slot->changed.wait(lock);
      continue;
    }
    if (strong->running()) return strong;
    slot->server.reset();
    slot->current = nullptr;
    slot->state = State::starting;
    lock.unlock();
    strong.reset();  // stops the ended server's leftovers unless others still hold it
    lock.lock();
    break;
  }
  slot->state = State::starting;
  lock.unlock();

  auto started = start_opencode_server(binary, cwd, {}, timings_);

  lock.lock();
  if (!started) {
    slot->state = State::idle;
    lock.unlock();
    slot->changed.notify_all();
    return std::unexpected(std::move(started.error()));
  }
  auto server = std::move(*started);
  server->slot_ = slot;
  slot->server = server;
  slot->current = server.get();
  slot->state = State::running;
  lock.unlock();
  slot->changed.notify_all();
  return server;
}

OpenCodeServerPool& opencode_server_pool() {
  // Never destroyed: detached driver threads may release servers while the
  // process exits.
  static auto* pool = new OpenCodeServerPool();
  return *pool;
}

}  // namespace orvo::providers::opencode
