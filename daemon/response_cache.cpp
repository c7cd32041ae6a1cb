#include "daemon/response_cache.hpp"

namespace orvo::daemon {

std::optional<ResponseOutcome> ResponseCache::find(const Uuid& request_id) const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->first == request_id) return it->second;
  }
  return std::nullopt;
}

void ResponseCache::store(const Uuid& request_id, ResponseOutcome outcome) {
  entries_.emplace_back(request_id, std::move(outcome));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

}  // namespace orvo::daemon
