#pragma once

// What the event reader knows of the task's turns and the driver thread
// needs: whether a turn is open, and how many of Pi's fork points each turn
// of this run left. Pi lists every user message as a fork point, and a steer
// or a prompt queued during a turn is one too, so a turn may leave several.

#include <cstdint>
#include <mutex>
#include <vector>

namespace orvo::providers::pi {

class PiTurnLedger {
 public:
  // The reader's side.
  void turn_started();
  // A user message with text, recorded while a turn is open.
  void user_message();
  void turn_ended();

  // The driver's side.
  bool turn_open() const;
  // The fork points the last `turns` turns left. Turns from before this
  // run (a resumed session), and turns in which Pi reported no user
  // message, count one each, as their prompt does.
  std::uint64_t fork_points_of_last(std::uint64_t turns) const;
  // After a rollback: the last `turns` turns are gone.
  void forget_last(std::uint64_t turns);

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
  // One count per turn of this run, oldest first.
  std::vector<std::uint64_t> fork_points_;
};

}  // namespace orvo::providers::pi
