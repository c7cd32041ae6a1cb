#pragma once

// What the stored-task operations take from outside the record: the wall
// clock and fresh ids. The daemon passes the system's; tests pass fixed ones,
// so that times (before 1970 too) and ids can be checked exactly.

#include <chrono>
#include <functional>

#include "base/uuid.hpp"

namespace orvo::protocol {

struct SessionSources {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<Uuid()> new_id;
};

inline const SessionSources& system_session_sources() {
  static const SessionSources sources{[] { return std::chrono::system_clock::now(); }, [] { return Uuid::new_v4(); }};
  return sources;
}

}  // namespace orvo::protocol
