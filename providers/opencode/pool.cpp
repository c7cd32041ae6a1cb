/*
 * Finds or creates the slot for a program and folder under the pool's lock, then reuses or starts
 * a server after releasing it, so a slow start does not block callers of other pairs.
 */
#include "providers/opencode/pool.hpp"

namespace orvo::providers::opencode {

Result<std::shared_ptr<OpenCodeServer>> OpenCodeServerPool::acquire(const std::filesystem::path& binary,
                                                                    const std::filesystem::path& cwd) {
  std::shared_ptr<OpenCodePoolSlot> slot;
  {
    std::lock_guard lock(mutex_);
    // A path cannot contain a NUL, so two different pairs never join into the same key.
    auto& entry = slots_[pool_path_key(binary) + '\0' + pool_path_key(cwd)];
    if (!entry) entry = std::make_shared<OpenCodePoolSlot>();
    slot = entry;
  }
  return acquire_from_slot(
      *slot, [](OpenCodeServer& server) { return server.running(); },
      [&]() -> Result<std::shared_ptr<OpenCodeServer>> {
        auto server = ORVO_TRY(start_opencode_server(binary, cwd, {}, timings_));
        // Lets the server's destructor find the slot it must release.
        server->slot_ = slot;
        return server;
      });
}

OpenCodeServerPool& opencode_server_pool() {
  // Never destroyed: detached driver threads may release servers while the
  // process exits.
  static auto* pool = new OpenCodeServerPool();
  return *pool;
}

}  // namespace orvo::providers::opencode
