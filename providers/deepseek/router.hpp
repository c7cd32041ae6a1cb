#pragma once

// The per-server table that hands the events of a shared `dsh web` server
// to the sessions that want them: an event naming a session goes to that
// session's subscribers, one naming none to every subscriber.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "json/value.hpp"

namespace orvo::providers::deepseek {

class DeepSeekSubscription;

class DeepSeekEventRouter {
 public:
  struct Subscriber {
    std::uint64_t id;
    Sender<json::Value> sender;
  };

  // The subscribers of `session_id`, in subscription order; empty when it
  // has no entry.
  std::size_t subscriber_count(const std::string& session_id) const;
  std::size_t session_count() const;

 private:
  friend class DeepSeekSubscription;
  friend DeepSeekSubscription subscribe_deepseek_events(const std::shared_ptr<DeepSeekEventRouter>& router,
                                                        const std::string& session_id);
  friend void route_deepseek_event(DeepSeekEventRouter& router, json::Value event);
  friend void route_deepseek_events(DeepSeekEventRouter& router, std::vector<json::Value>& events);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Subscriber>> sessions_;
  std::uint64_t next_id_ = 1;
};

// One session's subscription: the receiving end of its events. Dropping it
// takes its own sender out of the router at once, so a session that never
// came to be leaves nothing behind.
class DeepSeekSubscription {
 public:
  DeepSeekSubscription(DeepSeekSubscription&& other) noexcept = default;
  DeepSeekSubscription& operator=(DeepSeekSubscription&& other) noexcept;
  DeepSeekSubscription(const DeepSeekSubscription&) = delete;
  DeepSeekSubscription& operator=(const DeepSeekSubscription&) = delete;
  ~DeepSeekSubscription();

  Receiver<json::Value>& events() { return events_; }
  const std::string& session_id() const { return session_id_; }

 private:
  friend DeepSeekSubscription subscribe_deepseek_events(const std::shared_ptr<DeepSeekEventRouter>& router,
                                                        const std::string& session_id);
  DeepSeekSubscription(std::shared_ptr<DeepSeekEventRouter> router, std::string session_id, std::uint64_t id,
                       Receiver<json::Value> events);
  void unsubscribe();

  std::shared_ptr<DeepSeekEventRouter> router_;
  std::string session_id_;
  std::uint64_t id_ = 0;
  Receiver<json::Value> events_;
};

DeepSeekSubscription subscribe_deepseek_events(const std::shared_ptr<DeepSeekEventRouter>& router,
                                               const std::string& session_id);

// Never fails: events nobody can take are dropped. Each subscriber gets a
// copy; subscribers whose receiver is gone are removed on the way.
void route_deepseek_event(DeepSeekEventRouter& router, json::Value event);

// The same for many events in order: each subscriber gets its share with
// one send, so one wake-up. `events` is left empty.
void route_deepseek_events(DeepSeekEventRouter& router, std::vector<json::Value>& events);

}  // namespace orvo::providers::deepseek
