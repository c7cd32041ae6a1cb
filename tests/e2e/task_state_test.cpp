// Stored projects, tasks, drafts, blobs and attachments end to end: the real
// daemon on real files, driven over WebSocket, restarted where what it
// stored must survive.

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/file_age.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/sanitizers.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cmd = protocol::command;
using protocol::AgentSession;
using protocol::AgentTurn;
using protocol::Project;
using protocol::QueuedMessage;
using protocol::RuntimeEventCursor;
using protocol::SessionStatus;

// Turns one save into command text. Both helpers below leave `live` empty unless a test sets it,
// and only the removal test passes ids there.
std::string save_text(std::vector<Project> projects, std::vector<AgentSession> sessions,
                      std::vector<Uuid> live = {}) {
  return command_text(
      cmd::SaveTaskState{.projects = std::move(projects), .live_session_ids = std::move(live), .sessions = sessions});
}

// The fixed `created_at` and a fresh id let a project be compared whole after a round trip. The
// path is only recorded here; no folder is made on disk.
Project project(std::string name, fs::path path) {
  return Project{.id = Uuid::new_v4(), .name = std::move(name), .path = std::move(path), .created_at = 100};
}

// A complete task with one exchange, one turn and, when asked, a cursor.
AgentSession full_task(const Project& owner, std::string title, std::uint64_t updated_at,
                       std::optional<RuntimeEventCursor> cursor = std::nullopt,
                       SessionStatus status = SessionStatus::idle) {
  // Ids are drawn anew on each call, so two calls never share a session, turn or message id. To
  // submit a second copy of a stored task, a test must overwrite the copy's `id` itself.
  AgentSession session;
  session.id = Uuid::new_v4();
  session.title = title;
  session.project_id = owner.id;
  session.provider = protocol::ProviderKind::claude;
  session.model = "model-a";
  session.status = status;
  session.created_at = 50;
  session.updated_at = updated_at;
  session.runtime_event_cursor = cursor;
  const Uuid turn = Uuid::new_v4();
  // Both messages below carry this turn's id, which ties the exchange to its turn. The title is
  // worked into their text, so the messages alone tell which copy of a task was stored.
  session.turns = {AgentTurn{.id = turn, .turn_count = 1, .status = protocol::TurnStatus::completed,
                             .started_at = 1, .completed_at = 2}};
  session.messages = {
      protocol::Message{.id = Uuid::new_v4(), .turn_id = turn, .role = protocol::MessageRole::user,
              .content = "question about " + title, .created_at = 60},
      protocol::Message{.id = Uuid::new_v4(), .turn_id = turn, .role = protocol::MessageRole::assistant,
              .content = "answer for " + title, .created_at = 61}};
  return session;
}

// Runs one daemon and one client per test over a temporary home. `launch` fills `ready_` from the
// daemon's ready line and the client connects with it, so requests are possible only after
// `launch` has succeeded. `restart` swaps the process but keeps `home_`, so what a test reads
// afterwards came from disk.
class TaskStateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { launch(); }
  void launch(std::vector<std::string> env = {}) {
    env.push_back("ORVO_SCRIPTED_AGENT_LOG=" + (home_.root() / "agent.log").string());
    // Assigning builds the new process before the old pointer is released, so `restart` has to
    // clear `daemon_` first; otherwise two daemons would briefly share the same files.
    daemon_ = std::make_unique<DaemonProcess>(home_,
                                              DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON, .env = std::move(env)});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
    client_ = std::make_unique<Client>(ready_);
  }
  // SIGKILL, then a new daemon on the same files.
  void restart(std::vector<std::string> env = {}) {
    // The client goes first, while the daemon it is connected to still exists.
    client_.reset();
    daemon_.reset();
    launch(std::move(env));
  }

  // Sends a command under a random session id and runtime id, for commands that name their target
  // in the body. Tests that need particular ids call `client_->request` directly, session id first
  // and runtime id second.
  Message request(std::string_view command) { return client_->request(new_uuid(), new_uuid(), command); }
  // Expects a reply without error and returns its payload. The check is not fatal, so a refused
  // command is reported with its text and the test goes on with whatever payload came back.
  json::Value ok(std::string_view command) {
    auto reply = request(command);
    EXPECT_EQ(error(reply), "") << command;
    return payload(reply);
  }
  // Returns the tasks as the daemon holds them after merging, which can differ from what was
  // submitted. The reply covers the submitted tasks in their order, leaving out removed ones, and
  // does not list other stored tasks.
  std::vector<AgentSession> save(std::vector<Project> projects, std::vector<AgentSession> sessions,
                                 std::vector<Uuid> live = {}) {
    auto reply = ok(save_text(std::move(projects), std::move(sessions), std::move(live)));
    EXPECT_EQ(reply.find("type")->as_string(), "taskStateSaved");
    return read_as<std::vector<AgentSession>>(reply.find("sessions"));
  }
  // An id the daemon does not know gives a null session, not an error, and arrives here as
  // `nullopt`.
  std::optional<AgentSession> hydrate(const Uuid& id) {
    auto reply = ok(command_text(cmd::HydrateSession{id}));
    return read_as<std::optional<AgentSession>>(reply.find("session"));
  }
  json::Value load() { return ok(R"({"type":"loadTaskState"})"); }
  fs::path database() const { return home_.data() / "Tindlewharf" / "app.db"; }
  fs::path drafts_file() const { return home_.data() / "Tindlewharf" / "composer-drafts.json"; }

  // Declared first and so destroyed last: the daemon is gone before its home directory is given
  // up.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  std::unique_ptr<Client> client_;
};

TEST_F(TaskStateEndToEnd, SavedTasksComeBackAfterARestartAsSummariesAndWhole) {
  const Project alpha = project("alpha", home_.root() / "alpha");
  const Project beta = project("beta", home_.root() / "beta");
  // The times 30, 10, 20 are out of order on purpose: the save reply keeps this order, while the
  // load after the restart sorts by `updated_at`, giving 10, 20, 30, or oldest, middle, newest.
  std::vector<AgentSession> tasks = {full_task(alpha, "newest", 30), full_task(alpha, "oldest", 10),
                                     full_task(beta, "middle", 20)};
  tasks[2].queued_messages = {QueuedMessage{.id = Uuid::new_v4(), .content = "later", .created_at = 70}};
  EXPECT_EQ(save({alpha, beta}, tasks), tasks);
  restart();

  auto state = load();
  EXPECT_EQ(read_as<std::vector<Project>>(state.find("projects")), (std::vector<Project>{alpha, beta}));
  auto summaries = read_as<std::vector<AgentSession>>(state.find("sessions"));
  ASSERT_EQ(summaries.size(), 3u);
  const std::vector<std::string> titles = {summaries[0].title, summaries[1].title, summaries[2].title};
  EXPECT_EQ(titles, (std::vector<std::string>{"oldest", "middle", "newest"}));
  // Summaries carry no messages, turns or queue. The queued message set on "middle" above makes
  // the last of these checks meaningful.
  for (const auto& summary : summaries) {
    EXPECT_TRUE(summary.messages.empty() && summary.turns.empty() && summary.queued_messages.empty());
  }

  for (const auto& task : tasks) EXPECT_EQ(hydrate(task.id), task) << task.title;
  auto unknown = request(command_text(cmd::HydrateSession{Uuid::new_v4()}));
  EXPECT_EQ(json::to_string(payload(unknown)), R"({"type":"session","session":null})");

  // The mixed case shows that the search ignores case. Only the assistant's "answer for middle"
  // fits, as the question reads "question about middle", so one match is expected well below the
  // limit of 10.
  auto matches = ok(command_text(cmd::SearchSessionMessages{.query = "ANSWER FOR middle", .limit = 10}));
  const auto* found = matches.find("matches");
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->as_array().size(), 1u) << json::to_string(matches);
  EXPECT_EQ(found->as_array()[0].find("session_id")->as_string(), tasks[2].id.to_string());
}

// Each row: what the daemon holds, what the front end submits, and whether
// the submitted copy wins. The stored and submitted copies differ in title
// and messages, so the winner shows in both.
TEST_F(TaskStateEndToEnd, ASaveMergesEachTaskByItsCursorStatusAndTime) {
  const Project home = project("home", home_.root() / "w");
  const Uuid runtime = Uuid::new_v4(), epoch = Uuid::new_v4();
  // Builds a cursor of the shared runtime. Leaving out the epoch passes a nil id, which stands for
  // the shared `epoch`; a row that needs another epoch passes a fresh id.
  auto cursor = [&](std::uint64_t sequence, Uuid at_epoch = Uuid{}) {
    return RuntimeEventCursor{runtime, at_epoch.is_nil() ? epoch : at_epoch, sequence};
  };
  struct Row {
    const char* what;
    std::optional<RuntimeEventCursor> stored, submitted;
    SessionStatus status;
    std::uint64_t stored_at, submitted_at;
    bool taken;
  };
  // Within one epoch the sequence decides and time is ignored: 10 against 12 loses although 9 is
  // later than 5, and 12 against 12 wins although 5 is earlier than 9. Across epochs sequences are
  // not compared: 99 loses by being older and 1 wins by being newer. A working task with a cursor
  // is not replaced by a copy without one. With no cursors the later time wins, and a tie goes to
  // the submitted copy.
  const Row rows[] = {
      {"sequence 10 against 12", cursor(12), cursor(10), SessionStatus::idle, 5, 9, false},
      {"sequence 12 against 12", cursor(12), cursor(12), SessionStatus::idle, 9, 5, true},
      {"another epoch, submitted older", cursor(12), cursor(99, Uuid::new_v4()), SessionStatus::idle, 9, 5, false},
      {"another epoch, submitted newer", cursor(12), cursor(1, Uuid::new_v4()), SessionStatus::idle, 5, 9, true},
      {"stored working, submitted without cursor", cursor(3), std::nullopt, SessionStatus::working, 5, 9, false},
      {"no cursors, equal times", std::nullopt, std::nullopt, SessionStatus::idle, 7, 7, true},
      {"no cursors, submitted older", std::nullopt, std::nullopt, SessionStatus::idle, 7, 6, false},
  };
  std::vector<AgentSession> stored, submitted;
  for (const auto& row : rows) {
    stored.push_back(full_task(home, std::string("stored ") + row.what, row.stored_at, row.stored, row.status));
    AgentSession copy = full_task(home, std::string("submitted ") + row.what, row.submitted_at, row.submitted);
    // Sharing the id makes this a second copy of the stored task; without it the save would add a
    // new task and merge nothing.
    copy.id = stored.back().id;
    submitted.push_back(std::move(copy));
  }
  // A taken copy keeps the stored checkpoint of its turn unless it failed.
  const Uuid queued_once = Uuid::new_v4();
  // The indexes here follow `rows`. Both copies have a turn with `turn_count` 1 but different turn
  // ids, so the stored checkpoint cannot be carried over by turn id. Row 1 submits no checkpoint
  // and keeps the stored one; row 5 stored a failed one, so the submitted one replaces it.
  stored[1].turns[0].checkpoint = protocol::Checkpoint{.turn_count = 1, .git_ref = "refs/stored-ready"};
  stored[5].turns[0].checkpoint = protocol::Checkpoint{
      .turn_count = 1, .git_ref = "refs/stored-error", .status = protocol::CheckpointStatus::error};
  submitted[5].turns[0].checkpoint = protocol::Checkpoint{.turn_count = 1, .git_ref = "refs/submitted"};
  // A kept record gains only the queued messages it does not hold yet.
  stored[4].queued_messages = {QueuedMessage{.id = queued_once, .content = "stored queue"}};
  // The first entry reuses a stored id with other text. It must be dropped with its text unused,
  // so the queue ends as "stored queue", "new queue".
  submitted[4].queued_messages = {QueuedMessage{.id = queued_once, .content = "again"},
                                  QueuedMessage{.id = Uuid::new_v4(), .content = "new queue"}};
  ASSERT_EQ(save({home}, stored).size(), stored.size());

  // Compares a list with `rows` by index, so `seen` must be in row order. It runs on the save
  // reply and again on the reloaded tasks, to show that the merged result is also what reached the
  // disk.
  auto check = [&](const std::vector<AgentSession>& seen, const char* when) {
    ASSERT_EQ(seen.size(), std::size(rows)) << when;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(std::string(when) + ": " + rows[i].what);
      const AgentSession& winner = rows[i].taken ? submitted[i] : stored[i];
      EXPECT_EQ(seen[i].messages, winner.messages);
      EXPECT_EQ(seen[i].runtime_event_cursor, winner.runtime_event_cursor);
      // A kept record takes the title of a copy that is not older.
      const bool retitled = rows[i].taken || rows[i].submitted_at >= rows[i].stored_at;
      // Title and body can come from different copies. Row 0 keeps the stored messages but takes
      // the submitted title, since 9 is not older than 5; row 6 keeps both, since 6 is older than
      // 7.
      EXPECT_EQ(seen[i].title, (retitled ? submitted[i] : stored[i]).title);
    }
    EXPECT_EQ(seen[1].turns[0].checkpoint->git_ref, "refs/stored-ready") << when;
    EXPECT_EQ(seen[5].turns[0].checkpoint->git_ref, "refs/submitted") << when;
    std::vector<std::string> queue;
    for (const auto& queued : seen[4].queued_messages) queue.push_back(queued.content);
    EXPECT_EQ(queue, (std::vector<std::string>{"stored queue", "new queue"})) << when;
  };
  check(save({home}, submitted), "reply");
  restart();
  std::vector<AgentSession> reloaded;
  // A task that is missing leaves an empty session in its place, so the later entries still line
  // up with their rows.
  for (const auto& task : stored) reloaded.push_back(hydrate(task.id).value_or(AgentSession{}));
  check(reloaded, "after restart");
}

TEST_F(TaskStateEndToEnd, ARunningTaskKeepsTheRecordOfItsOwnRuntime) {
  const Project home = project("home", home_.root() / "w");
  const Uuid running = Uuid::new_v4(), epoch = Uuid::new_v4();
  // Both stored cursors have sequence 40 and the same epoch. They differ in the runtime: this one
  // belongs to `running`, the next one to a runtime that is not started here.
  AgentSession kept = full_task(home, "kept", 5, RuntimeEventCursor{running, epoch, 40}, SessionStatus::working);
  AgentSession replaced = full_task(home, "replaced", 9, RuntimeEventCursor{Uuid::new_v4(), epoch, 40});
  ASSERT_EQ(save({home}, {kept, replaced}).size(), 2u);
  for (const auto& task : {kept, replaced}) {
    // The start goes out under the task's id and the `running` runtime id, so the daemon knows
    // which runtime is live for each task. The saves below are judged against that.
    auto started = client_->request(task.id.to_string(), running.to_string(),
                                    R"({"type":"start","options":{"provider":"claude","binary":"/usr/bin/agent",)"
                                    R"("cwd":"/w","mode":"auto","interactionMode":"build","computerUseEnabled":false}})");
    ASSERT_EQ(error(started), "") << started.text;
  }

  // An older picture without cursor: the record stays, with the new title.
  AgentSession stale = full_task(home, "renamed", 6);
  stale.id = kept.id;
  // A copy from the running runtime wins over a newer stored one.
  AgentSession current = full_task(home, "current", 1, RuntimeEventCursor{running, epoch, 1});
  // By the stored cursor and the clock this copy would lose: sequence 1 against 40, time 1 against
  // 9. It wins because its cursor names the runtime now running for the task.
  current.id = replaced.id;
  auto reply = save({home}, {stale, current});
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0].title, "renamed");
  EXPECT_EQ(reply[0].messages, kept.messages);
  EXPECT_EQ(reply[0].runtime_event_cursor, kept.runtime_event_cursor);
  // The stale copy is idle by default, so this shows that the status stays with the kept record
  // while the title moves.
  EXPECT_EQ(reply[0].status, SessionStatus::working);
  EXPECT_EQ(reply[1], current);
}

TEST_F(TaskStateEndToEnd, SummariesSentBackNeverWipeATask) {
  const Project home = project("home", home_.root() / "w");
  const std::vector<AgentSession> tasks = {full_task(home, "one", 1), full_task(home, "two", 2),
                                           full_task(home, "three", 3)};
  ASSERT_EQ(save({home}, tasks).size(), 3u);
  restart();

  // A second connection, opened after the restart, so the notices it counts come from the saves
  // below and not from the first one.
  Client watcher(ready_);
  auto state = load();
  // The tasks have times 1, 2 and 3, so the sorted summaries line up with `tasks` by index.
  auto summaries = read_as<std::vector<AgentSession>>(state.find("sessions"));
  ASSERT_EQ(summaries.size(), 3u);
  // The watcher's snapshot is the loaded one; it hears only real changes.
  save({home}, summaries);
  // Sending back unchanged summaries is not a change, even though their messages and turns are
  // empty while the stored ones are not.
  EXPECT_EQ(watcher.task_state_notices(), 0u);
  // Only the title changes. The equal `updated_at` does not hold the edit back, because a tie goes
  // to the submitted copy.
  summaries[1].title = "two, renamed";
  auto reply = save({home}, summaries);
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[1].title, "two, renamed");
  EXPECT_EQ(watcher.task_state_notices(), 1u);

  restart();
  // The empty lists in the summaries must not have replaced the stored ones. Reading after a
  // restart rules out a copy that survived only in the daemon's memory.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto whole = hydrate(tasks[i].id);
    ASSERT_TRUE(whole) << tasks[i].title;
    EXPECT_EQ(whole->messages, tasks[i].messages);
    EXPECT_EQ(whole->turns, tasks[i].turns);
    EXPECT_EQ(whole->title, i == 1 ? "two, renamed" : tasks[i].title);
  }
}

TEST_F(TaskStateEndToEnd, RemovedTasksStayGoneAndEmptyProjectlessProjectsArePruned) {
  const fs::path root = load().find("projectlessRoot")->as_string();
  // Lies under the projectless root, so it may be pruned once no task uses it. "empty" has no task
  // either, but lies elsewhere and must stay.
  const Project loose = project("No project", root / "loose-task");
  const Project mine = project("mine", home_.root() / "mine");
  const Project empty = project("empty", home_.root() / "empty");
  AgentSession first = full_task(loose, "first", 1);
  AgentSession second = full_task(mine, "second", 2);
  ASSERT_EQ(save({loose, mine, empty}, {first, second}).size(), 2u);

  // The command has no field for its target: the session id of the request names the task to
  // remove.
  ASSERT_EQ(error(client_->request(second.id.to_string(), new_uuid(), R"({"type":"removeSession"})")), "");
  // A stale list still names the removed task; the other moves out of its
  // projectless folder. The live ids name anything at all.
  first.project_id = mine.id;
  // Later than the stored time 1, so this copy wins the merge and its new project is taken. That
  // leaves `loose` without tasks.
  first.updated_at = 5;
  // The removed task is submitted and also named as live. Neither brings it back, so one task
  // remains in the reply.
  auto reply = save({loose, mine, empty}, {second, first}, {second.id, Uuid::new_v4()});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].id, first.id);

  restart();
  auto state = load();
  EXPECT_EQ(read_as<std::vector<Project>>(state.find("projects")), (std::vector<Project>{mine, empty}));
  auto summaries = read_as<std::vector<AgentSession>>(state.find("sessions"));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].id, first.id);
  EXPECT_EQ(hydrate(second.id), std::nullopt);
}

TEST_F(TaskStateEndToEnd, OlderProjectlessFoldersMoveAtTheNextStart) {
  const fs::path dot = home_.home() / ".tindlewharf";
  const fs::path root = dot / "projects";
  // The dated folder holds two subfolders but only "notes" is a project, so the move has to take
  // that one and leave "other" where it is.
  test_support::write_text(dot / "2024-05-01" / "notes" / "todo.txt", "keep me");
  fs::create_directories(dot / "2024-05-01" / "other");
  // Four cases: a folder below a date, which can move; the dated folder itself, which has no name
  // below the date; a folder that was never created; and a project outside the directory, which is
  // left alone without a warning.
  const Project notes = project("notes", dot / "2024-05-01" / "notes");
  const Project day_alone = project("day", dot / "2024-05-01");
  const Project gone = project("gone", dot / "2024-06-01" / "gone");
  const Project mine = project("mine", home_.root() / "mine");
  std::vector<Project> projects{notes, day_alone, gone, mine};
  std::vector<AgentSession> tasks;
  for (const auto& owner : projects) tasks.push_back(full_task(owner, owner.name, 1));
  ASSERT_EQ(save(projects, tasks).size(), tasks.size());

  restart();
  // The two that cannot move are reported and kept; the daemon runs on.
  const std::string prefix = "warning: could not move projectless workspace ";
  EXPECT_TRUE(daemon_->wait_stderr_contains(prefix + day_alone.path.string() +
                                            " under ~/.tindlewharf/projects: path is not a dated legacy "
                                            "projectless workspace\n"))
      << daemon_->err().text();
  EXPECT_TRUE(daemon_->wait_stderr_contains(prefix + gone.path.string() +
                                            " under ~/.tindlewharf/projects: No such file or directory (os error 2)\n"))
      << daemon_->err().text();
  auto state = load();
  // The expected project keeps its id and creation time; the name becomes "No project" and the
  // path gains "projects" before the date. Tasks refer to projects by id, so they need no change.
  Project moved = notes;
  moved.name = "No project";
  moved.path = root / "2024-05-01" / "notes";
  EXPECT_EQ(read_as<std::vector<Project>>(state.find("projects")),
            (std::vector<Project>{moved, day_alone, gone, mine}));
  EXPECT_EQ(state.find("projectlessRoot")->as_string(), root.string());
  EXPECT_EQ(test_support::read_text(moved.path / "todo.txt"), "keep me");
  // Together with the text read above, this shows the folder was moved and not copied.
  EXPECT_FALSE(fs::exists(notes.path));
  EXPECT_TRUE(fs::is_directory(dot / "2024-05-01" / "other"));
  EXPECT_EQ(read_as<std::vector<AgentSession>>(state.find("sessions")).size(), tasks.size());

  // Recorded at once: the next start moves nothing more.
  restart();
  EXPECT_EQ(read_as<std::vector<Project>>(load().find("projects")),
            (std::vector<Project>{moved, day_alone, gone, mine}));
}

TEST_F(TaskStateEndToEnd, ASaveAbortedByTheDatabaseIsStoredByTheNextOne) {
  const Project home = project("home", home_.root() / "w");
  AgentSession first = full_task(home, "first", 1);
  ASSERT_EQ(save({home}, {first}).size(), 1u);

  // The trigger is put straight into the daemon's database file from this process. New message
  // rows then abort the write, and `second` brings two of them.
  run_sql(database(),
          "CREATE TRIGGER refuse_rows BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'saving is refused'); END;");
  AgentSession second = full_task(home, "second", 2);
  first.title = "first, renamed";
  first.updated_at = 3;
  // The text raised by the trigger reaches the client unchanged as the error of the save.
  EXPECT_EQ(error(request(save_text({home}, {first, second}))), "saving is refused");

  run_sql(database(), "DROP TRIGGER refuse_rows;");
  // This save carries no projects or tasks, yet the refused ones are on disk after the restart. So
  // the daemon still held them after the failure and wrote them with this save. The reply is empty
  // because it answers for submitted tasks only.
  EXPECT_TRUE(save({}, {}).empty());
  restart();
  EXPECT_EQ(hydrate(first.id), first);
  EXPECT_EQ(hydrate(second.id), second);
}

TEST_F(TaskStateEndToEnd, AnOlderDraftSaveIsAcknowledgedAndDropped) {
  // Each call files its text under a new session id, so two sets have no key in common and a merge
  // of both would show as two entries.
  auto drafts = [](std::string text) {
    protocol::ComposerDrafts all;
    all.sessions[Uuid::new_v4()] = protocol::ComposerDraft{.text = std::move(text)};
    return all;
  };
  const auto kept = drafts("generation seven");
  // Generation 7 is sent before 5. Both get an "ack", so a client cannot tell from the reply that
  // its drafts were dropped.
  for (const auto& [all, generation] : {std::pair{kept, 7}, std::pair{drafts("generation five"), 5}}) {
    auto reply = ok(command_text(cmd::SaveComposerDrafts{.drafts = all, .generation = std::uint64_t(generation)}));
    EXPECT_EQ(reply.find("type")->as_string(), "ack");
  }
  restart();
  // Equality with the whole first set rules out both a replacement by generation 5 and a mix of
  // the two.
  EXPECT_EQ(read_as<protocol::ComposerDrafts>(ok(R"({"type":"loadComposerDrafts"})").find("drafts")), kept);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Decodes the base64 in a reply's `bytes` field. Bad base64 is reported as a failure and gives an
// empty string, so the caller's comparison still runs.
std::string bytes_in(const json::Value& reply) {
  auto decoded = base64_decode(reply.find("bytes")->as_string());
  EXPECT_TRUE(decoded);
  return decoded ? std::string(decoded->begin(), decoded->end()) : "";
}

TEST_F(TaskStateEndToEnd, BlobsAndAttachmentsAreStoredReadAndRefused) {
  const auto png = bytes_of("not really a png");
  auto stored = ok(command_text(cmd::StoreBlob{.mime_type = "image/png", .bytes = png}));
  // The same bytes and type must give the same reference and path, so storing a blob again is
  // harmless to a caller that already holds its reference.
  auto again = ok(command_text(cmd::StoreBlob{.mime_type = "image/png", .bytes = png}));
  EXPECT_EQ(json::to_string(stored), json::to_string(again));
  const std::string reference = stored.find("reference")->as_string();
  const fs::path path = stored.find("path")->as_string();
  ASSERT_TRUE(fs::is_regular_file(path));

  EXPECT_EQ(bytes_in(ok(command_text(cmd::ReadBlob{reference}))), "not really a png");
  // These fail on their form, before a file is looked up: no name, too short a name, a slash,
  // leading dots. The last takes the real name, as "orvo-blob:" is 10 characters long, and puts it
  // behind the attachment prefix.
  for (std::string bad : {std::string("orvo-blob:"), std::string("orvo-blob:a"), std::string("orvo-blob:ab/cd"),
                          std::string("orvo-blob:..png"), "orvo-attachment:" + reference.substr(10)}) {
    EXPECT_EQ(error(request(command_text(cmd::ReadBlob{bad}))), "invalid blob reference") << bad;
  }
  fs::remove(path);
  // The reference is still well formed, so the error is now that of the missing file and not
  // "invalid blob reference".
  EXPECT_EQ(error(request(command_text(cmd::ReadBlob{reference}))), "No such file or directory (os error 2)");

  auto import = [&](std::string name, std::string_view content) {
    auto reply = ok(command_text(cmd::ImportAttachment{
        .name = std::move(name), .upload = protocol::attachment_upload::File{base64_encode(content)}}));
    return *reply.find("attachment");
  };
  auto notes = import("notes.txt", "my notes");
  auto other = import("other.txt", "other text");
  const std::string notes_ref = notes.find("reference")->as_string();
  EXPECT_EQ(bytes_in(ok(command_text(cmd::ReadAttachment{notes_ref, notes.find("path")->as_string()}))),
            "my notes");
  // Reference and path are both real but belong to different attachments. The daemon has to
  // compare the two, as checking each alone would let this pass.
  EXPECT_EQ(error(request(command_text(cmd::ReadAttachment{notes_ref, other.find("path")->as_string()}))),
            "attachment path does not belong to its reference");
}

TEST_F(TaskStateEndToEnd, TheSweepDeletesOnlyOldBlobsThatNothingNames) {
  // The sweep reads the references of a database that exists.
  ASSERT_TRUE(save({}, {}).empty());
  auto store = [&](std::string_view content) {
    auto reply = ok(command_text(cmd::StoreBlob{.mime_type = "image/png", .bytes = bytes_of(content)}));
    return std::pair{reply.find("reference")->as_string(), fs::path(reply.find("path")->as_string())};
  };
  const auto [old_ref, old_path] = store("two hours old");
  const auto [young_ref, young_path] = store("thirty minutes old");
  const auto [drafted_ref, drafted_path] = store("named in a draft");
  // The ages lie on both sides of the sweep's limit: two hours is old enough to delete, thirty
  // minutes is not. The drafted blob is as old as the first, so only its mention in a draft can
  // save it.
  ASSERT_TRUE(test_support::set_mtime_ago(old_path, 2h));
  ASSERT_TRUE(test_support::set_mtime_ago(young_path, 30min));
  ASSERT_TRUE(test_support::set_mtime_ago(drafted_path, 2h));
  protocol::ComposerDrafts drafts;
  // The reference stands in the draft's plain text and not in a field of its own, so the sweep has
  // to find it there.
  drafts.sessions[Uuid::new_v4()] = protocol::ComposerDraft{.text = drafted_ref};
  ok(command_text(cmd::SaveComposerDrafts{.drafts = drafts, .generation = 1}));

  EXPECT_EQ(ok(R"({"type":"sweepBlobs"})").find("type")->as_string(), "ack");
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(young_path));
  EXPECT_TRUE(fs::exists(drafted_path));

  // A drafts file that exists but cannot be read might name anything.
  const auto [orphan_ref, orphan_path] = store("orphan");
  // Old and named nowhere: the sweep above would have deleted it, so its survival below comes from
  // the unreadable drafts file.
  ASSERT_TRUE(test_support::set_mtime_ago(orphan_path, 2h));
  fs::remove(drafts_file());
  // A directory under the file's name exists but cannot be read as a file. This differs from a
  // missing drafts file.
  fs::create_directory(drafts_file());
  EXPECT_EQ(ok(R"({"type":"sweepBlobs"})").find("type")->as_string(), "ack");
  EXPECT_TRUE(fs::exists(orphan_path));
  EXPECT_TRUE(fs::exists(drafted_path));
}

// A day of large answers: the application saving a task while its agent
// streams, opening it again and again, showing an image. The answers kept
// for repeated requests are bounded in bytes, so the daemon's memory stays
// where it stood after a short warm-up; a repeat of the last request is
// still answered from what was kept, without running again.
// A suite of its own: it is the longest of these, and runs beside them.
class KeptAnswersEndToEnd : public TaskStateEndToEnd {};

TEST_F(KeptAnswersEndToEnd, LargeAnswersKeepMemoryFlatAndTheLastRepeatIsAnsweredAsSent) {
  // ThreadSanitizer's allocator holds freed memory back, and it runs each
  // large request slowly: there the day is shorter and only the answers are
  // checked. AddressSanitizer's holds up to 256 MB in quarantine, so this
  // daemon gets a small one: what is left is the daemon's own memory.
  constexpr bool kMeasure = !test_support::kUnderThreadSanitizer;
  constexpr int kSaves = kMeasure ? 200 : 24, kWarmUp = 5;
  if constexpr (test_support::kUnderAddressSanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    // The setting is appended to the inherited options, so those still apply to the daemon. The
    // new process also has to be in place before the warm-up is measured.
    restart({std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":quarantine_size_mb=16"});
  }
  constexpr std::size_t kTaskBytes = 1300 * 1000, kImageBytes = 3 * 1000 * 1000;
  // Keeping all answers would go far past this. The 200 saves answer with about 1.3 MB each, 260
  // MB in all, and the 100 image reads with 3 MB as base64, about 4 MB each or 400 MB.
  constexpr std::uint64_t kSlack = 128ull * 1000 * 1000;

  const Project owner = project("streaming", home_.root() / "streaming");
  AgentSession task = full_task(owner, "streaming", 1, std::nullopt, SessionStatus::working);
  std::string streamed;
  for (std::size_t i = 0; streamed.size() < kTaskBytes; ++i) streamed += fmt::format("token {} of the answer. ", i);
  // The caller chooses the request id so that it can send the same one twice. Session and runtime
  // ids are new on each call, so a repeat is recognised without them. `updated_at` rises with the
  // round, which lets each new save win the merge.
  auto save_round = [&](int round, const std::string& request_id) {
    task.updated_at = 1000 + round;
    task.messages.back().content = streamed + fmt::format(" round {}", round);
    client_->send_as(request_id, new_uuid(), new_uuid(), save_text({owner}, {task}));
    auto reply = client_->response(request_id);
    EXPECT_TRUE(reply && error(*reply).empty()) << (reply ? reply->text.substr(0, 300) : "no answer");
    return reply ? reply->text : "";
  };

  std::vector<std::uint8_t> image(kImageBytes);
  // Fills the image with a fixed, varied pattern: the product is shifted right by 13 bits and cut
  // to its low byte, so the first bytes are 0, 187 and 119.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const auto stored = ok(command_text(cmd::StoreBlob{.mime_type = "image/png", .bytes = image}));
  const std::string image_ref = stored.find("reference")->as_string();
  const std::string read_image = command_text(cmd::ReadBlob{image_ref});
  auto read_round = [&](const std::string& request_id) {
    client_->send_as(request_id, new_uuid(), new_uuid(), read_image);
    auto reply = client_->response(request_id);
    EXPECT_TRUE(reply && error(*reply).empty()) << (reply ? reply->text.substr(0, 300) : "no answer");
    return reply ? reply->text : "";
  };

  // Shared by both loops, so the times and contents go on from the warm-up without repeating.
  int round = 0;
  for (; round < kWarmUp; ++round) {
    save_round(round, new_uuid());
    ASSERT_TRUE(hydrate(task.id));
    read_round(new_uuid());
  }
  const std::uint64_t warm = resident_bytes(daemon_->pid());
  // A reading of 0 would make the comparison at the end meaningless.
  ASSERT_GT(warm, 0u);

  // Saves, with a hydrate and an image read after every other one; the
  // day ends on a save.
  static_assert(kSaves % 2 == 0);
  std::string last_save_id, last_save, last_read_id, last_read;
  for (; round < kWarmUp + kSaves; ++round) {
    last_save_id = new_uuid();
    last_save = save_round(round, last_save_id);
    // Offsets 0, 2 and so on also hydrate and read the image; odd ones only save. With an even
    // count the last offset is odd, 199 of 200, so the final request of the loop is a save.
    if ((round - kWarmUp) % 2 == 1) continue;
    auto hydrated = hydrate(task.id);
    ASSERT_TRUE(hydrated);
    // Comparing sizes is enough here and keeps a failure from printing more than a megabyte of
    // text.
    EXPECT_EQ(hydrated->messages.back().content.size(), task.messages.back().content.size());
    last_read_id = new_uuid();
    last_read = read_round(last_read_id);
  }
  // Copied now, because the repeated save below overwrites the content in `task`.
  const std::string first_content = task.messages.back().content;

  // The last save repeated at once with other content: the same answer,
  // and the stored task keeps what the first one saved.
  task.title = "repeated";
  // `round` is already one past the last save, so this copy is newer and would win the merge if it
  // ran. The reply must match the earlier one byte for byte.
  EXPECT_EQ(save_round(round, last_save_id), last_save);
  auto kept = hydrate(task.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "streaming");
  EXPECT_EQ(kept->messages.back().content, first_content);

  const std::uint64_t after = resident_bytes(daemon_->pid());
  if constexpr (kMeasure) {
    EXPECT_LE(after, warm + kSlack) << "resident after the warm-up " << warm << " bytes, after the day " << after;
  }
  std::cout << "daemon resident: " << warm / 1000000 << " MB after the warm-up, " << after / 1000000
            << " MB after " << kSaves << " saves\n";

  // The last image read repeated after its file is gone: still the same
  // answer, so the read did not run again.
  fs::remove(stored.find("path")->as_string());
  // A save, its repeat and a hydrate came after this read, so the daemon has to keep more than the
  // newest answer.
  EXPECT_EQ(read_round(last_read_id), last_read);
  // The same command under a new id does run and fails, which shows that the answer above could
  // not have come from the file.
  EXPECT_EQ(error(request(read_image)), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvo::e2e
