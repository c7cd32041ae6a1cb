#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/uuid.hpp"
#include "daemon/server_message.hpp"

namespace orvo::daemon {

// The last outcomes by request id, so that a request repeated after a
// reconnect is answered without running its command again. Entries are
// whole copies; a repeated id is stored again and the newest entry wins.
class ResponseCache {
 public:
  static constexpr std::size_t kCapacity = 2048;

  std::optional<ResponseOutcome> find(const Uuid& request_id) const;
  // Appends, dropping the oldest entries beyond the capacity.
  void store(const Uuid& request_id, ResponseOutcome outcome);
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<std::pair<Uuid, ResponseOutcome>> entries_;  // oldest first
};

}  // namespace orvo::daemon
