#pragma once

// What the event reader knows of the task's turns and the driver thread
// needs: whether a turn is open, and how many of Pi's fork points each turn
// left. Pi lists every user message as a fork point, and a steer or a
// prompt queued during a turn is one too, so a turn may leave several.
// With a store, each session's counts are kept on disk as they change, so
// that a later daemon run, a fork's copy and a rollback cut where this one
// would.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/pi/fork_points.hpp"

namespace orvo::providers::pi {

class PiTurnLedger {
 public:
  PiTurnLedger() = default;
  explicit PiTurnLedger(std::optional<PiForkPointStore> store) : store_(std::move(store)) {}

  // The reader's side. With a store, a change of the counts is on disk
  // before the call returns, ahead of the event the task then hears: a
  // daemon that dies next loses nothing the user saw.
  void turn_started();
  // A user message with text, recorded while a turn is open.
  void user_message();
  void turn_ended();

  // The driver's side.
  bool turn_open() const;
  // The session the agent runs from now on. A resumed one brings its
  // recorded counts; without a readable record its earlier turns count one
  // each, which one line on standard error says.
  void open_session(const std::string& session_id, bool resumed);
  // While no turn is open: how many turns began so far, so that a later
  // mark tells whether one began in between. None while a turn is open.
  std::optional<std::uint64_t> idle_mark() const;
  // The fork points the last `turns` turns left. Turns the ledger does not
  // know (before the record, or of an earlier run without one), and turns
  // in which Pi reported no user message, count one each, as their prompt
  // does.
  std::uint64_t fork_points_of_last(std::uint64_t turns) const;
  // After a fork: the copy `copy_id` holds all but the last `turns` turns.
  void record_copy(const std::string& copy_id, std::uint64_t turns);
  // After a rollback: the last `turns` turns are gone, and the agent runs
  // the copy `copy_id`.
  void roll_back(const std::string& copy_id, std::uint64_t turns);

 private:
  // Writes the current session's counts; a write that fails is reported on
  // standard error and changes nothing in memory.
  void save();
  // Whether `session_id` can name a record; one line on standard error
  // when it cannot.
  bool adopt(const std::string& session_id) const;
  void write(const std::string& session_id, const PiForkPoints& points) const;

  const std::optional<PiForkPointStore> store_;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::uint64_t begun_ = 0;
  // One count per known turn, oldest first.
  PiForkPoints fork_points_;
  // Empty while no session is open or its id cannot name a record.
  std::string session_id_;
  // Serialises the writes, taken before `mutex_`: each write takes the
  // counts as they are under it, so a later state never loses to an
  // earlier one, and the driver's questions never wait for a disk.
  std::mutex write_mutex_;
};

}  // namespace orvo::providers::pi
