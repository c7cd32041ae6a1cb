#include "daemon/event_hub.hpp"

#include <limits>

namespace orvo::daemon {

EventHub::EventHub() : epoch_(Uuid::new_v4()) {}

std::uint64_t EventHub::register_connection_with_replay(const std::vector<protocol::ReplayCursor>& /*resume_from*/,
                                                        OutboundSender outbound) {
  std::lock_guard lock(mutex_);
  // No event log is kept yet, so there is nothing to replay.
  std::uint64_t id = next_connection_id_;
  if (next_connection_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_connection_id_;
  connections_.insert_or_assign(id, std::move(outbound));
  return id;
}

void EventHub::unregister_connection(std::uint64_t connection_id) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection_id);
}

std::size_t EventHub::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace orvo::daemon
