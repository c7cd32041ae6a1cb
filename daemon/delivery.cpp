#include "daemon/delivery.hpp"

#include <algorithm>

#include "base/thread.hpp"
#include "daemon/spin_wait.hpp"

namespace orvo::daemon {

namespace {

thread_local bool delivering = false;

// Marks the calling thread as delivering while it runs wake-ups.
class DeliveringScope {
 public:
  DeliveringScope() : outer_(delivering) { delivering = true; }
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;
  ~DeliveringScope() { delivering = outer_; }

 private:
  bool outer_;
};

// Half the cores the process may use, at most four: the other half is
// left to the clients and the rest of the daemon. On two cores or fewer,
// none: a helper would only take the core of a thread it waits for.
unsigned default_helpers() {
  const unsigned cpus = allowed_cpus();
  return cpus <= 2 ? 0U : std::min(4U, cpus / 2);
}

}  // namespace

Delivery::Delivery(unsigned helpers) : max_helpers_(helpers) {}

Delivery::Delivery() : Delivery(default_helpers()) {}

Delivery::~Delivery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& helper : helpers_) helper.join();
}

bool Delivery::in_progress() { return delivering; }

void Delivery::run_share(const Share& share) {
  DeliveringScope scope;
  for (std::size_t i = share.begin; i < share.end; ++i) (*(*share.wakes)[i])();
}

void Delivery::run(std::vector<Wakeup> wakes) {
  if (wakes.empty()) return;
  const std::size_t total = wakes.size();
  const std::size_t threads = std::min<std::size_t>(max_helpers_ + 1, (total + kPerThread - 1) / kPerThread);
  auto shared = std::make_shared<const std::vector<Wakeup>>(std::move(wakes));
  // The helpers are woken first, so that they write alongside the caller,
  // which takes the first share.
  const std::size_t per = (total + threads - 1) / threads;
  if (threads > 1) {
    std::size_t handed = 0;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t begin = per; begin < total; begin += per) {
        shares_.push_back(Share{.wakes = shared, .begin = begin, .end = std::min(total, begin + per)});
        ++handed;
      }
      // Started under the lock: helpers_ is read by the destructor only.
      while (helpers_.size() < std::min<std::size_t>(max_helpers_, handed)) {
        auto started = spawn_joinable_thread("orvo-daemon-delivery", [this] { help(); });
        if (!started) break;
        helpers_.push_back(std::move(*started));
      }
      // Without helpers the caller runs every share itself.
      if (helpers_.empty()) {
        shares_.clear();
        handed = 0;
      }
    }
    if (handed == 0) {
      run_share(Share{.wakes = shared, .begin = 0, .end = total});
      return;
    }
    for (std::size_t i = 0; i < handed; ++i) ready_.notify_one();
  }
  run_share(Share{.wakes = shared, .begin = 0, .end = std::min(total, per)});
}

void Delivery::help() {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [&] { return stopping_ || !shares_.empty(); });
    if (shares_.empty()) return;
    Share share = std::move(shares_.front());
    shares_.pop_front();
    lock.unlock();
    run_share(share);
    share = {};  // the wake-ups go outside the lock
    lock.lock();
  }
}

}  // namespace orvo::daemon
