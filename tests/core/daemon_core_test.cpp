/*
 * Drives a daemon core with protocol commands written as JSON and checks its replies, the sessions
 * it keeps running and what it stores. A command goes from run() through handle() to a launcher or
 * a transport; both are fakes here, so no agent process is started. The fakes write to one shared
 * Journal behind a mutex, which lets a test count live drivers by comparing constructions with
 * destructions. SetUp() opens a core before each fixture test, while the OpenDaemonCore tests
 * prepare the database first and open the core themselves.
 */
#include "core/daemon_core.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "providers/common/command_env.hpp"
#include "workspace/projectless_root.hpp"
#include "store/task_save.hpp"
#include "json/json.hpp"
#include "protocol/command.hpp"
#include "tests/store/store_home.hpp"

namespace orvo::core {
namespace {

namespace fs = std::filesystem;
using protocol::ResponsePayload;
using test_support::Home;

// What the test sees of every transport the launchers opened: the calls it
// received, and whether and on which thread it was torn down.
struct Journal {
  // Taken around the fields below while a second thread may touch them; once that thread is
  // joined, a test may read them directly.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  // Counted up in the transport's constructor and not reduced at teardown, which has its own
  // counter: two starts with one driver replaced give open 2, torn_down 1 and live() 1.
  int open = 0;
  int torn_down = 0;
  std::thread::id teardown_thread;
  // Stays true once set, so a held prompt that arrives late passes without waiting.
  bool gate_open = false;

  // Notifies after the push, so a waiter that tests calls for emptiness wakes with the entry
  // already there. The mutex is not recursive: a caller must not hold it here.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Hands over the calls and leaves an empty list in one locked step, so the next check sees just
  // what was called since this one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Includes a driver the core has let go of while a running call still owns it.
  int live() {
    std::lock_guard lock(mutex);
    return open - torn_down;
  }
};

class FakeTransport final : public providers::ProviderTransport {
 public:
  // Counts itself at construction, so a launcher that fails before building a transport leaves
  // live() unchanged.
  FakeTransport(std::shared_ptr<Journal> journal, bool steers) : journal_(std::move(journal)), steers_(steers) {
    std::lock_guard lock(journal_->mutex);
    ++journal_->open;
  }
  // Runs on whichever thread drops the last shared reference, and that is the id recorded. The
  // lock ends with the body, before journal_ is released as a member, so the mutex still exists
  // when it is unlocked.
  ~FakeTransport() override {
    std::lock_guard lock(journal_->mutex);
    ++journal_->torn_down;
    journal_->teardown_thread = std::this_thread::get_id();
  }
  // "hold" waits for the journal's gate, so that a test can keep a call
  // running on this transport.
  void prompt(std::string text) override {
    journal_->record("prompt " + text);
    if (text == "hold") {
      // record() has released the mutex by now, so it can be taken again. wait() gives it up while
      // blocked, which lets other calls be recorded and the gate be set.
      std::unique_lock lock(journal_->mutex);
      journal_->changed.wait(lock, [&] { return journal_->gate_open; });
    }
  }
  bool supports_steer() override { return steers_; }
  void steer(std::string text) override { journal_->record("steer " + text); }
  void cancel() override { journal_->record("cancel"); }
  void stop_background_work(protocol::BackgroundWorkKey key, std::string control_id) override {
    journal_->record("stop " + std::string(key.kind == protocol::BackgroundWorkKind::monitor ? "monitor" : "other") +
                     " " + key.provider_id + " " + control_id);
  }
  void respond(std::string request_id, std::string option_id) override {
    journal_->record("respond " + request_id + " " + option_id);
  }
  bool apply_options(providers::SessionOptions options) override {
    // A model that is not set is written as "-": ask mode without a model reads "apply ask -".
    journal_->record("apply " + std::string(options.mode == protocol::RuntimeMode::ask ? "ask" : "other") + " " +
                     options.model.value_or("-"));
    return true;
  }
  // Succeeds without a cursor: the Result is ok and the optional inside it is empty, which reaches
  // the client as a CursorPayload holding nothing.
  Result<std::optional<protocol::ProviderResumeCursor>> rollback(std::uint64_t turns) override {
    journal_->record("rollback " + std::to_string(turns));
    return std::nullopt;
  }

 private:
  std::shared_ptr<Journal> journal_;
  bool steers_;
};

// Records the forwarding the core starts; fails it on request.
class FakeHub final : public RuntimeEventHub {
 public:
  Result<void> start_forwarding(protocol::RuntimeEventReceiver events, const Uuid& session_id,
                                const Uuid& runtime_id) override {
    std::lock_guard lock(mutex_);
    // Refuses before anything is stored, so forwarded lists accepted runtimes alone and the
    // receiver passed in is destroyed on return.
    if (refuse) return fail(Error("Resource temporarily unavailable (os error 11)"));
    forwarded.emplace_back(session_id, runtime_id);
    receivers_.push_back(std::move(events));
    return {};
  }
  bool refuse = false;
  std::vector<std::pair<Uuid, Uuid>> forwarded;

 private:
  std::mutex mutex_;
  // Keeps the receiving ends alive as long as the hub, so no channel closes merely because
  // start_forwarding() returned.
  std::vector<protocol::RuntimeEventReceiver> receivers_;
};

// A text that does not parse is reported as a failure and replaced by a default command, so the
// test goes on. Texts with a wrong enum value or background-work key must pass this step, since
// the cases expect the refusal to come from handle().
protocol::Command command(std::string_view text) {
  auto read = json::read<protocol::Command>(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().message());
  return read ? std::move(*read) : protocol::Command{};
}

// Splices its arguments into the text unescaped. extra lands inside the options object after the
// last entry, so it has to begin with a comma, as in ,"model":"refuse".
std::string start_json(std::string_view provider = "claude", std::string_view mode = "fullAccess",
                       std::string_view interaction = "build", std::string_view extra = "") {
  return std::string(R"({"type":"start","options":{"provider":")") + std::string(provider) +
         R"(","binary":"/bin/agent","cwd":"/tmp","mode":")" + std::string(mode) + R"(","interactionMode":")" +
         std::string(interaction) + R"(","computerUseEnabled":false)" + std::string(extra) + "}}";
}

// A success becomes "(ok)" whatever its payload; a failure gives its outermost message, so the
// causes beneath have to be read through chain().
std::string message(const Result<ResponsePayload>& result) { return result ? "(ok)" : result.error().message(); }

// Members are destroyed in reverse order, so the fixture lets go of core before the hub, the
// journal and the home directory that it works with.
class DaemonCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open_core(); }

  // A failed ASSERT leaves just this function; as SetUp() calls it, the framework then skips the
  // test body and nothing runs on a null core.
  void open_core(ProjectlessMigration migration = {}) {
    providers::ProviderLaunchers launchers;
    for (std::size_t i = 0; i < launchers.rows.size(); ++i) {
      // codex steers, the others do not: start and attach must ask.
      const bool steers = i == static_cast<std::size_t>(protocol::ProviderKind::codex);
      // The init-capture copies the shared pointer, so the launcher does not depend on the fixture
      // object. The event sender is unnamed and dropped on return, so these transports emit no
      // events.
      launchers.rows[i] = [journal = journal, steers](providers::DriverStartOptions options,
                                                      protocol::RuntimeEventSender) -> Result<std::shared_ptr<providers::ProviderTransport>> {
        // The model name is the switch for a launch failure. context() puts its text on the
        // outside, so message() shows "Claude Code failed to start" and the first text becomes the
        // cause.
        if (options.model == "refuse") return fail(Error("agent not found").context("Claude Code failed to start"));
        return std::make_shared<FakeTransport>(journal, steers);
      };
    }
    store::DaemonSettingsStore settings(home.config / "settings.json", {});
    auto opened = open_daemon_core(std::move(settings), home.store(), std::move(launchers), migration);
    ASSERT_TRUE(opened) << opened.error().message();
    core = *opened;
  }

  // The id parameters hide the fixture's members of the same name, so a test can speak as another
  // runtime. The same pair goes into the request and its context.
  Result<ResponsePayload> run(const Uuid& session, const Uuid& runtime, std::string_view text) {
    return core->handle(protocol::Request{Uuid::new_v4(), session, runtime, command(text)},
                        RequestContext{hub, session, runtime});
  }
  Result<ResponsePayload> start(const Uuid& session, const Uuid& runtime, const std::string& text = start_json()) {
    return run(session, runtime, text);
  }
  // Asks as a runtime that has not been used before, so the answer describes the session and
  // cannot depend on who is asking.
  protocol::SessionRuntimePayload attach(const Uuid& session) {
    auto reply = run(session, Uuid::new_v4(), R"({"type":"attachSession"})");
    EXPECT_TRUE(reply);
    return std::get<protocol::SessionRuntimePayload>(*reply);
  }

  Home home;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeHub> hub = std::make_shared<FakeHub>();
  std::shared_ptr<DaemonCore> core;
  Uuid session = Uuid::new_v4();
  Uuid runtime = Uuid::new_v4();
};

TEST_F(DaemonCoreTest, StartAttachAndCloseFollowTheOwningRuntime) {
  EXPECT_EQ(attach(session), (protocol::SessionRuntimePayload{std::nullopt, false}));

  // codex is the provider whose fake steers, so the true in this reply, and again from
  // attachSession, has to come from the transport.
  auto started = start(session, runtime, start_json("codex"));
  ASSERT_TRUE(started) << message(started);
  EXPECT_EQ(std::get<protocol::StartedPayload>(*started).supports_steer, true);
  ASSERT_EQ(hub->forwarded.size(), 1u);
  EXPECT_EQ(hub->forwarded[0], std::make_pair(session, runtime));
  // Any runtime learns which one runs the session.
  EXPECT_EQ(attach(session), (protocol::SessionRuntimePayload{runtime, true}));

  const Uuid other = Uuid::new_v4();
  // A close takes effect when session and runtime both match. The first has the right session with
  // a foreign runtime, the second the right runtime with a foreign session; both are accepted and
  // leave the driver alive.
  EXPECT_TRUE(run(session, other, R"({"type":"closeSession"})"));
  EXPECT_EQ(journal->live(), 1);
  EXPECT_TRUE(run(Uuid::new_v4(), runtime, R"({"type":"closeSession"})"));
  EXPECT_EQ(journal->live(), 1);
  EXPECT_TRUE(run(session, runtime, R"({"type":"closeSession"})"));
  EXPECT_EQ(journal->live(), 0);
  EXPECT_EQ(attach(session), (protocol::SessionRuntimePayload{std::nullopt, false}));
}

TEST_F(DaemonCoreTest, SessionCommandsNeedTheOwningRuntime) {
  const std::string id = session.to_string();
  // Before a start there is no owner to compare with, so the error is about the session; with a
  // runtime in place, the mismatch names both ids.
  EXPECT_EQ(message(run(session, runtime, R"({"type":"prompt","prompt":"hi"})")),
            "daemon session " + id + " is not running");
  ASSERT_TRUE(start(session, runtime));
  const Uuid outdated = Uuid::new_v4();
  EXPECT_EQ(message(run(session, outdated, R"({"type":"prompt","prompt":"hi"})")),
            "daemon session " + id + " belongs to runtime " + runtime.to_string() + ", not " + outdated.to_string());
  // The refusal has to come before dispatch: the transport saw nothing of the outdated runtime's
  // prompt.
  EXPECT_TRUE(journal->take_calls().empty());
  EXPECT_TRUE(run(session, runtime, R"({"type":"prompt","prompt":"hi"})"));
  EXPECT_EQ(journal->take_calls(), std::vector<std::string>{"prompt hi"});
}

TEST_F(DaemonCoreTest, RuntimeCommandsReachTheTransport) {
  ASSERT_TRUE(start(session, runtime));
  // The calls matter beside the reply: they tell an acknowledged command that reached the
  // transport from one that a default absorbed.
  struct Case {
    std::string command;
    std::string reply;  // the outermost error, or "(ok)"
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"type":"steer","prompt":"more"})", "(ok)", {"steer more"}},
      {R"({"type":"cancel"})", "(ok)", {"cancel"}},
      {R"({"type":"respond","requestId":"r1","optionId":"allow"})", "(ok)", {"respond r1 allow"}},
      // The defaults of a transport that does not provide them: ack, no call.
      {R"({"type":"cancelComputerUse"})", "(ok)", {}},
      {R"({"type":"refreshBackgroundWork"})", "(ok)", {}},
      {R"({"type":"goal","operation":{"kind":"clear"}})", "(ok)", {}},
      {R"({"type":"fork","turnsToRemove":1})", "conversation forking is not supported by this provider transport", {}},
      {R"({"type":"rollback","turns":2})", "(ok)", {"rollback 2"}},
      {R"({"type":"applyOptions","options":{"mode":"ask","interactionMode":"plan","model":"m1"}})",
       "(ok)",
       {"apply ask m1"}},
      {R"({"type":"applyOptions","options":{"mode":"fullaccess","interactionMode":"plan"}})",
       R"(invalid protocol enum value "fullaccess")",
       {}},
      {R"({"type":"applyOptions","options":{"mode":"ask","interactionMode":"ask"}})",
       R"(invalid protocol enum value "ask")",
       {}},
      // The key as an object (other entries ignored) or a pair.
      {R"({"type":"stopBackgroundWork","key":{"kind":"monitor","extra":1,"providerId":"p1"},"controlId":"c"})",
       "(ok)",
       {"stop monitor p1 c"}},
      {R"({"type":"stopBackgroundWork","key":["monitor","p1"],"controlId":"c"})", "(ok)", {"stop monitor p1 c"}},
      {R"({"type":"stopBackgroundWork","key":[{"monitor":null},"p1"],"controlId":"c"})",
       "(ok)",
       {"stop monitor p1 c"}},
      {R"({"type":"stopBackgroundWork","key":"monitor","controlId":"c"})", "invalid background-work key", {}},
      {R"({"type":"stopBackgroundWork","key":{"kind":"monitor"},"controlId":"c"})", "invalid background-work key", {}},
      {R"({"type":"stopBackgroundWork","key":["monitor","p1","x"],"controlId":"c"})", "invalid background-work key", {}},
      {R"({"type":"stopBackgroundWork","key":["monitor"],"controlId":"c"})", "invalid background-work key", {}},
      {R"({"type":"stopBackgroundWork","key":{"kind":"job","providerId":"p1"},"controlId":"c"})",
       "invalid background-work key",
       {}},
      {R"({"type":"stopBackgroundWork","key":{"kind":"monitor","providerId":7},"controlId":"c"})",
       "invalid background-work key",
       {}},
  };
  for (const auto& c : cases) {
    auto reply = run(session, runtime, c.command);
    EXPECT_EQ(message(reply), c.reply) << c.command;
    // Taking the calls empties the journal, so the next case starts from nothing although one
    // driver serves the whole table.
    EXPECT_EQ(journal->take_calls(), c.calls) << c.command;
  }
  // The table reduces a success to "(ok)", so two replies with content are opened here: the empty
  // cursor and the bool that the fake returns from apply_options().
  auto rolled = run(session, runtime, R"({"type":"rollback","turns":1})");
  ASSERT_TRUE(rolled);
  EXPECT_EQ(std::get<protocol::CursorPayload>(*rolled).cursor, std::nullopt);
  auto applied = run(session, runtime, R"({"type":"applyOptions","options":{"mode":"ask","interactionMode":"build"}})");
  ASSERT_TRUE(applied);
  EXPECT_TRUE(std::get<protocol::OptionsAppliedPayload>(*applied).applied);
}

TEST_F(DaemonCoreTest, OnlyTheSessionCommandsTakeTheRuntimePath) {
  // Calls the dispatcher directly, without the ownership check. start is refused here too: it
  // creates a runtime, while this path is handed a transport that already exists.
  auto transport = std::make_shared<FakeTransport>(journal, false);
  EXPECT_EQ(message(dispatch_runtime_command(transport, command(R"({"type":"getSettings"})"))),
            "daemon received a command in the wrong dispatch path");
  EXPECT_EQ(message(dispatch_runtime_command(transport, command(start_json()))),
            "daemon received a command in the wrong dispatch path");
}

// A start gives up the old driver whatever becomes of the new one, both for options that are
// refused and for a launcher that fails.
TEST_F(DaemonCoreTest, AFailedStartLeavesTheSessionWithoutARuntime) {
  struct Case {
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {start_json("deepseek"), R"(invalid protocol enum value "deepseek")"},
      {start_json("claude", "fullaccess"), R"(invalid protocol enum value "fullaccess")"},
      {start_json("claude", "ask", "ask"), R"(invalid protocol enum value "ask")"},
      {start_json("claude", "ask", "build", R"(,"providerCursor":{"provider":"nope","sessionId":"x"})"),
       "daemon received an invalid provider cursor"},
      {start_json("claude", "ask", "build", R"(,"model":"refuse")"), "Claude Code failed to start"},
  };
  for (const auto& c : cases) {
    // Each round needs a live driver to lose. live() goes from 1 to 0, so the old one ended and
    // none took its place; the new runtime id shows that a start need not come from the owner.
    ASSERT_TRUE(start(session, runtime));
    ASSERT_EQ(journal->live(), 1);
    EXPECT_EQ(message(start(session, Uuid::new_v4(), c.command)), c.error) << c.command;
    EXPECT_EQ(journal->live(), 0) << c.command;
    EXPECT_EQ(attach(session).runtime_id, std::nullopt) << c.command;
  }

  // Without its events thread the new driver is dropped again.
  hub->refuse = true;
  // The launcher succeeds here and the hub fails afterwards, so there is a new transport to drop:
  // live() is back at 0 only if the core releases it.
  auto refused = start(session, runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not start daemon event forwarding thread");
  // chain() runs from the outside in: the core's own context first, then the hub's error as its
  // cause.
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"could not start daemon event forwarding thread",
                                                                "Resource temporarily unavailable (os error 11)"}));
  EXPECT_EQ(journal->live(), 0);
  EXPECT_EQ(core->running_sessions(), 0u);
}

TEST_F(DaemonCoreTest, ASecondStartReplacesTheRunningDriver) {
  ASSERT_TRUE(start(session, runtime));
  const Uuid next = Uuid::new_v4();
  ASSERT_TRUE(start(session, next));
  // Two transports were opened and one was torn down, 2 - 1 = 1; a core that kept both would give
  // 2.
  EXPECT_EQ(journal->live(), 1);
  EXPECT_EQ(attach(session).runtime_id, next);
}

TEST_F(DaemonCoreTest, ACommandStillHoldingATransportTearsItDownWhenItReturns) {
  ASSERT_TRUE(start(session, runtime));
  std::thread::id prompt_thread;
  // run() blocks inside the fake's prompt, so it needs its own thread. The id is written before
  // the call and read after the join, which orders the two without a lock.
  std::thread prompting([&] {
    prompt_thread = std::this_thread::get_id();
    EXPECT_TRUE(run(session, runtime, R"({"type":"prompt","prompt":"hold"})"));
  });
  {
    std::unique_lock lock(journal->mutex);
    // The prompt is recorded just before it blocks on the gate, so a non-empty list means the
    // command already holds its transport. A close sent earlier could make the prompt fail as not
    // running.
    ASSERT_TRUE(journal->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !journal->calls.empty(); }));
  }
  // Closing does not wait for the running call, nor end the driver under it.
  EXPECT_TRUE(run(session, runtime, R"({"type":"closeSession"})"));
  EXPECT_EQ(attach(session).runtime_id, std::nullopt);
  // The session has no runtime any more, yet the driver lives: the running prompt has a shared
  // reference of its own.
  EXPECT_EQ(journal->live(), 1);
  {
    std::lock_guard lock(journal->mutex);
    // Set under the mutex, so the held prompt cannot see false and then miss the notification that
    // follows.
    journal->gate_open = true;
  }
  journal->changed.notify_all();
  // After the join the command has returned and dropped its reference, so the count below is
  // final.
  prompting.join();
  EXPECT_EQ(journal->live(), 0);
  EXPECT_EQ(journal->teardown_thread, prompt_thread);
}

TEST_F(DaemonCoreTest, ShutdownEndsEverySession) {
  // New ids make three independent sessions; reusing one would replace its driver and leave live()
  // at 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start(Uuid::new_v4(), Uuid::new_v4()));
  EXPECT_EQ(journal->live(), 3);
  core->shutdown();
  // Read with no wait: the transports have to be gone by the time shutdown() returns.
  EXPECT_EQ(journal->live(), 0);
  EXPECT_EQ(core->running_sessions(), 0u);
}

// Builds the smallest task the removal tests need. project_id ties it to a project, and those
// links decide whether a project is left without tasks.
protocol::AgentSession task(const Uuid& id, const Uuid& project_id) {
  protocol::AgentSession session;
  session.id = id;
  session.project_id = project_id;
  session.title = "task";
  return session;
}

TEST_F(DaemonCoreTest, RemovingTheLastTaskOfAProjectlessFolderRemovesTheProject) {
  auto root = workspace::projectless_root();
  ASSERT_TRUE(root);
  const Uuid projectless = Uuid::new_v4(), ordinary = Uuid::new_v4();
  const Uuid in_projectless = Uuid::new_v4(), in_ordinary = Uuid::new_v4(), sibling = Uuid::new_v4();
  core->with_task_state([&](store::TaskState& state) {
    // This project lies below the projectless root and gets one task; the next lies elsewhere and
    // gets two. Both end up without tasks, so being empty cannot by itself be what removes a
    // project.
    state.projects.push_back({projectless, "No project", *root / "task-folder", 1});
    state.projects.push_back({ordinary, "mine", home.dir.path() / "mine", 2});
    for (auto [id, project] : {std::pair{in_projectless, projectless}, {in_ordinary, ordinary}, {sibling, ordinary}}) {
      store::add_session_to_task_state(state, task(id, project));
    }
  });
  ASSERT_TRUE(start(in_ordinary, runtime));

  EXPECT_TRUE(run(in_projectless, Uuid::new_v4(), R"({"type":"removeSession"})"));
  // Unlike closeSession, removeSession works from a runtime that does not own the session: the
  // driver started above is gone further down although a new id sent this.
  EXPECT_TRUE(run(in_ordinary, Uuid::new_v4(), R"({"type":"removeSession"})"));
  EXPECT_TRUE(run(sibling, Uuid::new_v4(), R"({"type":"removeSession"})"));
  // Neither stored nor running: accepted all the same.
  const Uuid unknown = Uuid::new_v4();
  EXPECT_TRUE(run(unknown, Uuid::new_v4(), R"({"type":"removeSession"})"));

  EXPECT_EQ(journal->live(), 0);
  // The unknown id is remembered too, so the set records what was asked to be removed, not just
  // tasks that existed.
  for (const auto& id : {in_projectless, in_ordinary, sibling, unknown}) EXPECT_TRUE(core->removed_sessions().contains(id));
  core->with_task_state([&](store::TaskState& state) {
    EXPECT_TRUE(state.sessions.empty());
    ASSERT_EQ(state.projects.size(), 1u);
    EXPECT_EQ(state.projects[0].id, ordinary);
  });
  // What was saved is what a restart loads.
  store::TaskStore store = home.store();
  auto reloaded = store::load_task_state(store);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_TRUE(reloaded->sessions.empty());
  ASSERT_EQ(reloaded->projects.size(), 1u);
  EXPECT_EQ(reloaded->projects[0].id, ordinary);
}

TEST_F(DaemonCoreTest, ARemovalWhoseSaveFailsKeepsTheRuntime) {
  const Uuid project = Uuid::new_v4();
  core->with_task_state([&](store::TaskState& state) {
    // A path that is not UTF-8 cannot be written: every save fails.
    state.projects.push_back({project, "bad", fs::path("/tmp/\xff"), 1});
    store::add_session_to_task_state(state, task(session, project));
  });
  ASSERT_TRUE(start(session, runtime));
  // The task leaves the state in memory and its id enters the removed set even though the save
  // fails. The driver is different: it is kept, with its owner unchanged, when the reply is an
  // error.
  auto removed = run(session, runtime, R"({"type":"removeSession"})");
  EXPECT_FALSE(removed);
  EXPECT_EQ(journal->live(), 1);
  EXPECT_EQ(attach(session).runtime_id, runtime);
  EXPECT_TRUE(core->removed_sessions().contains(session));
  core->with_task_state([&](store::TaskState& state) { EXPECT_TRUE(state.sessions.empty()); });
}

TEST_F(DaemonCoreTest, SettingsAreReadAndReplaced) {
  auto got = run(session, runtime, R"({"type":"getSettings"})");
  ASSERT_TRUE(got);
  // Nothing has been stored yet, so the reply equals a default-built DaemonSettings. These
  // commands need no running session.
  EXPECT_EQ(std::get<protocol::SettingsPayload>(*got).settings, protocol::DaemonSettings{});

  // Keys inside settings use snake case, unlike the camel case of the commands' own keys.
  ASSERT_TRUE(run(session, runtime, R"({"type":"updateSettings","settings":{"disabled_providers":["codex"]}})"));
  got = run(session, runtime, R"({"type":"getSettings"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<protocol::SettingsPayload>(*got).settings.disabled_providers,
            std::vector{protocol::ProviderKind::codex});
  // Read straight after the replies, so the update has to be on disk by then; getSettings alone
  // would also pass with a copy kept in memory.
  std::ifstream file(home.config / "settings.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("codex"), std::string::npos) << text;
}

TEST_F(DaemonCoreTest, TerminalsAreRefusedOnThisPlatform) {
  // The capture's gate is passed with no shell to try: none runs here.
  providers::ensure_login_environment({}, providers::CaptureBudgets{}, platform::process_env());
  const std::string id = session.to_string();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"openTerminal","cwd":"/tmp","cols":80,"rows":24})",
       "daemon terminals are not supported on this platform"},
      {R"({"type":"writeTerminal","data":"aGk="})", "daemon terminal " + id + " is not running"},
      {R"({"type":"resizeTerminal","cols":80,"rows":24})", "daemon terminal " + id + " is not running"},
      // Nothing to close is nothing to refuse.
      {R"({"type":"closeTerminal"})", "ack"},
  };
  // message() gives "(ok)" for any success, but here an ack has to be told from another payload.
  auto answer = [](const Result<ResponsePayload>& result) {
    if (!result) return result.error().message();
    return std::holds_alternative<protocol::AckPayload>(*result) ? std::string("ack") : std::string("(other payload)");
  };
  // Each answer is the same the second time: none of them changes anything.
  for (int round = 0; round < 2; ++round)
    for (const auto& [text, expected] : cases) EXPECT_EQ(answer(run(session, runtime, text)), expected) << text;
  // The login environment is held outside the fixture, so it has to be reset by hand for tests
  // that run later in the same process.
  providers::reset_login_environment_for_testing();
}

TEST_F(DaemonCoreTest, ThePermissionProbeNeedsTheShippedHelper) {
  // The test binary's folders hold no helper bundle.
  EXPECT_EQ(message(run(session, runtime, R"({"type":"probeComputerPermissions","prompt":false})")),
            "Computer Use helper is missing from this Orvo build");
}

TEST(OpenDaemonCore, ATaskDatabaseThatCannotBeOpenedFailsTheStart) {
  Home home;
  // A directory in the place of the database file cannot be opened as a database, so the failure
  // does not depend on the user's permissions.
  fs::create_directories(home.database);
  store::DaemonSettingsStore settings(home.config / "settings.json", {});
  auto opened = open_daemon_core(std::move(settings), home.store(), {});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "could not load Orvo task database");
  // The outer message is compared in full, while the cause is just counted: two entries show that
  // it was kept.
  EXPECT_GE(opened.error().chain().size(), 2u);
}

TEST(OpenDaemonCore, LegacyProjectlessWorkspacesMoveOneByOne) {
  Home home;
  const Uuid first = Uuid::new_v4(), second = Uuid::new_v4(), mine = Uuid::new_v4();
  {
    // The inner scope ends this store's life before the core opens the same database.
    store::TaskStore store = home.store();
    auto state = store::load_task_state(store);
    ASSERT_TRUE(state) << state.error().message();
    state->projects = {{first, "old one", "/legacy/a", 1}, {mine, "mine", "/work/mine", 2}, {second, "old two", "/legacy/b", 3}};
    ASSERT_TRUE(store::save_task_state(store, *state));
  }
  std::vector<fs::path> tried;
  // The callbacks write to locals by reference, so those have to outlive the open calls. The path
  // test is a prefix: "/legacy/a" matches, "/work/mine" does not and is not passed to migrate.
  ProjectlessMigration migration{
      .is_legacy_workspace = [](const fs::path& path) { return path.string().starts_with("/legacy/"); },
      .migrate = [&](fs::path path) -> Result<fs::path> {
        tried.push_back(path);
        // The context becomes the outer text; the warning then prints the chain from outside to
        // inside, joined by ": ".
        if (path == "/legacy/b") return fail(Error("disk full").context("path is not a legacy projectless workspace"));
        return fs::path("/new") / path.filename();
      },
  };
  std::vector<std::string> warnings;
  migration.warn = [&](const std::string& text) { warnings.push_back(text); };
  // migration is captured by reference and passed anew at each call, so replacing migrate later
  // changes the next open. The launchers are empty because no session is started.
  auto open = [&] {
    return open_daemon_core(store::DaemonSettingsStore(home.config / "settings.json", {}), home.store(), {}, migration);
  };
  // A failed move is only a warning: the start goes on with that project
  // as stored.
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(tried, (std::vector<fs::path>{"/legacy/a", "/legacy/b"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"could not move projectless workspace /legacy/b under "
                                               "~/.tindlewharf/projects: path is not a legacy projectless "
                                               "workspace: disk full"});
  (*opened)->with_task_state([&](store::TaskState& state) {
    ASSERT_EQ(state.projects.size(), 3u);
    EXPECT_EQ(state.projects[0].path, "/new/a");
    EXPECT_EQ(state.projects[2].name, "old two");
    EXPECT_EQ(state.projects[2].path, "/legacy/b");
  });
  // Drops the first core, so the second start has to take its state from the database.
  opened->reset();

  // The first move was saved: the next start only tries the second again.
  tried.clear();
  warnings.clear();
  migration.migrate = [&](fs::path path) -> Result<fs::path> {
    tried.push_back(path);
    return fs::path("/new") / path.filename();
  };
  opened = open();
  ASSERT_TRUE(opened) << opened.error().message();
  // "/new/a" does not match the prefix, which is why the moved project is skipped; an unsaved move
  // would put "/legacy/a" in this list again.
  EXPECT_EQ(tried, std::vector<fs::path>{"/legacy/b"});
  (*opened)->with_task_state([&](store::TaskState& state) {
    ASSERT_EQ(state.projects.size(), 3u);
    // A moved project also gets the name "No project", while "mine" is left alone. "old two" kept
    // its name in the first round because its move failed.
    EXPECT_EQ(state.projects[0].name, "No project");
    EXPECT_EQ(state.projects[0].path, "/new/a");
    EXPECT_EQ(state.projects[1].name, "mine");
    EXPECT_EQ(state.projects[1].path, "/work/mine");
    EXPECT_EQ(state.projects[2].name, "No project");
    EXPECT_EQ(state.projects[2].path, "/new/b");
  });
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace orvo::core
