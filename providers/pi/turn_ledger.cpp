/*
 * Keeps one fork-point count per turn and turns "the last N turns" into a number of entries in
 * Pi's list. Events append a count and raise the newest one; forks and rollbacks cut counts off
 * the end. `mutex_` guards the state in memory and is released before any disk access, while
 * `write_mutex_` is held across a whole write. Without a store the counting goes on in memory and
 * nothing is written.
 */
#include "providers/pi/turn_ledger.hpp"

#include <algorithm>
#include <cstdio>

namespace orvo::providers::pi {

namespace {

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

void PiTurnLedger::turn_started() {
  {
    // The block ends before save(), which locks `mutex_` itself; holding it across the call would
    // deadlock.
    std::lock_guard lock(mutex_);
    open_ = true;
    ++begun_;
    fork_points_.push_back(0);
  }
  // Kept at once: a turn the daemon does not live to end is still a turn.
  save();
}

void PiTurnLedger::user_message() {
  {
    std::lock_guard lock(mutex_);
    // The list can be empty during an open turn, since open_session() and roll_back() change it
    // without touching `open_`; back() would then be undefined.
    if (!open_ || fork_points_.empty()) return;
    ++fork_points_.back();
  }
  save();
}

void PiTurnLedger::turn_ended() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool PiTurnLedger::turn_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Reads `store_` for the message, so callers check that there is a store first.
bool PiTurnLedger::adopt(const std::string& session_id) const {
  if (is_pi_record_id(session_id)) return true;
  report(std::string(store_->variant.display_name()) + " session id \"" + session_id +
         "\" cannot name a fork-point record; a fork or rollback of it counts each turn as one fork point");
  return false;
}

void PiTurnLedger::open_session(const std::string& session_id, bool resumed) {
  if (!store_) return;
  const bool named = adopt(session_id);
  PiForkPoints known;
  if (named && resumed) {
    const std::string name(store_->variant.display_name());
    auto loaded = load_pi_fork_points(*store_, session_id);
    if (!loaded)
      report("could not read the fork points of " + name + " session " + session_id + " (" +
             loaded.error().diagnostic() + "); its earlier turns count as one fork point each");
    else if (!*loaded)
      report(name + " session " + session_id + " has no fork-point record; its earlier turns count as one fork point each");
    else
      known = std::move(**loaded);
  }
  std::lock_guard lock(mutex_);
  // An empty id makes save() return without writing.
  session_id_ = named ? session_id : std::string{};
  fork_points_ = std::move(known);
}

std::optional<std::uint64_t> PiTurnLedger::idle_mark() const {
  std::lock_guard lock(mutex_);
  if (open_) return std::nullopt;
  return begun_;
}

std::uint64_t PiTurnLedger::fork_points_of_last(std::uint64_t turns) const {
  std::lock_guard lock(mutex_);
  // With counts {1, 3, 0} and 5 turns, 3 are known and the other 2 add 2 points; the known ones
  // add 1 (raised from 0), 3 and 1, which makes 7.
  const auto known = std::min<std::uint64_t>(turns, fork_points_.size());
  std::uint64_t points = turns - known;
  // A turn whose user message Pi did not report still left its prompt.
  for (std::uint64_t i = 0; i < known; ++i)
    points += std::max<std::uint64_t>(1, fork_points_[fork_points_.size() - 1 - i]);
  return points;
}

void PiTurnLedger::record_copy(const std::string& copy_id, std::uint64_t turns) {
  if (!store_) return;
  std::lock_guard writing(write_mutex_);
  PiForkPoints kept;
  {
    std::lock_guard lock(mutex_);
    kept = fork_points_;
  }
  // Clamped, as the unsigned subtraction would wrap when more turns go than are known. Counts {1,
  // 3, 2} less 2 turns leave {1}; the current session's own counts stay whole.
  kept.resize(kept.size() - std::min<std::uint64_t>(turns, kept.size()));
  write(copy_id, kept);
}

void PiTurnLedger::roll_back(const std::string& copy_id, std::uint64_t turns) {
  {
    std::lock_guard lock(mutex_);
    fork_points_.resize(fork_points_.size() - std::min<std::uint64_t>(turns, fork_points_.size()));
    // Cleared under the same lock as the cut, so that a save() from the other thread cannot write
    // the shortened counts into the source session's record.
    session_id_.clear();
  }
  if (!store_ || !adopt(copy_id)) return;
  {
    std::lock_guard lock(mutex_);
    session_id_ = copy_id;
  }
  save();
}

void PiTurnLedger::save() {
  if (!store_) return;
  std::lock_guard writing(write_mutex_);
  std::string session_id;
  PiForkPoints points;
  {
    std::lock_guard lock(mutex_);
    if (session_id_.empty()) return;
    session_id = session_id_;
    points = fork_points_;
  }
  write(session_id, points);
}

void PiTurnLedger::write(const std::string& session_id, const PiForkPoints& points) const {
  if (auto saved = save_pi_fork_points(*store_, session_id, points); !saved)
    report("could not keep the fork points of " + std::string(store_->variant.display_name()) + " session " +
           session_id + ": " + saved.error().diagnostic());
}

}  // namespace orvo::providers::pi
