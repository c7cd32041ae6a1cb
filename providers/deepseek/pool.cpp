#include "providers/deepseek/pool.hpp"

#include "providers/common/path_key.hpp"

namespace orvo::providers::deepseek {

using State = DeepSeekPoolSlot::State;

PooledDeepSeekServer::~PooledDeepSeekServer() { release_pooled_deepseek_server(*this); }

void release_pooled_deepseek_server(PooledDeepSeekServer& pooled) {
  if (auto slot = pooled.slot_.lock()) {
    std::unique_lock lock(slot->mutex);
    if (slot->state == State::running && slot->current == &pooled) {
      slot->server.reset();
      slot->current = nullptr;
      // Under the slot lock: an acquirer waits until the old process is
      // gone before it starts the next one.
      stop_deepseek_server(*pooled.server_);
      slot->state = State::idle;
      lock.unlock();
      slot->changed.notify_all();
      return;
    }
  }
  stop_deepseek_server(*pooled.server_);
}

namespace {

// Whether the server's process still runs; a failed question counts as no.
bool still_running(const PooledDeepSeekServer& pooled) {
  auto& child = *pooled.server().child();
  std::lock_guard lock(child.mutex);
  auto status = child.process.try_wait();
  return status && !*status;
}

}  // namespace

Result<std::shared_ptr<PooledDeepSeekServer>> DeepSeekServerPool::acquire(const std::filesystem::path& binary) {
  std::shared_ptr<DeepSeekPoolSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& entry = slots_[pool_path_key(binary)];
    if (!entry) entry = std::make_shared<DeepSeekPoolSlot>();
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
    if (still_running(*strong)) return strong;
    slot->server.reset();
    slot->current = nullptr;
    slot->state = State::starting;
    lock.unlock();
    strong.reset();  // stops the ended server unless others still hold it
    lock.lock();
    break;
  }
  slot->state = State::starting;
  lock.unlock();

  auto started = start_deepseek_server(binary, timings_);

  lock.lock();
  if (!started) {
    slot->state = State::idle;
    lock.unlock();
    slot->changed.notify_all();
    return std::unexpected(std::move(started.error()));
  }
  auto pooled = std::make_shared<PooledDeepSeekServer>(std::move(*started), slot);
  slot->server = pooled;
  slot->current = pooled.get();
  slot->state = State::running;
  lock.unlock();
  slot->changed.notify_all();
  return pooled;
}

DeepSeekServerPool& deepseek_server_pool() {
  // Never destroyed: detached driver threads may release servers while the
  // process exits.
  static auto* pool = new DeepSeekServerPool();
  return *pool;
}

}  // namespace orvo::providers::deepseek
