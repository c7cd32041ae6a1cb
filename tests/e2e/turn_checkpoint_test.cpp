// Turn checkpoints recorded in their tasks, end to end: the real daemon over
// WebSocket, real repositories as projects, and a git first on PATH that
// logs each run (and holds it while a repository asks it to), so that the
// tests see which requests ran git.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cmd = protocol::command;
using protocol::AgentSession;
using protocol::AgentTurn;
using protocol::Checkpoint;
using protocol::CheckpointStatus;
using protocol::Project;
using test_support::GitRepo;
using test_support::read_text;
using test_support::write_text;

// A task in `repo` with turns 1 and 2 and no checkpoints.
AgentSession task_in(const Project& project) {
  // Each call draws fresh ids, so two tasks for one project stay distinct. Turn n sits at index n
  // - 1: the tests address turn 1 as `turns[0]`.
  AgentSession task;
  task.id = Uuid::new_v4();
  task.title = "work in " + project.name;
  task.project_id = project.id;
  task.created_at = 10;
  task.updated_at = 20;
  for (std::uint64_t n : {1, 2}) {
    task.turns.push_back(AgentTurn{.id = Uuid::new_v4(), .turn_count = n, .status = protocol::TurnStatus::completed,
                                   .started_at = n, .completed_at = n + 1});
  }
  return task;
}

// Builds the command by plain joining, so `type` and `cwd` must hold no quote or backslash. The
// closing braces end the operation and then the command.
std::string operation(std::string_view type, const std::string& cwd, const Uuid& task, std::uint64_t turn) {
  return R"({"type":"workspace","operation":{"type":")" + std::string(type) + R"(","cwd":")" + cwd +
         R"(","session_id":")" + task.to_string() + R"(","turn_count":)" + std::to_string(turn) + "}}";
}

class TurnCheckpointEndToEnd : public ::testing::Test {
 protected:
  // The logging git has to exist before `launch()`, because the daemon's PATH names `bin()` first
  // and falls back to the system folders.
  void SetUp() override {
    test_support::isolate_git();
    // The script logs before it looks for the hold file, so a run that is being held already
    // counts. Naming /usr/bin/git in full keeps the script from finding itself on PATH, and `exec`
    // lets the real git's output and exit status pass through.
    write_text(bin() / "git", "#!/bin/sh\necho \"$(pwd) $*\" >>" + log().string() +
                                  "\nwhile [ -e \"$(pwd)/.git/orvo-test-hold\" ]; do sleep 0.02; done\n"
                                  "exec /usr/bin/git \"$@\"\n");
    fs::permissions(bin() / "git", fs::perms::owner_all);
    launch();
  }
  // Shared by `SetUp` and `restart()`. If the daemon does not get ready, `client_` stays unset; in
  // `SetUp` that fatal failure makes GoogleTest skip the test body.
  void launch() {
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON,
                             .env = {"PATH=" + bin().string() + ":/usr/bin:/bin", "GIT_CONFIG_GLOBAL=/dev/null",
                                     "GIT_CONFIG_NOSYSTEM=1"}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
  }
  // SIGKILL, then a new daemon on the same files.
  void restart() {
    // The client goes before the daemon it talks to. `home_` stays, so the new daemon finds the
    // old state and git.log keeps growing across the restart.
    client_.reset();
    daemon_.reset();
    launch();
  }
  fs::path bin() const { return home_.root() / "bin"; }
  fs::path log() const { return home_.root() / "git.log"; }
  // The git runs logged for `dir` so far.
  std::size_t git_runs_in(const fs::path& dir) const {
    const std::string text = read_text(log());
    std::size_t count = 0;
    // A hit counts when it starts a line, since the script puts the working folder first. "/t/r
    // diff /t/r x" is one run in /t/r, not two. The space after the folder keeps runs in
    // "/t/r/sub" or "/t/r2" out. Stepping `at` by one after a hit stops the search from finding
    // the same place again.
    for (std::size_t at = 0; (at = text.find(dir.string() + " ", at)) != std::string::npos; ++at) {
      if (at == 0 || text[at - 1] == '\n') ++count;
    }
    return count;
  }

  Message request(std::string_view command) { return client_->request(new_uuid(), new_uuid(), command); }
  // Uses EXPECT because a function that returns a value cannot use ASSERT; after an error reply
  // the test goes on with whatever payload there is.
  json::Value ok(std::string_view command) {
    auto reply = request(command);
    EXPECT_EQ(error(reply), "") << command;
    return payload(reply);
  }
  void save(std::vector<Project> projects, std::vector<AgentSession> tasks) {
    ok(command_text(cmd::SaveTaskState{.projects = std::move(projects), .sessions = std::move(tasks)}));
  }
  // An empty optional becomes a default-constructed session, so comparing it with a stored task
  // fails as an ordinary expectation.
  AgentSession hydrate(const Uuid& id) {
    auto reply = ok(command_text(cmd::HydrateSession{id}));
    return read_as<std::optional<AgentSession>>(reply.find("session")).value_or(AgentSession{});
  }
  Checkpoint checkpoint_of(const Message& reply) {
    // The expectation reports the error but does not leave the function. The return below does,
    // before the lookups that need a successful payload.
    EXPECT_EQ(error(reply), "");
    if (!error(reply).empty()) return {};
    return read_as<Checkpoint>(payload(reply).find("result")->find("checkpoint"));
  }
  // The turn start the front end sends first, then the recording.
  Checkpoint record(const fs::path& cwd, const Uuid& task, std::uint64_t turn) {
    // Sends captureTurn alone. A test that wants a known starting point for the turn calls
    // `start_turn` first and changes files between the two.
    return checkpoint_of(request(operation("captureTurn", cwd.string(), task, turn)));
  }
  void start_turn(const fs::path& cwd, const Uuid& task, std::uint64_t turn) {
    ok(operation("captureTurnStart", cwd.string(), task, turn));
  }

  // Members are destroyed in reverse order: the client first, then the daemon, and last the home
  // folder that the daemon works in.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

// Follows one task through a first capture, repeats, the replacement of a failed checkpoint,
// captures with no place in the state, and a restart. Git run counts tell a stored answer from a
// new capture.
TEST_F(TurnCheckpointEndToEnd, ATurnIsCapturedOnceAndKeptInItsTaskAcrossARestart) {
  GitRepo repo;
  const Project project{.id = Uuid::new_v4(), .name = "repo", .path = repo.root(), .created_at = 1};
  AgentSession task = task_in(project);
  // Turn 2 starts with a stored checkpoint of status `error`. It must not be taken as the answer
  // later, as turn 1's ready one is.
  task.turns[1].checkpoint =
      Checkpoint{.turn_count = 2, .git_ref = "refs/front-end-failed", .status = CheckpointStatus::error};
  save({project}, {task});

  start_turn(repo.root(), task.id, 1);
  repo.write("made.txt", "one\ntwo\n");
  const Checkpoint first = record(repo.root(), task.id, 1);
  EXPECT_EQ(first.git_ref, "refs/orvo/session-" + task.id.to_string() + "-turn-1");
  EXPECT_EQ(first.status, CheckpointStatus::ready);
  // made.txt did not exist at the turn's start and has two lines now: 2 additions, 0 deletions.
  EXPECT_EQ(first.files, (std::vector<protocol::CheckpointFile>{{"made.txt", 2, 0}}));
  EXPECT_EQ(hydrate(task.id).turns[0].checkpoint, first);

  // Again, also under another spelling of the folder: the task answers.
  const std::size_t before = git_runs_in(repo.root());
  EXPECT_EQ(record(repo.root(), task.id, 1), first);
  // An unchanged run count means that git is not even used to resolve the other spelling of the
  // folder.
  EXPECT_EQ(record(repo.root().string() + "/./", task.id, 1), first);
  EXPECT_EQ(git_runs_in(repo.root()), before);

  // A failed checkpoint the front end stored is captured anew.
  start_turn(repo.root(), task.id, 2);
  // The turn started with made.txt at "one", "two", so dropping "two" gives 0 additions and 1
  // deletion. Measured from before turn 1, it would have been 1 addition.
  repo.write("made.txt", "one\n");
  const Checkpoint second = record(repo.root(), task.id, 2);
  EXPECT_GT(git_runs_in(repo.root()), before);
  EXPECT_EQ(second.git_ref, "refs/orvo/session-" + task.id.to_string() + "-turn-2");
  EXPECT_EQ(second.files, (std::vector<protocol::CheckpointFile>{{"made.txt", 0, 1}}));
  EXPECT_EQ(hydrate(task.id).turns[1].checkpoint, second);

  // A turn or a task the state does not hold: captured and answered, nothing
  // stored.
  const AgentSession stored = hydrate(task.id);
  // No `start_turn` came before this, and the task holds turns 1 and 2 only; the capture must
  // still succeed.
  const Checkpoint unknown_turn = record(repo.root(), task.id, 7);
  EXPECT_EQ(unknown_turn.turn_count, 7u);
  EXPECT_EQ(unknown_turn.git_ref, "refs/orvo/session-" + task.id.to_string() + "-turn-7");
  const Uuid stranger = Uuid::new_v4();
  EXPECT_EQ(record(repo.root(), stranger, 1).git_ref, "refs/orvo/session-" + stranger.to_string() + "-turn-1");
  EXPECT_EQ(hydrate(task.id), stored);
  // With -q, `rev-parse --verify` prints the hash of an existing ref. The ref is thus in the
  // repository although the task does not mention it.
  EXPECT_NE(repo.git({"rev-parse", "--verify", "-q", unknown_turn.git_ref}), "");

  // A killed daemon gets no chance to save on exit, so both checkpoints must have reached the disk
  // before.
  restart();
  EXPECT_EQ(hydrate(task.id).turns[0].checkpoint, first);
  EXPECT_EQ(hydrate(task.id).turns[1].checkpoint, second);
  const std::size_t after_restart = git_runs_in(repo.root());
  // The count was taken after the restart and the hydrations, so git that ran during those does
  // not blur this check.
  EXPECT_EQ(record(repo.root(), task.id, 1), first);
  EXPECT_EQ(record(repo.root(), task.id, 2), second);
  EXPECT_EQ(git_runs_in(repo.root()), after_restart);
}

// Two recordings of one turn are sent while its git is held, and a second task records beside
// them. One capture must serve both requests, without blocking the other task.
TEST_F(TurnCheckpointEndToEnd, RecordingsOfOneTurnWaitForEachOtherWhileOtherTurnsGoOn) {
  GitRepo held, other;
  const Project held_project{.id = Uuid::new_v4(), .name = "held", .path = held.root(), .created_at = 1};
  const Project free_project{.id = Uuid::new_v4(), .name = "free", .path = other.root(), .created_at = 1};
  const AgentSession held_task = task_in(held_project), free_task = task_in(free_project);
  save({held_project, free_project}, {held_task, free_task});
  // Both repositories get the same change, which makes their file lists and git run counts
  // comparable below.
  for (const auto& [repo, task] : {std::pair{&held, &held_task}, std::pair{&other, &free_task}}) {
    start_turn(repo->root(), task->id, 1);
    repo->write("made.txt", "same change\n");
  }

  // The first recording's git waits until the hold goes.
  const std::size_t held_before = git_runs_in(held.root());
  const fs::path hold = held.root() / ".git" / "orvo-test-hold";
  // Placed after `start_turn`, which waits for its reply and would hang on a held git.
  write_text(hold, "");
  // `send` returns without waiting for the answer, which cannot come while the hold exists.
  const std::string first = client_->send(new_uuid(), new_uuid(),
                                          operation("captureTurn", held.root().string(), held_task.id, 1));
  const auto deadline = Clock::now() + kWait;
  while (git_runs_in(held.root()) == held_before && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Exactly one more run: the capture is stuck in its first git, so it cannot have reached a
  // second.
  ASSERT_EQ(git_runs_in(held.root()), held_before + 1);
  // The trailing slash makes the folder's text differ, so the two requests must be matched as one
  // turn in spite of it.
  const std::string second = client_->send(new_uuid(), new_uuid(),
                                           operation("captureTurn", held.root().string() + "/", held_task.id, 1));

  // Another task's turn records meanwhile; the second recording of the held
  // turn has not run git (it would have logged, then waited too).
  const std::size_t free_before = git_runs_in(other.root());
  const Checkpoint beside = record(other.root(), free_task.id, 1);
  EXPECT_EQ(beside.status, CheckpointStatus::ready);
  const std::size_t one_capture = git_runs_in(other.root()) - free_before;
  // Gives the second recording time to show a git run, if it were to start one. A slow machine can
  // hide such a run but cannot make this check fail wrongly.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(git_runs_in(held.root()), held_before + 1);

  // Each held script looks for the file again about every 20 ms, so the first capture now runs on
  // to its end.
  fs::remove(hold);
  auto first_reply = client_->response(first);
  auto second_reply = client_->response(second);
  ASSERT_TRUE(first_reply && second_reply);
  const Checkpoint captured = checkpoint_of(*first_reply);
  EXPECT_EQ(checkpoint_of(*second_reply), captured);
  // Files are compared rather than whole checkpoints, because the refs contain the two different
  // task ids.
  EXPECT_EQ(captured.files, beside.files);
  // Both repositories saw the same change: one capture's worth of git each.
  EXPECT_EQ(git_runs_in(held.root()) - held_before, one_capture);
  EXPECT_EQ(hydrate(held_task.id).turns[0].checkpoint, captured);
  EXPECT_EQ(hydrate(free_task.id).turns[0].checkpoint, beside);
}

}  // namespace
}  // namespace orvo::e2e
