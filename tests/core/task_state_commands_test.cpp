/*
 * Checks how a submitted copy of a task is merged into the stored one, from a single decision up
 * to a whole saved state. choose_merge_outcome compares two copies and says which side wins,
 * merge_submitted_session changes the stored copy in place to match, and merge_task_state does so
 * for a list of sessions and for the projects beside them. Even the winning side does not replace
 * everything: stored checkpoints, queued messages and a loaded conversation have rules of their
 * own. The stored record is the first argument throughout, so swapping the two would invert the
 * tests.
 */
#include "core/task_state_commands.hpp"

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

using protocol::AgentSession;
using protocol::AgentTurn;
using protocol::Checkpoint;
using protocol::CheckpointStatus;
using protocol::Message;
using protocol::QueuedMessage;
using protocol::RuntimeEventCursor;
using protocol::SessionStatus;

// Random ids, made once per run. The tests only compare them for equality, so no expectation may
// depend on their values or order.
const Uuid kRunning = Uuid::new_v4();
const Uuid kOther = Uuid::new_v4();
const Uuid kEpoch = Uuid::new_v4();
const Uuid kOtherEpoch = Uuid::new_v4();

// Each session built here has the same fixed id, so two calls give two copies of one task; a test
// that needs another task overwrites the id. The message gets a new id each time, so the copies
// still differ in their conversation and a test can tell whose messages survived.
AgentSession task(std::uint64_t updated_at, std::optional<RuntimeEventCursor> cursor = std::nullopt,
                  SessionStatus status = SessionStatus::idle) {
  AgentSession session;
  session.id = Uuid::parse("5f1c2d3e-4a5b-4c6d-8e7f-8091a2b3c4d5").value();
  session.title = "task";
  session.status = status;
  session.updated_at = updated_at;
  session.runtime_event_cursor = cursor;
  session.messages.push_back(Message{.id = Uuid::new_v4(), .content = "hello"});
  return session;
}

// Cursors share one epoch unless a test passes another, because sequences are compared only within
// the same runtime and epoch.
RuntimeEventCursor at(const Uuid& runtime, std::uint64_t sequence, const Uuid& epoch = kEpoch) {
  return RuntimeEventCursor{runtime, epoch, sequence};
}

constexpr auto kKeep = MergeOutcome::keep_stored;
constexpr auto kTake = MergeOutcome::take_submitted;

// The runtime that is running is asked first: when just one copy's cursor names it, that copy
// wins, whatever the times or sequences. When both cursors have the same runtime and epoch, the
// sequences decide. A stored cursor against none keeps a stored task that is working, waiting or
// connecting. In the other cases the update times decide. A tie in sequence or time goes to the
// submitted copy.
TEST(MergeOutcome, FollowsTheRunningRuntimeTheCursorsTheStatusAndTheTimes) {
  using C = std::optional<RuntimeEventCursor>;
  struct Case {
    const char* what;
    bool running;
    C stored;
    C submitted;
    SessionStatus status;
    std::uint64_t stored_at, submitted_at;
    MergeOutcome expected;
  };
  // The times often point the other way, to show that they were not used. With sequences 12 stored
  // and 10 submitted the stored copy stays although its time is 1 against 9, while 12 against 12
  // takes the submitted copy although its time is 1 against 9. Across epochs sequence 99 counts
  // for nothing: stored time 9 beats submitted time 1.
  const Case cases[] = {
      {"running, stored names the runtime, submitted has none", true, at(kRunning, 5), {}, SessionStatus::idle, 1, 9,
       kKeep},
      {"running, stored names the runtime, submitted another", true, at(kRunning, 5), at(kOther, 50),
       SessionStatus::idle, 1, 9, kKeep},
      {"running, only the submitted names the runtime", true, at(kOther, 50), at(kRunning, 1), SessionStatus::working,
       9, 1, kTake},
      {"running, stored none, submitted names the runtime", true, {}, at(kRunning, 1), SessionStatus::idle, 9, 1,
       kTake},
      {"running, both name it, submitted behind", true, at(kRunning, 12), at(kRunning, 10), SessionStatus::idle, 1, 9,
       kKeep},
      {"running, both name it, same sequence", true, at(kRunning, 12), at(kRunning, 12), SessionStatus::idle, 9, 1,
       kTake},
      {"running, both another runtime, submitted ahead", true, at(kOther, 12), at(kOther, 13), SessionStatus::idle, 9,
       1, kTake},
      {"running, stored another runtime working, submitted none", true, at(kOther, 12), {}, SessionStatus::working, 1,
       9, kKeep},
      {"running, stored another runtime idle, submitted none, newer", true, at(kOther, 12), {}, SessionStatus::idle, 1,
       9, kTake},
      {"running, no cursors, submitted older", true, {}, {}, SessionStatus::idle, 9, 1, kKeep},
      {"running, stored none, submitted another, equal times", true, {}, at(kOther, 3), SessionStatus::working, 5, 5,
       kTake},
      {"idle, stored none, submitted older", false, {}, at(kOther, 99), SessionStatus::idle, 9, 1, kKeep},
      {"idle, stored none, equal times", false, {}, {}, SessionStatus::idle, 5, 5, kTake},
      {"idle, stored working, submitted none", false, at(kOther, 1), {}, SessionStatus::working, 1, 9, kKeep},
      {"idle, stored waiting, submitted none", false, at(kOther, 1), {}, SessionStatus::waiting, 1, 9, kKeep},
      {"idle, stored connecting, submitted none", false, at(kOther, 1), {}, SessionStatus::connecting, 1, 9, kKeep},
      {"idle, stored failed, submitted none, equal times", false, at(kOther, 1), {}, SessionStatus::failed, 5, 5,
       kTake},
      {"idle, sequence 10 against 12", false, at(kOther, 12), at(kOther, 10), SessionStatus::idle, 1, 9, kKeep},
      {"idle, sequence 12 against 12", false, at(kOther, 12), at(kOther, 12), SessionStatus::idle, 9, 1, kTake},
      {"idle, another epoch, submitted newer", false, at(kOther, 12), at(kOther, 1, kOtherEpoch), SessionStatus::idle,
       1, 9, kTake},
      {"idle, another epoch, submitted older", false, at(kOther, 1), at(kOther, 99, kOtherEpoch), SessionStatus::idle,
       9, 1, kKeep},
      {"idle, another runtime, submitted older", false, at(kRunning, 1), at(kOther, 99), SessionStatus::idle, 9, 1,
       kKeep},
  };
  for (const auto& c : cases) {
    const auto runtime = c.running ? std::optional<Uuid>(kRunning) : std::nullopt;
    // The status column goes to the stored copy alone; the submitted one stays idle in each row,
    // so the table says nothing about a submitted status.
    EXPECT_EQ(choose_merge_outcome(task(c.stored_at, c.stored, c.status), task(c.submitted_at, c.submitted), runtime),
              c.expected)
        << c.what;
  }
}

Checkpoint checkpoint(std::uint64_t turn_count, CheckpointStatus status, std::string git_ref) {
  return Checkpoint{.turn_count = turn_count, .git_ref = std::move(git_ref), .status = status};
}

// Time 2 against 1 with no cursors makes the submitted copy win. Its turns replace the stored
// ones, but a stored checkpoint is carried over to the turn with the same turn_count unless its
// status is error.
TEST(MergeSubmittedSession, TakingTheSubmittedCopyKeepsTheStoredCheckpointsThatDidNotFail) {
  AgentSession stored = task(1);
  stored.turns = {AgentTurn{.turn_count = 2, .checkpoint = checkpoint(2, CheckpointStatus::error, "bad")},
                  AgentTurn{.turn_count = 3, .checkpoint = checkpoint(3, CheckpointStatus::ready, "stored-3")},
                  AgentTurn{.turn_count = 4, .checkpoint = checkpoint(4, CheckpointStatus::unavailable, "stored-4")}};
  AgentSession submitted = task(2);
  submitted.title = "submitted";
  submitted.turns = {AgentTurn{.turn_count = 2, .checkpoint = checkpoint(2, CheckpointStatus::ready, "mine-2")},
                     AgentTurn{.turn_count = 3},
                     AgentTurn{.turn_count = 4, .checkpoint = checkpoint(4, CheckpointStatus::ready, "mine-4")},
                     AgentTurn{.turn_count = 5}};
  merge_submitted_session(stored, submitted, std::nullopt);

  EXPECT_EQ(stored.title, "submitted");
  ASSERT_EQ(stored.turns.size(), 4u);
  // Turn 2 had failed in the store, so the submitted checkpoint replaces it.
  EXPECT_EQ(stored.turns[0].checkpoint->git_ref, "mine-2");
  // Turn 3 came without a checkpoint; taking the turn as it is would have lost the stored one.
  EXPECT_EQ(stored.turns[1].checkpoint->git_ref, "stored-3");
  // Unavailable does not count as failed, so the stored checkpoint wins even over a ready one.
  EXPECT_EQ(stored.turns[2].checkpoint->git_ref, "stored-4");
  // Turn 5 has no stored counterpart and stays without a checkpoint.
  EXPECT_FALSE(stored.turns[3].checkpoint);
  EXPECT_EQ(stored.messages, submitted.messages);
}

// The stored cursor names the running runtime and the submitted copy has none, so the stored
// record is kept in both rounds. Time 9 against 5 still lets the title, model and effort through;
// time 3 does not. Queued messages are added in both rounds, as their ids and not the times
// decide.
TEST(MergeSubmittedSession, KeepingTheStoredRecordTakesOptionsOnlyFromANewerCopyAndAppendsNewQueuedMessages) {
  const Uuid first = Uuid::new_v4(), second = Uuid::new_v4();
  for (const std::uint64_t submitted_at : {9u, 3u}) {
    SCOPED_TRACE(submitted_at);
    AgentSession stored = task(5, at(kRunning, 7), SessionStatus::working);
    stored.queued_messages = {QueuedMessage{.id = first, .content = "stored"}};
    stored.last_reply_at = 4;
    AgentSession submitted = task(submitted_at);
    submitted.title = "renamed";
    submitted.model = "big";
    submitted.reasoning_effort = "high";
    submitted.status = SessionStatus::idle;
    // The first id is already stored, so its new text is ignored. The second id comes twice and is
    // added once, with the text seen first: three submitted entries make a queue of two.
    submitted.queued_messages = {QueuedMessage{.id = first, .content = "again"},
                                 QueuedMessage{.id = second, .content = "new"},
                                 QueuedMessage{.id = second, .content = "twice"}};
    // Copied before the merge, which changes the stored session in place.
    const auto messages = stored.messages;
    merge_submitted_session(stored, submitted, kRunning);

    const bool newer = submitted_at >= 5;
    EXPECT_EQ(stored.title, newer ? "renamed" : "task");
    EXPECT_EQ(stored.model, newer ? std::optional<std::string>("big") : std::nullopt);
    EXPECT_EQ(stored.reasoning_effort, newer ? std::optional<std::string>("high") : std::nullopt);
    EXPECT_EQ(stored.updated_at, newer ? 9u : 5u);
    EXPECT_EQ(stored.last_reply_at, 4u);  // the submitted copy has none
    // Status, cursor and messages stay with the stored record even when the submitted options are
    // newer.
    EXPECT_EQ(stored.status, SessionStatus::working);
    EXPECT_EQ(stored.runtime_event_cursor, at(kRunning, 7));
    EXPECT_EQ(stored.messages, messages);
    ASSERT_EQ(stored.queued_messages.size(), 2u);
    EXPECT_EQ(stored.queued_messages[0].content, "stored");
    EXPECT_EQ(stored.queued_messages[1].content, "new");
  }
}

// An absent conversation in the submitted copy is not taken as a deletion. The other fields are
// still replaced, which the new title shows in each row.
TEST(MergeSubmittedSession, ACopyWithoutConversationNeverReplacesOneWithIt) {
  // Copying the update time makes a tie, and with no cursors a tie takes the submitted copy. What
  // the rows show is therefore the conversation rule and not the choice of a winner.
  auto summary_of = [](const AgentSession& session, std::string title) {
    AgentSession copy;
    copy.id = session.id;
    copy.title = std::move(title);
    copy.updated_at = session.updated_at;
    return copy;  // complete, as every record read from a command is
  };
  struct Case {
    const char* what;
    AgentSession stored;
    bool submitted_has_conversation;
    bool replaced;
  };
  AgentSession full = task(5);
  AgentSession with_turns_only = task(5);
  with_turns_only.messages.clear();
  with_turns_only.turns = {AgentTurn{.turn_count = 1}};
  // Has no messages, but is marked as not loaded, so its emptiness does not mean that the task has
  // no conversation.
  AgentSession unloaded = task(5);
  unloaded.messages.clear();
  unloaded.details_loaded = false;
  // Loaded and really empty: nothing can be lost, so the submitted copy replaces it whole.
  AgentSession empty = task(5);
  empty.messages.clear();
  const Case cases[] = {
      {"stored messages", full, false, false},
      {"stored turns", with_turns_only, false, false},
      {"stored summary", unloaded, false, false},
      {"stored empty and complete", empty, false, true},
      {"submitted with content", full, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentSession stored = c.stored;
    AgentSession submitted = summary_of(stored, "retitled");
    if (c.submitted_has_conversation) submitted.messages.push_back(Message{.id = Uuid::new_v4(), .content = "other"});
    merge_submitted_session(stored, submitted, std::nullopt);
    EXPECT_EQ(stored.title, "retitled");
    if (c.replaced) {
      EXPECT_EQ(stored, submitted);
    } else {
      EXPECT_EQ(stored.messages, c.stored.messages);
      EXPECT_EQ(stored.turns, c.stored.turns);
      // For the summary row this must stay false. Taking the flag from the submitted copy would
      // mark a conversation as loaded that is not there.
      EXPECT_EQ(stored.details_loaded, c.stored.details_loaded);
    }
  }
}

// One save carries a new task, a removed one and a newer copy of a stored one, and the returned
// ids cover just those that were merged.
TEST(MergeTaskState, DropsRemovedTasksMergesProjectsByIdAndMarksWhatItStored) {
  store::TaskState state;
  const Uuid kept_project = Uuid::new_v4(), replaced_project = Uuid::new_v4(), new_project = Uuid::new_v4();
  state.projects = {protocol::Project{.id = replaced_project, .name = "old", .path = "/work/a"},
                    protocol::Project{.id = kept_project, .name = "kept", .path = "/work/b"}};
  AgentSession stored = task(5);
  state.sessions = {stored};

  RemovedSessionSet removed;
  AgentSession gone = task(1);
  gone.id = Uuid::new_v4();
  // A removed task stays out of the state even though the save names it both among its sessions
  // and among its live ids.
  removed.insert(gone.id);
  AgentSession fresh = task(1);
  fresh.id = Uuid::new_v4();
  AgentSession update = task(6);
  update.title = "updated";

  protocol::command::SaveTaskState save{
      .projects = {protocol::Project{.id = new_project, .name = "new", .path = "/work/c"},
                   protocol::Project{.id = replaced_project, .name = "renamed", .path = "/work/a"}},
      .live_session_ids = {gone.id, Uuid::new_v4()},
      .sessions = {fresh, gone, update}};
  const auto ids = merge_task_state(state, save, removed, {});

  // Ids come back in the order of the save, without the removed task.
  EXPECT_EQ(ids, (std::vector<Uuid>{fresh.id, stored.id}));
  // A project with a known id is replaced where it stands, one the save does not mention stays,
  // and a new one goes to the end.
  ASSERT_EQ(state.projects.size(), 3u);
  EXPECT_EQ(state.projects[0].name, "renamed");
  EXPECT_EQ(state.projects[1].name, "kept");
  EXPECT_EQ(state.projects[2].name, "new");
  // Stored sessions keep their places and new ones are appended, so this order differs from that
  // of the returned ids.
  ASSERT_EQ(state.sessions.size(), 2u);
  EXPECT_EQ(state.sessions[0].title, "updated");
  EXPECT_EQ(state.sessions[1].id, fresh.id);
  EXPECT_EQ(state.changed_sessions, (std::unordered_set<Uuid>{fresh.id, stored.id}));

  const Uuid absent = Uuid::new_v4();
  // The result follows the request: the unknown id is skipped and the repeated one is given twice,
  // so four ids yield three sessions.
  const Uuid asked[] = {fresh.id, absent, stored.id, fresh.id};
  const auto collected = collect_sessions_by_id(asked, state);
  ASSERT_EQ(collected.size(), 3u);
  EXPECT_EQ(collected[0].id, fresh.id);
  EXPECT_EQ(collected[1].id, stored.id);
  EXPECT_EQ(collected[2].id, fresh.id);
}

}  // namespace
}  // namespace orvo::core
