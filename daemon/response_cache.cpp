#include "daemon/response_cache.hpp"

namespace orvo::daemon {

const ResponseCache::Entry* ResponseCache::find(const Uuid& request_id) const {
  auto it = newest_.find(request_id);
  if (it == newest_.end()) return nullptr;
  return &entries_[it->second - front_serial_];
}

void ResponseCache::store(const Uuid& request_id, SharedOutcome outcome, MessageText text) {
  entries_.push_back(Entry{request_id, std::move(outcome), std::move(text)});
  newest_.insert_or_assign(request_id, front_serial_ + entries_.size() - 1);
  while (entries_.size() > kCapacity) {
    auto it = newest_.find(entries_.front().request_id);
    // An older entry of an id stored again leaves the index alone.
    if (it != newest_.end() && it->second == front_serial_) newest_.erase(it);
    entries_.pop_front();
    ++front_serial_;
  }
}

}  // namespace orvo::daemon
