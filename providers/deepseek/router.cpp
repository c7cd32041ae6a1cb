#include "providers/deepseek/router.hpp"

#include <algorithm>

#include "providers/common/json_access.hpp"

namespace orvo::providers::deepseek {

namespace {

// Sends a copy to each subscriber in order and keeps those still listening.
void deliver(std::vector<DeepSeekEventRouter::Subscriber>& subscribers, const json::Value& event) {
  std::erase_if(subscribers, [&](const DeepSeekEventRouter::Subscriber& s) { return !s.sender.send(event); });
}

}  // namespace

std::size_t DeepSeekEventRouter::subscriber_count(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  return found == sessions_.end() ? 0 : found->second.size();
}

std::size_t DeepSeekEventRouter::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

DeepSeekSubscription::DeepSeekSubscription(std::shared_ptr<DeepSeekEventRouter> router, std::string session_id,
                                           std::uint64_t id, Receiver<json::Value> events)
    : router_(std::move(router)), session_id_(std::move(session_id)), id_(id), events_(std::move(events)) {}

DeepSeekSubscription& DeepSeekSubscription::operator=(DeepSeekSubscription&& other) noexcept {
  if (this != &other) {
    unsubscribe();
    router_ = std::move(other.router_);
    session_id_ = std::move(other.session_id_);
    id_ = other.id_;
    events_ = std::move(other.events_);
  }
  return *this;
}

DeepSeekSubscription::~DeepSeekSubscription() { unsubscribe(); }

void DeepSeekSubscription::unsubscribe() {
  auto router = std::move(router_);
  if (!router) return;
  std::lock_guard lock(router->mutex_);
  const auto found = router->sessions_.find(session_id_);
  if (found == router->sessions_.end()) return;
  std::erase_if(found->second, [&](const DeepSeekEventRouter::Subscriber& s) { return s.id == id_; });
  if (found->second.empty()) router->sessions_.erase(found);
}

DeepSeekSubscription subscribe_deepseek_events(const std::shared_ptr<DeepSeekEventRouter>& router,
                                               const std::string& session_id) {
  auto [sender, receiver] = channel<json::Value>();
  std::lock_guard lock(router->mutex_);
  const auto id = router->next_id_++;
  router->sessions_[session_id].push_back({id, std::move(sender)});
  return DeepSeekSubscription(router, session_id, id, std::move(receiver));
}

void route_deepseek_event(DeepSeekEventRouter& router, json::Value event) {
  const std::string* target = string_at(&event, "/payload/sessionId");
  std::lock_guard lock(router.mutex_);
  if (target == nullptr) {
    for (auto& [id, subscribers] : router.sessions_) deliver(subscribers, event);
    std::erase_if(router.sessions_, [](const auto& entry) { return entry.second.empty(); });
    return;
  }
  const auto found = router.sessions_.find(*target);
  if (found == router.sessions_.end()) return;
  deliver(found->second, event);
  if (found->second.empty()) router.sessions_.erase(found);
}

}  // namespace orvo::providers::deepseek
