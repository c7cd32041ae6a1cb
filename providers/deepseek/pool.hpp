#pragma once

// The `dsh web` servers shared by every task and model probe: at most one
// per program. Callers for one program wait while one of them starts or
// stops its server; a server whose process has ended is replaced. The pool
// knows its servers only weakly: the last holder letting go stops one.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "providers/common/server_slot.hpp"
#include "providers/deepseek/server.hpp"

namespace orvo::providers::deepseek {

class PooledDeepSeekServer;

using DeepSeekPoolSlot = ServerSlot<PooledDeepSeekServer>;

// A holder's share of a pooled server. The last one going away stops the
// server (release_pooled_deepseek_server).
class PooledDeepSeekServer {
 public:
  PooledDeepSeekServer(std::unique_ptr<DeepSeekServer> server, std::weak_ptr<DeepSeekPoolSlot> slot)
      : server_(std::move(server)), slot_(std::move(slot)) {}
  ~PooledDeepSeekServer();
  PooledDeepSeekServer(const PooledDeepSeekServer&) = delete;
  PooledDeepSeekServer& operator=(const PooledDeepSeekServer&) = delete;

  DeepSeekServer& server() const { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  const std::shared_ptr<DeepSeekEventRouter>& router() const { return server_->router(); }

 private:
  friend void release_pooled_deepseek_server(PooledDeepSeekServer& pooled);
  std::unique_ptr<DeepSeekServer> server_;
  std::weak_ptr<DeepSeekPoolSlot> slot_;
};

// Stops the server; under the slot lock, freeing the slot, only when the
// slot still designates it.
void release_pooled_deepseek_server(PooledDeepSeekServer& pooled);

class DeepSeekServerPool {
 public:
  explicit DeepSeekServerPool(DeepSeekTimings timings = {}) : timings_(timings) {}

  // The running server of `binary`, or a new one. Blocks while another
  // caller starts or stops it; a start that fails is this caller's error
  // only.
  Result<std::shared_ptr<PooledDeepSeekServer>> acquire(const std::filesystem::path& binary);

 private:
  std::mutex mutex_;  // guards slots_ for the lookup alone
  std::unordered_map<std::string, std::shared_ptr<DeepSeekPoolSlot>> slots_;
  DeepSeekTimings timings_;
};

// The daemon's pool.
DeepSeekServerPool& deepseek_server_pool();

inline Result<std::shared_ptr<PooledDeepSeekServer>> acquire_deepseek_server(const std::filesystem::path& binary) {
  return deepseek_server_pool().acquire(binary);
}

}  // namespace orvo::providers::deepseek
