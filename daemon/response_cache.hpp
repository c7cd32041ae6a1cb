#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "base/uuid.hpp"
#include "daemon/server_message.hpp"

namespace orvo::daemon {

// The last outcomes by request id, so that a request repeated after a
// reconnect is answered without running its command again. A repeated id is
// stored again and the newest entry wins; a hashed index finds it.
// Shared so that a repeat of a large answer (a file's text, say) is served
// without copying it under the hub lock.
using SharedOutcome = std::shared_ptr<const ResponseOutcome>;

class ResponseCache {
 public:
  static constexpr std::size_t kCapacity = 2048;

  struct Entry {
    Uuid request_id;
    SharedOutcome outcome;
    MessageText text;  // the response message, as sent
  };

  // Sized for a full cache up front: growing it would rehash every entry
  // under the hub lock, in the middle of a request.
  ResponseCache() { newest_.reserve(kCapacity + 1); }

  // The newest entry of the id; valid until the next store.
  const Entry* find(const Uuid& request_id) const;
  // Appends, dropping the oldest entries beyond the capacity.
  void store(const Uuid& request_id, SharedOutcome outcome, MessageText text);
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<Entry> entries_;  // oldest first
  std::uint64_t front_serial_ = 0;  // the serial number of entries_.front()
  std::unordered_map<Uuid, std::uint64_t> newest_;  // id -> serial of its newest entry
};

}  // namespace orvo::daemon
