/*
 * Shares one running server per program path. A lookup takes the pool mutex only to find or create
 * the path's slot; reuse or start then goes through acquire_from_slot, so a slow start of one
 * program does not hold up lookups for another. When the last holder lets go, the destructor stops
 * the server.
 */
#include "providers/deepseek/pool.hpp"

#include "providers/common/path_key.hpp"

namespace orvo::providers::deepseek {

namespace {

// Whether the server's process still runs; a failed question counts as no.
bool still_running(const PooledDeepSeekServer& pooled) {
  auto& child = *pooled.server().child();
  std::lock_guard lock(child.mutex);
  auto status = child.process.try_wait();
  return status && !*status;
}

}  // namespace

PooledDeepSeekServer::~PooledDeepSeekServer() { release_pooled_deepseek_server(*this); }

// The slot may be gone, or may designate another server by now; in both cases the stop runs here,
// outside the slot.
void release_pooled_deepseek_server(PooledDeepSeekServer& pooled) {
  const auto stop = [&] { stop_deepseek_server(*pooled.server_); };
  if (auto slot = pooled.slot_.lock())
    if (release_from_slot(*slot, &pooled, stop)) return;
  stop();
}

Result<std::shared_ptr<PooledDeepSeekServer>> DeepSeekServerPool::acquire(const std::filesystem::path& binary) {
  std::shared_ptr<DeepSeekPoolSlot> slot;
  {
    std::lock_guard lock(mutex_);
    auto& entry = slots_[pool_path_key(binary)];
    if (!entry) entry = std::make_shared<DeepSeekPoolSlot>();
    slot = entry;
  }
  return acquire_from_slot(*slot, still_running, [&]() -> Result<std::shared_ptr<PooledDeepSeekServer>> {
    auto server = ORVO_TRY(start_deepseek_server(binary, timings_));
    return std::make_shared<PooledDeepSeekServer>(std::move(server), slot);
  });
}

DeepSeekServerPool& deepseek_server_pool() {
  // Never destroyed: detached driver threads may release servers while the
  // process exits.
  static auto* pool = new DeepSeekServerPool();
  return *pool;
}

}  // namespace orvo::providers::deepseek
