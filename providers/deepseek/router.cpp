/*
 * Keeps a table from session id to subscribers and passes each incoming event to the right
 * channels. Subscribing adds a sender under a new id, and the returned subscription takes that
 * sender out again when it is dropped. Routing reads the session from the event's payload and
 * removes subscribers whose send fails. One mutex guards the table, and routing holds it while
 * sending, so subscribers see events in the order they were routed. Sessions left without
 * subscribers lose their entry.
 */
#include "providers/deepseek/router.hpp"

#include <algorithm>

#include "providers/common/json_access.hpp"

namespace orvo::providers::deepseek {

namespace {

// Sends the event to each subscriber in order, a copy to all but the last,
// and keeps those still listening.
void deliver(std::vector<DeepSeekEventRouter::Subscriber>& subscribers, json::Value event) {
  const std::size_t count = subscribers.size();
  // Compacts in place, keeping the order. With three subscribers of which the second is gone, the
  // first stays at 0, the third moves to 1, and the erase cuts the list to two. The caller must
  // hold the router's mutex.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto& subscriber = subscribers[i];
    const bool sent = i + 1 == count ? subscriber.sender.send(std::move(event)).has_value()
                                     : subscriber.sender.send(json::Value(event)).has_value();
    if (!sent) continue;
    if (kept != i) subscribers[kept] = std::move(subscriber);
    ++kept;
  }
  subscribers.erase(subscribers.begin() + static_cast<std::ptrdiff_t>(kept), subscribers.end());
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
    // Must come before the fields are overwritten, because it needs the old router, session and id
    // to find the old sender.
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
  // Taking the pointer out makes a second call, or one on a moved-from subscription, do nothing.
  // The local copy also keeps the router alive until its mutex is unlocked.
  auto router = std::move(router_);
  if (!router) return;
  std::lock_guard lock(router->mutex_);
  const auto found = router->sessions_.find(session_id_);
  if (found == router->sessions_.end()) return;
  // Removes by id, so other subscriptions to the same session stay. Routing may have removed this
  // one already, and then nothing matches.
  std::erase_if(found->second, [&](const DeepSeekEventRouter::Subscriber& s) { return s.id == id_; });
  if (found->second.empty()) router->sessions_.erase(found);
}

DeepSeekSubscription subscribe_deepseek_events(const std::shared_ptr<DeepSeekEventRouter>& router,
                                               const std::string& session_id) {
  auto [sender, receiver] = channel<json::Value>();
  std::lock_guard lock(router->mutex_);
  // Ids are unique across all sessions of this router, which lets route_deepseek_events tell
  // subscribers apart by id alone.
  const auto id = router->next_id_++;
  router->sessions_[session_id].push_back({id, std::move(sender)});
  return DeepSeekSubscription(router, session_id, id, std::move(receiver));
}

void route_deepseek_event(DeepSeekEventRouter& router, json::Value event) {
  // Points into `event`, so the lookup has to be finished before the event is moved into deliver.
  const std::string* target = string_at(&event, "/payload/sessionId");
  std::lock_guard lock(router.mutex_);
  if (target == nullptr) {
    // Each session needs a copy of its own, since deliver moves its event into the last send.
    for (auto& [id, subscribers] : router.sessions_) deliver(subscribers, json::Value(event));
    std::erase_if(router.sessions_, [](const auto& entry) { return entry.second.empty(); });
    return;
  }
  const auto found = router.sessions_.find(*target);
  if (found == router.sessions_.end()) return;
  deliver(found->second, std::move(event));
  if (found->second.empty()) router.sessions_.erase(found);
}

void route_deepseek_events(DeepSeekEventRouter& router, std::vector<json::Value>& events) {
  if (events.empty()) return;
  // A single event needs no grouping, so the plain route does the work.
  if (events.size() == 1) {
    route_deepseek_event(router, std::move(events.front()));
    events.clear();
    return;
  }
  // Per subscriber, in the order first met: its share of the events.
  struct Share {
    std::uint64_t id;
    // Points into the table's own vectors. It stays valid because the mutex is held throughout and
    // nothing is erased until every share has been sent.
    const Sender<json::Value>* sender;
    std::vector<json::Value> events;
  };
  std::vector<Share> shares;
  auto share_of = [&](const DeepSeekEventRouter::Subscriber& s) -> std::vector<json::Value>& {
    // The reference returned is good only until the next call, which may grow `shares` and move
    // its elements.
    for (auto& share : shares)
      if (share.id == s.id) return share.events;
    return shares.emplace_back(Share{s.id, &s.sender, {}}).events;
  };
  std::lock_guard lock(router.mutex_);
  // Sorts the events into shares without sending yet. For events naming A, then B, then no
  // session, a subscriber of A collects the first and third, and one of B the second and third.
  for (auto& event : events) {
    const std::string* target = string_at(&event, "/payload/sessionId");
    if (target == nullptr) {
      for (const auto& [id, subscribers] : router.sessions_)
        for (const auto& s : subscribers) share_of(s).push_back(event);
      continue;
    }
    const auto found = router.sessions_.find(*target);
    if (found == router.sessions_.end()) continue;
    const auto& subscribers = found->second;
    for (std::size_t i = 0; i + 1 < subscribers.size(); ++i) share_of(subscribers[i]).push_back(event);
    // The last subscriber takes the event itself, which spares a copy; `target` must not be read
    // after this.
    if (!subscribers.empty()) share_of(subscribers.back()).push_back(std::move(event));
  }
  events.clear();
  // Failed subscribers are only noted while sending, because erasing them at once would move the
  // senders that other shares still point to.
  std::vector<std::uint64_t> gone;
  for (auto& share : shares)
    if (!share.sender->send_batch(share.events)) gone.push_back(share.id);
  if (gone.empty()) return;
  for (auto& [id, subscribers] : router.sessions_)
    std::erase_if(subscribers, [&](const DeepSeekEventRouter::Subscriber& s) {
      return std::ranges::find(gone, s.id) != gone.end();
    });
  std::erase_if(router.sessions_, [](const auto& entry) { return entry.second.empty(); });
}

}  // namespace orvo::providers::deepseek
