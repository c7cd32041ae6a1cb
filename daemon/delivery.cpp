#include "daemon/delivery.hpp"

namespace orvo::daemon {

namespace {

thread_local bool delivering = false;

}  // namespace

void Delivery::run(std::vector<Wakeup> wakes) {
  const bool outer = delivering;
  delivering = wakes.size() <= kDirectAtMost;
  for (const auto& wake : wakes) (*wake)();
  delivering = outer;
}

bool Delivery::in_progress() { return delivering; }

}  // namespace orvo::daemon
