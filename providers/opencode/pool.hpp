#pragma once

// The servers shared between tasks: at most one running `opencode serve`
// per program and working folder. Callers for the same pair wait while one
// of them starts it; a server whose process has ended is replaced. The pool
// knows its servers only weakly: the last holder letting go stops one.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "providers/common/path_key.hpp"
#include "providers/opencode/server.hpp"

namespace orvo::providers::opencode {

class OpenCodeServerPool {
 public:
  explicit OpenCodeServerPool(OpenCodeServerTimings timings = {}) : timings_(timings) {}

  // The running server for the pair, or a new one. Blocks while another
  // caller starts it; a start that fails is this caller's own error only.
  Result<std::shared_ptr<OpenCodeServer>> acquire(const std::filesystem::path& binary,
                                                  const std::filesystem::path& cwd);

 private:
  std::mutex mutex_;  // guards slots_ for the lookup alone
  std::unordered_map<std::string, std::shared_ptr<OpenCodePoolSlot>> slots_;
  OpenCodeServerTimings timings_;
};

// The daemon's pool.
OpenCodeServerPool& opencode_server_pool();

inline Result<std::shared_ptr<OpenCodeServer>> acquire_opencode_server(const std::filesystem::path& binary,
                                                                       const std::filesystem::path& cwd) {
  return opencode_server_pool().acquire(binary, cwd);
}

}  // namespace orvo::providers::opencode
