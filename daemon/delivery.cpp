#include "daemon/delivery.hpp"

namespace orvo::daemon {

namespace {

enum class Mode : unsigned char { none, write, wake };
thread_local Mode mode = Mode::none;

}  // namespace

void Delivery::run(std::vector<Wakeup> wakes) {
  const Mode outer = mode;
  mode = wakes.size() <= kDirectAtMost ? Mode::write : Mode::wake;
  for (const auto& wake : wakes) (*wake)();
  mode = outer;
}

bool Delivery::in_progress() { return mode == Mode::write; }

bool Delivery::waking() { return mode == Mode::wake; }

}  // namespace orvo::daemon
