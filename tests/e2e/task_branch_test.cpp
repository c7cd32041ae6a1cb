// Forking a task at a response and rewinding it to a sent message, end to
// end: the real daemon with scripted agents that fork and roll back, real
// git repositories as projects, driven over WebSocket.

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "workspace/checkpoint_refs.hpp"
#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/command.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/task_records.hpp"
#include "tests/e2e/support/test_values.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/scripted_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cmd = protocol::command;
using protocol::AgentSession;
using protocol::AgentTurn;
using protocol::Project;
using protocol::ProviderKind;
using protocol::ProviderResumeCursor;
using test_support::GitRepo;

// A cursor that cannot be serialised becomes the JSON word null, so the text pasted into a start
// command stays well formed.
std::string cursor_json(const ProviderResumeCursor& cursor) {
  auto text = json::to_string(cursor);
  return text ? *text : "null";
}

// Builds the start command by pasting strings together. The provider name goes in unescaped, so it
// must be a plain wire name such as "codex" or "pi". Without a cursor, providerCursor is null; the
// last two braces close the options object and then the command.
std::string start_text(std::string_view provider, const std::optional<ProviderResumeCursor>& cursor = std::nullopt) {
  return R"({"type":"start","options":{"provider":")" + std::string(provider) +
         R"(","binary":"/usr/bin/agent","cwd":"/w","mode":"auto","interactionMode":"build",)"
         R"("computerUseEnabled":false,"providerCursor":)" +
         (cursor ? cursor_json(*cursor) : "null") + "}}";
}

// Gives a test its own home folder, daemon and connected client. The helpers fall into two groups:
// some send commands through the client, others read the log the fake agents write, so a test can
// compare what the daemon answered with what it asked of its agents.
class TaskBranchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { launch(); }
  void TearDown() override {
    // Where a missing answer stood: the daemon's threads, its stderr and
    // the calls its fakes got.
    if (!HasFailure() || !daemon_) return;
    // TearDown runs before the fixture's members are destroyed, so the daemon object can still be
    // asked for its threads and stderr here. A passing test returns above and prints nothing.
    std::string calls_seen;
    for (const auto& name : call_names()) calls_seen += name + "; ";
    ADD_FAILURE() << "daemon threads:\n" << daemon_->threads() << "daemon stderr:\n" << daemon_->err().text()
                  << "fake agent calls: " << calls_seen;
  }
  // Starts a daemon on home_ and connects a client. ASSERT_TRUE needs a void function and leaves
  // launch alone, not its caller; when it fails under SetUp, the test framework skips the test
  // body. Extra variables are appended after the three that the fakes need.
  void launch(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"ORVO_SCRIPTED_AGENT_LOG=" + log().string(), "ORVO_SCRIPTED_AGENT_FORKS=1",
                                    "ORVO_SCRIPTED_AGENT_HOLD=" + hold().string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    daemon_ = std::make_unique<DaemonProcess>(home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON, .env = env});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
    client_ = std::make_unique<Client>(ready_);
    // Every provider's program is found without a search of the PATH.
    protocol::DaemonSettings settings;
    // The keys are the numeric values 0 to 10 of ProviderKind. A kind with a higher value would
    // get no override, so this bound has to follow the enum.
    for (std::uint8_t kind = 0; kind < 11; ++kind) {
      settings.provider_binary_overrides[static_cast<ProviderKind>(kind)] = "/bin/true";
    }
    // Sent before a test body runs, because the daemon passes the configured program on: a later
    // test expects "/bin/true" as the binary of a native fork request.
    ok(command_text(cmd::UpdateSettings{settings}));
  }
  // SIGKILL, then a new daemon on the same files.
  void restart(std::vector<std::string> extra_env = {}) {
    // The client goes before the daemon it is connected to. home_ is left alone, so the database
    // and the agent log carry over and the calls logged before a restart are still counted after
    // it.
    client_.reset();
    daemon_.reset();
    launch(std::move(extra_env));
  }

  fs::path log() const { return home_.root() / "agent.log"; }
  // Tests create this file to make a fake agent withhold its answer, and remove it to let the
  // answer through.
  fs::path hold() const { return home_.root() / "hold"; }
  fs::path database() const { return home_.data() / "Tindlewharf" / "app.db"; }
  std::vector<json::Value> calls() const { return test_support::scripted_calls(log()); }
  std::vector<json::Value> native_forks() const { return test_support::scripted_native_fork_requests(log()); }
  // Process ids come from the log's open records, so an agent that has already exited is still
  // listed. The size therefore counts agents started, not agents alive; use wait_gone or
  // process_gone for the latter.
  std::vector<pid_t> fakes() const {
    std::vector<pid_t> pids;
    for (const auto& open : test_support::scripted_opens(log())) {
      pids.push_back(static_cast<pid_t>(open.find("pid")->as_u64()));
    }
    return pids;
  }
  // The names of the calls the fakes got, in order.
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) {
      names.push_back(call.find("call")->as_string());
      // A call with a turn number gets it appended: "fork" with turns 1 becomes "fork 1", while
      // "shutdown" has no turns and stays as it is. Tests compare these strings exactly.
      if (const auto* turns = call.find("turns")) names.back() += " " + std::to_string(turns->as_u64());
    }
    return names;
  }

  // Addresses a task by its session id but with a new runtime id each time. A fork sent this way
  // still reaches the agent of a runtime started by an earlier request, which the running-session
  // test relies on.
  Message request(const Uuid& session, std::string_view command) {
    return client_->request(session.to_string(), new_uuid(), command);
  }
  // For commands that are not tied to an existing task: both the session and the runtime id are
  // made up. A refusal is recorded as a test failure, but the function goes on and returns the
  // payload anyway.
  json::Value ok(std::string_view command) {
    auto reply = client_->request(new_uuid(), new_uuid(), command);
    EXPECT_EQ(error(reply), "") << command;
    return payload(reply);
  }
  // Stores tasks through the daemon itself, with no session named as live. Tests call it after
  // they have finished altering their task objects, since later changes to those objects would not
  // reach the daemon.
  void save(std::vector<Project> projects, std::vector<AgentSession> sessions) {
    ok(command_text(cmd::SaveTaskState{.projects = std::move(projects), .live_session_ids = {}, .sessions = sessions}));
  }
  std::vector<AgentSession> stored_tasks() { return read_as<std::vector<AgentSession>>(
      ok(R"({"type":"loadTaskState"})").find("sessions")); }
  // Fetches one task in full, messages included. Tests use this to compare contents, and
  // stored_tasks to count how many tasks there are.
  std::optional<AgentSession> hydrate(const Uuid& id) {
    return read_as<std::optional<AgentSession>>(ok(command_text(cmd::HydrateSession{id})).find("session"));
  }
  // The named turn is the last one kept. Forking a task of 3 turns at turn 2 gives a copy with
  // turns 1 and 2, and the agent is asked to drop 1 turn.
  Message fork(const Uuid& source, std::uint64_t turn) {
    return request(source, command_text(cmd::ForkSessionFromResponse{turn}));
  }
  // The named turn is the first one removed, unlike in fork. Rewinding a task of 3 turns to turn 2
  // leaves turn 1 alone, and the agent is asked to roll back 2 turns.
  Message rewind(const Uuid& task, std::uint64_t turn) {
    return request(task, command_text(cmd::RewindSessionToMessage{turn}));
  }

  // Declared first so that it is destroyed last: the client and the daemon go before the home
  // folder they depend on.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
  std::unique_ptr<Client> client_;
};

// A command on a task that must be refused with `message`.
struct RefusalRow {
  // Names the row in the failure output; rows often share the same turn and message, so the
  // message alone would not tell which one failed.
  const char* what;
  AgentSession task;
  std::uint64_t turn;
  std::string message;
};

// Every ref under refs/orvo/ with the commit it names.
std::set<std::string> orvo_refs(const GitRepo& repo) {
  // An entry holds both the ref name and its commit, so comparing a set taken before with one
  // taken after notices a ref that moved as well as one that was added or deleted.
  std::set<std::string> refs;
  std::istringstream lines(repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/orvo/"}));
  for (std::string line; std::getline(lines, line);) refs.insert(line);
  return refs;
}

// Keeps the refs under the task's own prefix and cuts each line at its first space, which drops
// the commit. Use it to check which refs exist, and orvo_refs to check that none has changed.
std::set<std::string> refs_of(const GitRepo& repo, const Uuid& task) {
  std::set<std::string> names;
  for (const auto& line : orvo_refs(repo)) {
    if (line.starts_with(workspace::session_ref_prefix(task))) names.insert(line.substr(0, line.find(' ')));
  }
  return names;
}

// Each row spoils one precondition of a fork and expects the matching message. The checks at the
// end show that a refusal comes before the daemon has stored a task, written a ref or contacted an
// agent.
TEST_F(TaskBranchEndToEnd, RefusedForksStoreNothingWriteNoRefAndAskNoAgent) {
  GitRepo repo;
  const Project home = project_at(repo.root());
  const ProviderResumeCursor codex = protocol::CodexResumeCursor{"thread"};
  auto make = [&](ProviderKind provider, std::optional<ProviderResumeCursor> cursor) {
    return task_with_turns(home, provider, std::move(cursor), 3);
  };
  std::vector<RefusalRow> rows = {
      {"turn count 0", make(ProviderKind::codex, codex), 0, "the selected response cannot be forked"},
      {"turn beyond the task", make(ProviderKind::codex, codex), 4, "the selected response cannot be forked"},
      {"mismatched turn count", make(ProviderKind::codex, codex), 2, "the selected response cannot be forked"},
      {"turn the provider never started", make(ProviderKind::codex, codex), 2,
       "the selected response cannot be forked"},
      {"working", make(ProviderKind::codex, codex), 2, "stop the task before forking a response"},
      {"no cursor", make(ProviderKind::codex, std::nullopt), 2, "the provider conversation is unavailable"},
      {"another provider's cursor", make(ProviderKind::codex, protocol::ClaudeResumeCursor{"s", {}}), 2,
       "the provider conversation does not match this task"},
      {"fx", make(ProviderKind::fx, protocol::FxResumeCursor{"f"}), 2, "Fx cannot branch a conversation at a turn"},
      {"kimi", make(ProviderKind::kimi, protocol::KimiResumeCursor{"k"}), 2,
       "Kimi Code cannot branch a conversation at a turn"},
      {"pi without its session file", make(ProviderKind::pi, protocol::PiResumeCursor{"p", {}}), 2,
       "Pi's native session file is unavailable"},
  };
  // These indexes point into the table above: row 2 is the mismatched count, row 3 the turn never
  // started, row 4 the working task. Reordering the rows means changing them too. The edits must
  // also come before the tasks are copied out and saved.
  rows[2].task.turns[1].turn_count = 5;
  rows[3].task.turns[1].provider_turn_started = false;
  rows[4].task.status = protocol::SessionStatus::working;
  std::vector<AgentSession> tasks;
  for (const auto& row : rows) tasks.push_back(row.task);
  save({home}, tasks);
  for (const auto& task : tasks) seed_turn_refs(repo.root(), task.id, 3);
  const auto refs_before = orvo_refs(repo);

  for (const auto& row : rows) {
    EXPECT_EQ(error(fork(row.task.id, row.turn)), row.message) << row.what;
  }
  EXPECT_EQ(error(fork(Uuid::new_v4(), 1)), "the source task is unavailable");
  EXPECT_EQ(stored_tasks().size(), rows.size());
  EXPECT_EQ(orvo_refs(repo), refs_before);
  // Three separate records have to be empty: calls to a running agent, agents started, and native
  // fork requests, which are made without starting a fake agent.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(fakes().empty());
  EXPECT_TRUE(native_forks().empty());
}

TEST_F(TaskBranchEndToEnd, AForkWithoutARuntimeCopiesTheTaskAndItsRefsThroughAPassingAgent) {
  GitRepo repo;
  const Project home = project_at(repo.root());
  AgentSession source = task_with_turns(home, ProviderKind::codex, protocol::CodexResumeCursor{"thread"}, 3, "Parser");
  // Takes the title "Parser (2)", so the fork of "Parser" has to move on to the next free number,
  // 3.
  AgentSession sibling = task_with_turns(home, ProviderKind::codex, std::nullopt, 1, "Parser (2)");
  save({home}, {source, sibling});
  seed_turn_refs(repo.root(), source.id, 3);
  // A second client that asks for nothing. It should be told that the task state changed, but
  // neither it nor the asking client may see events from the temporary agent.
  Client watcher(ready_);

  auto reply = fork(source.id, 2);
  ASSERT_EQ(error(reply), "") << reply.text;
  EXPECT_EQ(payload(reply).find("type")->as_string(), "sessionForked");
  EXPECT_TRUE(payload(reply).find("checkpointWarning")->is_null()) << reply.text;
  const auto forked = read_as<AgentSession>(payload(reply).find("session"));
  EXPECT_NE(forked.id, source.id);
  EXPECT_EQ(forked.title, "New task");
  EXPECT_EQ(forked.auto_title, "Parser (3)");
  EXPECT_EQ(forked.provider_cursor, ProviderResumeCursor(protocol::CodexResumeCursor{"thread-fork-1"}));
  ASSERT_EQ(forked.turns.size(), 2u);
  for (const auto& turn : forked.turns) {
    ASSERT_TRUE(turn.checkpoint);
    EXPECT_EQ(turn.checkpoint->git_ref, workspace::turn_ref(forked.id, turn.turn_count));
  }
  // Forking at turn 2 copies seven refs: the turn refs 0, 1 and 2, and a start and a diff ref for
  // each of turns 1 and 2. Turn 0 is the state before the first turn and has neither. Nothing of
  // turn 3 may appear under the new id.
  const std::set<std::string> expected_refs = {workspace::turn_ref(forked.id, 0),       workspace::turn_ref(forked.id, 1),
                                               workspace::turn_ref(forked.id, 2),       workspace::turn_start_ref(forked.id, 1),
                                               workspace::turn_start_ref(forked.id, 2), workspace::turn_diff_ref(forked.id, 1),
                                               workspace::turn_diff_ref(forked.id, 2)};
  EXPECT_EQ(refs_of(repo, forked.id), expected_refs);

  // One temporary agent, asked once to drop the one later native turn, and
  // gone again; its events reached nobody.
  EXPECT_EQ(call_names(), (std::vector<std::string>{"fork 1", "shutdown"}));
  ASSERT_EQ(fakes().size(), 1u);
  EXPECT_TRUE(wait_gone(fakes()[0]));
  const auto opens = test_support::scripted_opens(log());
  const auto* opened = opens[0].find("open");
  EXPECT_FALSE(opened->find("computerUseEnabled")->as_bool());
  EXPECT_EQ(opened->find("cwd")->as_string(), repo.root().string());
  EXPECT_EQ(opened->find("model")->as_string(), "model-a");
  EXPECT_GE(watcher.task_state_notices(), 1u);
  EXPECT_TRUE(watcher.events.empty());
  EXPECT_TRUE(client_->events.empty());

  // Stored, also across a restart.
  restart();
  auto stored = hydrate(forked.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->auto_title, "Parser (3)");
  EXPECT_EQ(stored->turns.size(), 2u);
  // Two messages for each of the two kept turns.
  EXPECT_EQ(stored->messages.size(), 4u);
}

// With a runtime attached, the fork goes to the agent that is already running. Keeping turn 1 of 3
// drops two turns, hence "fork 2". No "shutdown" may follow, because that agent still serves the
// source task.
TEST_F(TaskBranchEndToEnd, ARunningSessionForksThroughItsOwnAgent) {
  GitRepo repo;
  const Project home = project_at(repo.root());
  // A Pi cursor without its session file is fine for a running session.
  const ProviderResumeCursor cursor = protocol::PiResumeCursor{"pi", {}};
  AgentSession source = task_with_turns(home, ProviderKind::pi, cursor, 3);
  save({home}, {source});
  ASSERT_EQ(error(request(source.id, start_text("pi", cursor))), "");

  auto reply = fork(source.id, 1);
  ASSERT_EQ(error(reply), "") << reply.text;
  const auto forked = read_as<AgentSession>(payload(reply).find("session"));
  EXPECT_EQ(forked.provider_cursor, ProviderResumeCursor(protocol::PiResumeCursor{"pi-fork-2", {}}));
  EXPECT_EQ(call_names(), (std::vector<std::string>{"fork 2"}));
  EXPECT_EQ(fakes().size(), 1u);  // no second agent was started
  EXPECT_FALSE(process_gone(fakes()[0]));
}

// Claude is forked by a native copy request instead of a call to an agent. The copy has new
// message ids, so the kept turns must be renumbered to them and the cursor must name the last kept
// one; the old ids belong to the source conversation.
TEST_F(TaskBranchEndToEnd, AClaudeForkCarriesTheCopiesMessageIds) {
  GitRepo repo;
  const Project home = project_at(repo.root());
  AgentSession source =
      task_with_turns(home, ProviderKind::claude, protocol::ClaudeResumeCursor{"claude-session", "r3"}, 3);
  save({home}, {source});

  auto reply = fork(source.id, 2);
  ASSERT_EQ(error(reply), "") << reply.text;
  const auto forked = read_as<AgentSession>(payload(reply).find("session"));
  ASSERT_EQ(native_forks().size(), 1u);
  // The raw string needs its x delimiter: the title ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  EXPECT_EQ(json::to_string(native_forks()[0]),
            R"x({"provider":"claude","session_id":"claude-session","resume_at":"r2","turn_count":2,"title":"Source (2)"})x");
  EXPECT_EQ(forked.provider_cursor,
            ProviderResumeCursor(protocol::ClaudeResumeCursor{"claude-session-copy", "copy-r2"}));
  ASSERT_EQ(forked.turns.size(), 2u);
  EXPECT_EQ(forked.turns[0].provider_resume_at, "copy-r1");
  EXPECT_EQ(forked.turns[1].provider_resume_at, "copy-r2");
  EXPECT_TRUE(fakes().empty());
}

TEST_F(TaskBranchEndToEnd, RefsThatCannotBeCopiedOnlyWarnAndAFailedSaveUndoesItself) {
  const ProviderResumeCursor grok = protocol::GrokResumeCursor{"g"};
  // Outside a repository there are no refs to copy, and the warning says so.
  test_support::TempDir plain("orvo-plain");
  const Project outside = project_at(plain.path());
  AgentSession loose = task_with_turns(outside, ProviderKind::grok, grok, 2);
  // A repository whose refs/orvo/ is a file: the source's refs are
  // packed and readable, new ones cannot be written.
  GitRepo broken;
  const Project jammed = project_at(broken.root());
  AgentSession blocked = task_with_turns(jammed, ProviderKind::grok, grok, 2);
  seed_turn_refs(broken.root(), blocked.id, 2);
  // Packing has to come after the refs are seeded and before the folder is removed. It moves them
  // into git's packed-refs file; otherwise deleting the folder would delete the refs as well.
  broken.git({"pack-refs", "--all"});
  fs::remove_all(broken.root() / ".git" / "refs" / "orvo");
  test_support::write_text(broken.root() / ".git" / "refs" / "orvo", "not a folder\n");
  GitRepo repo;
  const Project home = project_at(repo.root());
  AgentSession kept = task_with_turns(home, ProviderKind::grok, grok, 2);
  save({outside, jammed, home}, {loose, blocked, kept});
  seed_turn_refs(repo.root(), kept.id, 2);

  auto unrepo = fork(loose.id, 1);
  ASSERT_EQ(error(unrepo), "") << unrepo.text;
  EXPECT_EQ(payload(unrepo).find("checkpointWarning")->as_string(),
            "checkpoints were not copied: " + plain.path().string() + " is not a git repository");
  ASSERT_EQ(native_forks().size(), 1u);
  EXPECT_EQ(native_forks()[0].find("turn_count")->as_u64(), 1u);
  EXPECT_EQ(native_forks()[0].find("binary")->as_string(), "/bin/true");
  EXPECT_EQ(native_forks()[0].find("cwd")->as_string(), plain.path().string());

  auto warned = fork(blocked.id, 2);
  ASSERT_EQ(error(warned), "") << warned.text;
  EXPECT_TRUE(payload(warned).find("checkpointWarning")->is_string()) << warned.text;
  // Three saved tasks plus the two forks that succeeded. The failed fork below must leave this
  // count at five.
  EXPECT_EQ(stored_tasks().size(), 5u);

  const auto refs_before = orvo_refs(repo);
  // Makes the database refuse new session rows while reads still work, so the fork fails at its
  // last step, when the refs are already meant to be copied. It is set after the two good forks
  // and dropped before the next save, which would otherwise be refused too.
  run_sql(database(), "CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(error(fork(kept.id, 2)), "could not save the forked task");
  EXPECT_EQ(orvo_refs(repo), refs_before);
  EXPECT_EQ(stored_tasks().size(), 5u);
  run_sql(database(), "DROP TRIGGER refuse;");
  // The next save does not bring the undone task back.
  save({outside, jammed, home}, {});
  restart();
  // Counted after a restart, so the answer comes from the files and not from the daemon's memory.
  // The empty session list saved above is expected to delete nothing.
  EXPECT_EQ(stored_tasks().size(), 5u);
}

// The agent's answer is held back by the hold file: meanwhile other tasks
// start and prompt, and the daemon shuts down cleanly.
TEST_F(TaskBranchEndToEnd, AStuckAgentHoldsUpNothingElse) {
  GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("one");
  const Project home = project_at(repo.root());
  const ProviderResumeCursor cursor = protocol::CodexResumeCursor{"thread"};
  AgentSession stuck = task_with_turns(home, ProviderKind::codex, cursor, 2);
  save({home}, {stuck});
  seed_turn_refs(repo.root(), stuck.id, 2);
  // Gives the task its own runtime, so that both the fork and the rewind below go to this one
  // agent and wait there.
  ASSERT_EQ(error(request(stuck.id, start_text("codex", cursor))), "");

  // Runs a whole short session on a separate connection while the other agent is stuck. It uses a
  // new session and keeps one runtime id for all three commands, since the prompt and the close
  // must reach what the start created.
  auto others_answer = [&] {
    Client other(ready_);
    const std::string session = new_uuid(), runtime = new_uuid();
    EXPECT_EQ(error(other.request(session, runtime, start_text("claude"))), "");
    EXPECT_EQ(error(other.request(session, runtime, R"({"type":"prompt","prompt":"hi"})")), "");
    EXPECT_EQ(error(other.request(session, runtime, R"({"type":"closeSession"})")), "");
  };
  // Reads the log every 10 ms until the call shows up or kWait has passed, then looks once more,
  // so a call logged during the last sleep still counts.
  auto wait_for_call = [&](const std::string& name) {
    auto called = [&] {
      const auto names = call_names();
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const auto deadline = Clock::now() + kWait; !called() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    return called();
  };

  std::ofstream(hold()) << "hold";
  Client asker(ready_);
  const std::string forking = asker.send(stuck.id.to_string(), new_uuid(), command_text(cmd::ForkSessionFromResponse{1}));
  // Without this wait the other session could finish before the fork had reached its agent, and
  // the test would pass without having tested anything.
  ASSERT_TRUE(wait_for_call("fork 1"));
  others_answer();
  // Has to come before the wait for the answer, which the agent withholds while the file exists.
  fs::remove(hold());
  auto forked = asker.response(forking);
  ASSERT_TRUE(forked);
  EXPECT_EQ(error(*forked), "");

  std::ofstream(hold()) << "hold";
  asker.send(stuck.id.to_string(), new_uuid(), command_text(cmd::RewindSessionToMessage{2}));
  // Rewinding a task of 2 turns to turn 2 drops one turn, hence "rollback 1".
  ASSERT_TRUE(wait_for_call("rollback 1"));
  others_answer();

  // The hold file is still in place, so the daemon must exit with status 0 while a rewind is
  // unanswered. The ids include the agents of the other sessions, and none of them may outlive the
  // daemon.
  const auto pids = fakes();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->wait_exit(Clock::now() + 30s), 0);
  for (pid_t pid : pids) EXPECT_TRUE(wait_gone(pid)) << pid;
}

// The working tree of a rewind test: one committed file, an ignored
// pattern, a checkpoint commit, then later changes.
struct RewindRepo {
  RewindRepo() {
    repo.write(".gitignore", "*.log\n");
    repo.write("a.txt", "checkpoint\n");
    repo.commit_all("checkpoint");
    checkpoint = test_support::trimmed(repo.git({"rev-parse", "HEAD"}));
  }
  // The later state: a changed file, an untracked one, an ignored one.
  void change() const {
    // Three kinds of change with three expected results after a rewind: the tracked file gets its
    // old text back, the untracked file disappears, and the ignored file stays.
    repo.write("a.txt", "later\n");
    repo.write("later.txt", "new\n");
    repo.write("keep.log", "ignored\n");
  }
  GitRepo repo;
  std::string checkpoint;
};

TEST_F(TaskBranchEndToEnd, ARewindRestoresTheTreeRollsBackTheAgentAndStoresTheShorterTask) {
  RewindRepo tree;
  const Project home = project_at(tree.repo.root());
  const ProviderResumeCursor cursor = protocol::CodexResumeCursor{"thread"};
  AgentSession task = task_with_turns(home, ProviderKind::codex, cursor, 3);
  AgentSession running = task_with_turns(home, ProviderKind::codex, cursor, 3);
  save({home}, {task, running});
  for (const auto* t : {&task, &running}) seed_turn_refs(tree.repo.root(), t->id, 3);
  tree.change();

  // Without a runtime: a temporary agent rolls back the two later turns.
  auto reply = rewind(task.id, 2);
  ASSERT_EQ(error(reply), "") << reply.text;
  EXPECT_EQ(payload(reply).find("type")->as_string(), "sessionRewound");
  EXPECT_TRUE(payload(reply).find("cleanupWarning")->is_null());
  EXPECT_EQ(test_support::read_text(tree.repo.root() / "a.txt"), "checkpoint\n");
  EXPECT_FALSE(fs::exists(tree.repo.root() / "later.txt"));
  EXPECT_TRUE(fs::exists(tree.repo.root() / "keep.log"));
  EXPECT_EQ(refs_of(tree.repo, task.id),
            (std::set<std::string>{workspace::turn_ref(task.id, 0), workspace::turn_ref(task.id, 1),
                                   workspace::turn_start_ref(task.id, 1), workspace::turn_diff_ref(task.id, 1)}));
  // A rewind keeps a safety snapshot under a revert-backup ref while it works; after a success
  // that ref must be gone.
  for (const auto& line : orvo_refs(tree.repo)) EXPECT_EQ(line.find("revert-backup"), std::string::npos) << line;
  EXPECT_EQ(call_names(), (std::vector<std::string>{"rollback 2", "shutdown"}));
  ASSERT_EQ(fakes().size(), 1u);
  EXPECT_TRUE(wait_gone(fakes()[0]));

  // With a runtime: its own agent rolls back, and the runtime is ended.
  tree.change();
  ASSERT_EQ(error(request(running.id, start_text("codex", cursor))), "");
  auto through_runtime = rewind(running.id, 3);
  ASSERT_EQ(error(through_runtime), "") << through_runtime.text;
  EXPECT_EQ(call_names().back(), "shutdown");
  // The log still holds the first rewind's "rollback 2" and "shutdown" at positions 0 and 1, so
  // the running agent's own call is at position 2. Rewinding 3 turns to turn 3 drops one.
  EXPECT_EQ(call_names()[2], "rollback 1");
  EXPECT_TRUE(client_->attached_runtime(running.id.to_string()).is_null());

  restart();
  auto stored = hydrate(task.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, protocol::SessionStatus::idle);
  ASSERT_EQ(stored->turns.size(), 1u);
  EXPECT_EQ(stored->messages.size(), 2u);
  EXPECT_EQ(stored->provider_cursor, ProviderResumeCursor(protocol::CodexResumeCursor{"thread-rollback-2"}));
  auto other = hydrate(running.id);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->turns.size(), 2u);
}

TEST_F(TaskBranchEndToEnd, RefusedRewindsLeaveTreeRefsAndTaskAsTheyWere) {
  RewindRepo tree;
  const Project home = project_at(tree.repo.root());
  const ProviderResumeCursor codex = protocol::CodexResumeCursor{"thread"};
  auto make = [&](std::optional<ProviderResumeCursor> cursor) {
    return task_with_turns(home, ProviderKind::codex, std::move(cursor), 3);
  };
  std::vector<RefusalRow> rows = {
      {"no such turn", make(codex), 7, "the selected message is unavailable"},
      {"no user message", make(codex), 2, "the selected user message is unavailable"},
      {"working", make(codex), 2, "stop the task before editing a prior message"},
      {"no cursor", make(std::nullopt), 2, "the provider conversation is unavailable"},
      {"no checkpoint", make(codex), 2, "the checkpoint before this message is unavailable"},
      {"first message without its turn-start ref", make(codex), 1,
       "the checkpoint before this message is unavailable"},
  };
  // Removes just the user's message of turn 2 and leaves the turn itself, so the refusal is about
  // the message and not about a missing turn.
  std::erase_if(rows[1].task.messages, [&](const protocol::Message& m) {
    return m.turn_id == rows[1].task.turns[1].id && m.role == protocol::MessageRole::user;
  });
  rows[2].task.status = protocol::SessionStatus::working;
  std::vector<AgentSession> tasks;
  for (const auto& row : rows) tasks.push_back(row.task);
  save({home}, tasks);
  // Rows 0 to 3 get full refs, so they are refused for their own reason and not for a missing
  // checkpoint. Row 4 gets none at all, which is its case.
  for (std::size_t i = 0; i < 4; ++i) seed_turn_refs(tree.repo.root(), rows[i].task.id, 3);
  // Row 5 lacks the turn-start ref of turn 1 and any turn-0 ref.
  const std::string head = tree.checkpoint;
  tree.repo.git({"update-ref", workspace::turn_ref(rows[5].task.id, 1), head});
  tree.change();
  const auto refs_before = orvo_refs(tree.repo);

  for (const auto& row : rows) EXPECT_EQ(error(rewind(row.task.id, row.turn)), row.message) << row.what;
  EXPECT_EQ(error(rewind(Uuid::new_v4(), 1)), "the task is unavailable");
  EXPECT_EQ(orvo_refs(tree.repo), refs_before);
  EXPECT_EQ(test_support::read_text(tree.repo.root() / "a.txt"), "later\n");
  EXPECT_TRUE(fs::exists(tree.repo.root() / "later.txt"));
  for (const auto& row : rows) EXPECT_EQ(hydrate(row.task.id), row.task) << row.what;
  EXPECT_TRUE(calls().empty());
}

TEST_F(TaskBranchEndToEnd, AProviderRefusalPutsTheTreeBack) {
  // The daemon from SetUp runs without the refusal text, so a new one is started with it before
  // anything is saved.
  restart({"ORVO_SCRIPTED_AGENT_REFUSE=no rollback today"});
  RewindRepo tree;
  const Project home = project_at(tree.repo.root());
  AgentSession task = task_with_turns(home, ProviderKind::codex, protocol::CodexResumeCursor{"thread"}, 2);
  save({home}, {task});
  seed_turn_refs(tree.repo.root(), task.id, 2);
  tree.change();
  const auto refs_before = orvo_refs(tree.repo);

  EXPECT_EQ(error(rewind(task.id, 2)),
            "the provider rejected the rewind: no rollback today; the original worktree was restored");
  EXPECT_EQ(test_support::read_text(tree.repo.root() / "a.txt"), "later\n");
  // This file was never committed, so getting it back with its text shows that the safety snapshot
  // covers untracked files too.
  EXPECT_EQ(test_support::read_text(tree.repo.root() / "later.txt"), "new\n");
  EXPECT_EQ(orvo_refs(tree.repo), refs_before);
  EXPECT_EQ(hydrate(task.id), task);
}

TEST_F(TaskBranchEndToEnd, ACheckpointThatCannotBeRestoredKeepsTheNamedSnapshot) {
  GitRepo repo;
  // A required smudge filter that refuses everything: no checkout of a
  // filtered file can succeed, neither the checkpoint's nor the snapshot's.
  repo.write(".gitattributes", "*.dat filter=refuse\n");
  repo.write("a.dat", "data\n");
  repo.commit_all("filtered");
  // The filter is configured after the commit, so the commit itself is made without it. Clean
  // passes data through unchanged, which lets the snapshot be taken; smudge fails, and "required"
  // makes git treat that as an error instead of writing the file unfiltered.
  repo.git({"config", "filter.refuse.clean", "cat"});
  repo.git({"config", "filter.refuse.smudge", "false"});
  repo.git({"config", "filter.refuse.required", "true"});
  const Project home = project_at(repo.root());
  AgentSession task = task_with_turns(home, ProviderKind::codex, protocol::CodexResumeCursor{"thread"}, 2);
  save({home}, {task});
  seed_turn_refs(repo.root(), task.id, 2);
  // The file must differ from the checkpoint, or git would have no need to check it out and the
  // filter would not run.
  repo.write("a.dat", "changed\n");

  const std::string message = error(rewind(task.id, 2));
  EXPECT_TRUE(message.starts_with("could not restore the selected checkpoint: ")) << message;
  EXPECT_NE(message.find("; restoring the safety snapshot also failed: "), std::string::npos) << message;
  const std::string marker = "; snapshot: ";
  const auto at = message.rfind(marker);
  ASSERT_NE(at, std::string::npos) << message;
  // The snapshot's name is the tail of the message, so everything after the last marker is taken
  // as the ref.
  const std::string snapshot = message.substr(at + marker.size());
  EXPECT_TRUE(snapshot.starts_with("refs/orvo/revert-backup-" + task.id.to_string() + "-")) << snapshot;
  // With these options rev-parse prints nothing for a missing ref, so some output means that the
  // snapshot named to the user really exists.
  EXPECT_FALSE(test_support::trimmed(repo.git({"rev-parse", "--verify", "--quiet", snapshot})).empty());
  EXPECT_EQ(hydrate(task.id), task);
  EXPECT_TRUE(calls().empty());
}

TEST_F(TaskBranchEndToEnd, RewindingNativeConversationsByProvider) {
  RewindRepo tree;
  const Project home = project_at(tree.repo.root());
  AgentSession claude_first =
      task_with_turns(home, ProviderKind::claude, protocol::ClaudeResumeCursor{"c", "r2"}, 2);
  AgentSession claude_later =
      task_with_turns(home, ProviderKind::claude, protocol::ClaudeResumeCursor{"c", "r3"}, 3);
  // Turns the provider never started need no cursor and ask nobody.
  AgentSession unstarted = task_with_turns(home, ProviderKind::amp, std::nullopt, 2);
  unstarted.turns[1].provider_turn_started = false;
  AgentSession opencode = task_with_turns(home, ProviderKind::open_code, protocol::OpenCodeResumeCursor{"o"}, 2);
  save({home}, {claude_first, claude_later, unstarted, opencode});
  for (const auto* t : {&claude_first, &claude_later, &unstarted, &opencode}) seed_turn_refs(tree.repo.root(), t->id, 3);

  auto first = rewind(claude_first.id, 1);
  ASSERT_EQ(error(first), "") << first.text;
  const auto cleared = read_as<AgentSession>(payload(first).find("session"));
  // Rewinding to turn 1 keeps no turn, so there is no conversation to resume: the cursor is
  // cleared and no native copy is asked for.
  EXPECT_FALSE(cleared.provider_cursor);
  EXPECT_TRUE(cleared.turns.empty());

  auto later = rewind(claude_later.id, 3);
  ASSERT_EQ(error(later), "") << later.text;
  const auto branched = read_as<AgentSession>(payload(later).find("session"));
  // Rewinding 3 turns to turn 3 keeps two, so the copy is cut at turn 2's id, "r2", and the cursor
  // names that id as it is called in the copy.
  EXPECT_EQ(branched.provider_cursor, ProviderResumeCursor(protocol::ClaudeResumeCursor{"c-copy", "copy-r2"}));
  ASSERT_EQ(branched.turns.size(), 2u);
  EXPECT_EQ(branched.turns[0].provider_resume_at, "copy-r1");
  EXPECT_EQ(branched.turns[1].provider_resume_at, "copy-r2");

  auto quiet = rewind(unstarted.id, 2);
  ASSERT_EQ(error(quiet), "") << quiet.text;

  auto forked = rewind(opencode.id, 2);
  ASSERT_EQ(error(forked), "") << forked.text;
  EXPECT_EQ(read_as<AgentSession>(payload(forked).find("session")).provider_cursor,
            ProviderResumeCursor(protocol::OpenCodeResumeCursor{"o-copy"}));

  const auto requests = native_forks();
  // Four rewinds but two requests: the one that kept no turn and the one whose dropped turn had
  // not been started needed none. The list is in the order of the rewinds, Claude first and
  // OpenCode second.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::to_string(requests[0]),
            R"x({"provider":"claude","session_id":"c","resume_at":"r2","turn_count":2,"title":"Source (rewind)"})x");
  EXPECT_EQ(requests[1].find("provider")->as_string(), "openCode");
  EXPECT_EQ(requests[1].find("turn_count")->as_u64(), 1u);
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace orvo::e2e
