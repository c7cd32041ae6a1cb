#include "daemon/delivery.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace orvo::daemon {

namespace {

enum class Mode : unsigned char { none, write, wake };
thread_local Mode mode = Mode::none;

// Sets the calling thread's mode for a scope.
class ModeScope {
 public:
  explicit ModeScope(Mode now) : outer_(mode) { mode = now; }
  ModeScope(const ModeScope&) = delete;
  ModeScope& operator=(const ModeScope&) = delete;
  ~ModeScope() { mode = outer_; }

 private:
  Mode outer_;
};

// One delivery to many connections, whose writes any thread may take.
class SharedDelivery {
 public:
  explicit SharedDelivery(std::vector<Wakeup> wakes) : wakes_(std::move(wakes)) {}

  const std::vector<Wakeup>& wakes() const { return wakes_; }

  // Writes connections not yet taken until none is left.
  void work() {
    for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < wakes_.size();) (*wakes_[i])();
  }

 private:
  const std::vector<Wakeup> wakes_;
  std::atomic<std::size_t> next_ = 0;
};

// The deliveries that may still have connections to write. Its lock is
// taken alone: never with the hub lock or a connection's.
std::mutex registry_mutex;
std::vector<std::shared_ptr<SharedDelivery>> registry;
// How many the registry holds: a woken connection thread looks here first,
// without the lock.
std::atomic<std::size_t> registered = 0;

}  // namespace

void Delivery::run(std::vector<Wakeup> wakes) {
  if (wakes.size() <= kDirectAtMost) {
    ModeScope writing(Mode::write);
    for (const auto& wake : wakes) (*wake)();
    return;
  }
  auto delivery = std::make_shared<SharedDelivery>(std::move(wakes));
  {
    std::lock_guard lock(registry_mutex);
    registry.push_back(delivery);
    registered.fetch_add(1, std::memory_order_release);
  }
  // The helpers are the connections written last: by the time the others
  // reach them, their own threads are awake.
  const auto& all = delivery->wakes();
  const std::size_t helpers = (all.size() - 1) / kConnectionsPerHelper;
  {
    ModeScope waking(Mode::wake);
    for (std::size_t i = 0; i < helpers; ++i) (*all[all.size() - 1 - i])();
  }
  {
    ModeScope writing(Mode::write);
    delivery->work();
  }
  // Every connection is taken now; the last writes may still run on a
  // helper, which holds its own reference.
  std::lock_guard lock(registry_mutex);
  registry.erase(std::find(registry.begin(), registry.end(), delivery));
  registered.fetch_sub(1, std::memory_order_relaxed);
}

void Delivery::help() {
  if (registered.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<SharedDelivery>> open;
  {
    std::lock_guard lock(registry_mutex);
    open = registry;
  }
  ModeScope writing(Mode::write);
  for (const auto& delivery : open) delivery->work();
}

bool Delivery::in_progress() { return mode == Mode::write; }

bool Delivery::waking() { return mode == Mode::wake; }

}  // namespace orvo::daemon
