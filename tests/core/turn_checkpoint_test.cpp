// The turn locks' keys and the recording's failure paths on a real store;
// the recording itself runs end to end against real repositories in the
// e2e tests.

#include "core/turn_checkpoint.hpp"

#include <gtest/gtest.h>

#include "store/session_details.hpp"
#include "store/task_save.hpp"
#include "tests/store/store_home.hpp"

namespace orvo::core {
namespace {

// Paths are compared by their text after repeated slashes, trailing slashes and "." parts are
// dropped, so "/repo/./sub/." and "/repo/sub" get one lock. Two spellings with separate locks
// would not exclude each other for the same turn.
TEST(TurnCheckpointLocks, DirectoriesEqualAsPathsShareOneLock) {
  struct Row {
    const char* a;
    const char* b;
    bool shared;
  };
  const Row rows[] = {
      {"/repo", "/repo/", true},
      {"/repo", "//repo//", true},
      {"/repo/sub", "/repo/./sub/.", true},
      {"/repo", "/repo/.", true},
      {"/", "//", true},
      {"repo", "./repo/", true},
      {"/repo", "repo", false},        // absolute and relative differ
      {"/repo", "/Repo", false},       // Linux names are case-sensitive
      {"/repo", "/repo2", false},
      {"/a/b", "/a/c/../b", false},    // ".." is not resolved: a link may lead elsewhere
      {"/repo\\sub", "/repo/sub", false},  // "\" is an ordinary character here
  };
  const Uuid task = Uuid::new_v4();
  for (const auto& row : rows) {
    // A new table for each row, so that its size counts the keys of this row alone: one when the
    // spellings share a lock, two otherwise.
    TurnCheckpointLocks locks;
    const bool same = locks.lock_for(row.a, task, 1) == locks.lock_for(row.b, task, 1);
    EXPECT_EQ(same, row.shared) << row.a << " vs " << row.b;
    EXPECT_EQ(locks.size(), row.shared ? 1u : 2u) << row.a << " vs " << row.b;
  }
}

TEST(TurnCheckpointLocks, TaskAndTurnSeparateLocksAndAnEntryStays) {
  TurnCheckpointLocks locks;
  const Uuid task = Uuid::new_v4(), other = Uuid::new_v4();
  auto first = locks.lock_for("/repo", task, 1);
  EXPECT_NE(first, locks.lock_for("/repo", task, 2));
  EXPECT_NE(first, locks.lock_for("/repo", other, 1));
  // 1 is the beginning of 12, so this fails if turn numbers are matched by prefix.
  EXPECT_NE(locks.lock_for("/repo", task, 12), locks.lock_for("/repo", task, 1));
  const std::mutex* address = first.get();
  first.reset();
  // Nobody holds it any more, yet the same turn still finds the same lock.
  EXPECT_EQ(locks.lock_for("/repo/", task, 1).get(), address);
}

// Holds a real store with one saved task whose single turn is number 1. The save in the
// constructor matters: the session's row then exists, so a later save updates it and can meet a
// trigger on updates. home is declared before store because members are built in that order and
// the store is opened from it.
struct RecordFixture : ::testing::Test {
  RecordFixture() : store(home.store()) {
    auto loaded = store::load_task_state(store, [](std::string_view) {});
    EXPECT_TRUE(loaded) << loaded.error().message();
    state = std::move(*loaded);
    task.id = Uuid::new_v4();
    task.title = "t";
    task.turns = {protocol::AgentTurn{.id = Uuid::new_v4(), .turn_count = 1}};
    store::add_session_to_task_state(state, task);
    auto saved = store::save_task_state(store, state);
    EXPECT_TRUE(saved) << saved.error().message();
  }
  // Works on the fixture's own state, so a test can look at the turn in memory after the call.
  Result<protocol::Checkpoint> record(std::uint64_t turn, const TurnCheckpointCapture& capture) {
    return record_turn_checkpoint(TurnCheckpointAccess{mutex, store, state, locks}, "/repo", task.id, turn, capture);
  }

  test_support::Home home;
  store::TaskStore store;
  store::TaskState state;
  std::mutex mutex;
  TurnCheckpointLocks locks;
  protocol::AgentSession task;
};

// The two failures leave different traces. A failed capture has nothing to keep, while a failed
// save leaves the checkpoint in memory, where a later save picks it up.
TEST_F(RecordFixture, AFailedCaptureStoresNothingAndAFailedSaveKeepsTheCheckpointForTheNextSave) {
  auto failed = record(1, [](const auto&, const auto&, std::uint64_t) -> Result<protocol::Checkpoint> {
    return fail("checkpoints require a Git repository");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "checkpoints require a Git repository");
  EXPECT_FALSE(state.sessions[0].turns[0].checkpoint);

  // Makes SQLite abort each update of a details row, which fails the save after the capture has
  // succeeded.
  home.sql("CREATE TRIGGER refuse BEFORE UPDATE ON session_details BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const protocol::Checkpoint taken{.turn_count = 1, .git_ref = "refs/orvo/x", .created_at = 7};
  auto refused = record(1, [&](const auto&, const auto&, std::uint64_t) -> Result<protocol::Checkpoint> {
    return taken;
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().diagnostic().find("refused"), std::string::npos) << refused.error().diagnostic();
  // The call reported an error, yet the turn holds the checkpoint.
  EXPECT_EQ(state.sessions[0].turns[0].checkpoint, taken);

  // Once the store takes writes again, the next save carries the checkpoint.
  home.sql("DROP TRIGGER refuse;");
  ASSERT_TRUE(store::save_task_state(store, state));
  // A second store on the same home reads what was written, not what the fixture still has in
  // memory.
  store::TaskStore reopened = home.store();
  auto reloaded = store::load_task_state(reopened, [](std::string_view) {});
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->sessions.size(), 1u);
  // The turns belong to the session's details, which are loaded separately from the task state.
  ASSERT_TRUE(store::load_session_details(reopened, reloaded->sessions[0]));
  EXPECT_EQ(reloaded->sessions[0].turns.at(0).checkpoint, taken);
}

}  // namespace
}  // namespace orvo::core
