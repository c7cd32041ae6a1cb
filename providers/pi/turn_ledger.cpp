#include "providers/pi/turn_ledger.hpp"

#include <algorithm>

namespace orvo::providers::pi {

void PiTurnLedger::turn_started() {
  std::lock_guard lock(mutex_);
  open_ = true;
  fork_points_.push_back(0);
}

void PiTurnLedger::user_message() {
  std::lock_guard lock(mutex_);
  if (open_ && !fork_points_.empty()) ++fork_points_.back();
}

void PiTurnLedger::turn_ended() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool PiTurnLedger::turn_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::uint64_t PiTurnLedger::fork_points_of_last(std::uint64_t turns) const {
  std::lock_guard lock(mutex_);
  const auto known = std::min<std::uint64_t>(turns, fork_points_.size());
  std::uint64_t points = turns - known;
  // A turn whose user message Pi did not report still left its prompt.
  for (std::uint64_t i = 0; i < known; ++i)
    points += std::max<std::uint64_t>(1, fork_points_[fork_points_.size() - 1 - i]);
  return points;
}

void PiTurnLedger::forget_last(std::uint64_t turns) {
  std::lock_guard lock(mutex_);
  const auto known = std::min<std::uint64_t>(turns, fork_points_.size());
  fork_points_.resize(fork_points_.size() - known);
}

}  // namespace orvo::providers::pi
