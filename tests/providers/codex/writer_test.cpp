// The writer thread over a pipe of our own, and the handle over a channel
// the test reads.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "providers/codex/requests.hpp"
#include "tests/providers/codex/writer_harness.hpp"

namespace orvo::providers::codex {
namespace {

using namespace test_harness;

// The first two lines that StartUpMessages expects from a new writer. The request has id 0 and the
// notification after it has no id, so the thread request that follows gets id 1. Expected lines
// are compared as whole strings, so key order and spacing count as well as the values.
const std::string kInitialize =
    R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo","title":"Orvo","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})";
const std::string kInitialized = R"({"method":"initialized","params":{}})";

TEST(CodexWriter, StartUpMessages) {
  using protocol::InteractionMode;
  using protocol::RuntimeMode;
  // One row pairs session options with the exact thread request they must produce. An option left
  // empty drops its key from the request instead of sending null. A resume id switches the method
  // to thread/resume and puts threadId where a new task has serviceName.
  struct Case {
    const char* name;
    InteractionMode interaction;
    RuntimeMode mode;
    std::optional<std::string> resume, model, tier;
    std::string thread_request;
  };
  // The rows pin how a mode maps to policy and sandbox: full access gives never with
  // danger-full-access, plan gives never with read-only, ask gives untrusted with workspace-write,
  // and both auto modes give on-request with workspace-write. The last row shows the plan
  // interaction changing only the sandbox of full access, from danger-full-access to read-only.
  const std::vector<Case> cases = {
      {"new task, full access", InteractionMode::build, RuntimeMode::full_access, {}, {}, {},
       R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"never","sandbox":"danger-full-access","approvalsReviewer":"user","serviceName":"orvo"}})"},
      {"resumed, with model and tier", InteractionMode::build, RuntimeMode::plan, "th-9", "gpt-x", "fast",
       R"({"method":"thread/resume","id":1,"params":{"threadId":"th-9","cwd":"/work/dir","approvalPolicy":"never","sandbox":"read-only","approvalsReviewer":"user","model":"gpt-x","serviceTier":"fast"}})"},
      {"ask may write in the workspace", InteractionMode::build, RuntimeMode::ask, {}, {}, "flex",
       R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"untrusted","sandbox":"workspace-write","approvalsReviewer":"user","serviceName":"orvo","serviceTier":"flex"}})"},
      {"auto accept edits", InteractionMode::build, RuntimeMode::auto_accept_edits, {}, "m", {},
       R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"user","serviceName":"orvo","model":"m"}})"},
      {"auto has the reviewer", InteractionMode::build, RuntimeMode::auto_, {}, {}, {},
       R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"on-request","sandbox":"workspace-write","approvalsReviewer":"auto_review","serviceName":"orvo"}})"},
      {"plan interaction wins over full access", InteractionMode::plan, RuntimeMode::full_access, {}, {}, {},
       R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"never","sandbox":"read-only","approvalsReviewer":"user","serviceName":"orvo"}})"},
  };
  for (const auto& c : cases) {
    // The effort is never part of the thread request.
    Writer writer({.model = c.model, .reasoning_effort = "high", .service_tier = c.tier, .resume_thread_id = c.resume,
                   .interaction_mode = c.interaction, .mode = c.mode});
    EXPECT_EQ(writer.finish(), (Lines{kInitialize, kInitialized, c.thread_request})) << c.name;
    EXPECT_EQ(writer.events(), Lines{}) << c.name;
  }
}

TEST(CodexWriter, TurnRequestsCountFromElevenAndCarryTheCurrentOptions) {
  Writer writer({.model = "m1", .reasoning_effort = "low", .interaction_mode = protocol::InteractionMode::plan});
  // Gives the writer the thread id "th" that the requests below carry. Without it each prompt
  // would end in an error event instead of a turn/start line.
  writer.open_thread();
  writer.send(codex_command::Prompt{"one"});
  writer.send(codex_command::Respond{"5", "accept"});
  writer.send(codex_command::RespondUserInput{"6", {}});
  // Applied options replace the earlier set as a whole; they are not merged into it. This set
  // names only a service tier, so the second turn gains serviceTier and loses the model "m1" and
  // effort "low" that the first turn had.
  SessionOptions cleared;
  cleared.service_tier = "fast";
  writer.send(codex_command::ApplyOptions{cleared});
  writer.send(codex_command::Prompt{"two"});
  EXPECT_EQ(
      writer.finish_after_start(),
      (Lines{
          R"({"method":"turn/start","id":11,"params":{"threadId":"th","input":[{"type":"text","text":"one"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto","model":"m1","effort":"low"}})",
          // Answers take no request id of their own.
          R"({"id":5,"result":{"decision":"accept"}})", R"({"id":6,"result":{"answers":{}}})",
          R"({"method":"turn/start","id":12,"params":{"threadId":"th","input":[{"type":"text","text":"two"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"summary":"auto","serviceTier":"fast"}})"}));
}

TEST(CodexWriter, AnswersToServerRequests) {
  // No thread is opened here: answers and refusals carry only the server's request id and no
  // threadId, so they go out without one.
  Writer writer;
  // The id arrives as text and goes back as a number when it parses as an unsigned 64-bit integer,
  // so "7" and "+7" both become 7. A minus sign, empty text, trailing letters or a value past
  // 18446744073709551615 keeps it a string, as the twenty nines show.
  for (const char* id : {"0", "7", "req-7", "+7", "-7", "", "99999999999999999999", "007x"})
    writer.send(codex_command::Respond{id, "accept"});
  // The decision text is passed on as it stands; the writer does not check it against a list of
  // known decisions.
  writer.send(codex_command::Respond{"1", "whatever the user picked"});
  // The question "a" appears twice and the later entry replaces the earlier one, so the answer
  // holds ["y","z"] and no "x". A question with no answers is still sent, with an empty array.
  writer.send(codex_command::RespondUserInput{
      "4", {{"a", {"x"}}, {"b", {}}, {"a", {"y", "z"}}}});
  // A refusal returns the id with the JSON type it came in: number, string or null. The text rules
  // for ids in Respond do not apply here, because the command holds a JSON value already.
  writer.send(codex_command::RefuseServerRequest{json::Value(5)});
  writer.send(codex_command::RefuseServerRequest{json::Value("x")});
  writer.send(codex_command::RefuseServerRequest{json::Value(nullptr)});
  EXPECT_EQ(writer.finish_after_start(),
            (Lines{R"({"id":0,"result":{"decision":"accept"}})", R"({"id":7,"result":{"decision":"accept"}})",
                   R"({"id":"req-7","result":{"decision":"accept"}})", R"({"id":7,"result":{"decision":"accept"}})",
                   R"({"id":"-7","result":{"decision":"accept"}})", R"({"id":"","result":{"decision":"accept"}})",
                   R"({"id":"99999999999999999999","result":{"decision":"accept"}})",
                   R"({"id":"007x","result":{"decision":"accept"}})",
                   R"({"id":1,"result":{"decision":"whatever the user picked"}})",
                   R"({"id":4,"result":{"answers":{"a":{"answers":["y","z"]},"b":{"answers":[]}}}})",
                   R"({"id":5,"error":{"code":-32601,"message":"Method not found"}})",
                   R"({"id":"x","error":{"code":-32601,"message":"Method not found"}})",
                   R"({"id":null,"error":{"code":-32601,"message":"Method not found"}})"}));
  EXPECT_EQ(writer.events(), Lines{});
}

TEST(CodexWriter, GoalRequestsAreFiledBeforeTheyAreWritten) {
  using protocol::ThreadGoalStatus;
  Writer writer;
  writer.open_thread();
  // The second member is the quiet flag. It is not part of the written request and lives on only
  // in the Refresh entry filed under id 11.
  writer.send(codex_command::Goal{protocol::RefreshGoal{}, true});
  writer.send(codex_command::Goal{protocol::SetGoal{"Ship it", ThreadGoalStatus::active, false}});
  // A missing objective or status leaves its key out, so this request carries the thread id alone.
  writer.send(codex_command::Goal{protocol::SetGoal{std::nullopt, std::nullopt, false}});
  // The last member asks for a replacement. Only a clear is written now, under id 14, and the new
  // objective and status wait in the ClearBeforeSet entry until that clear is answered. The plain
  // clear after it writes the same method, so the entry type is what tells the two apart.
  writer.send(codex_command::Goal{protocol::SetGoal{"New", ThreadGoalStatus::paused, true}});
  writer.send(codex_command::Goal{protocol::ClearGoal{}});
  EXPECT_EQ(writer.finish_after_start(),
            (Lines{R"({"method":"thread/goal/get","id":11,"params":{"threadId":"th"}})",
                   R"({"method":"thread/goal/set","id":12,"params":{"threadId":"th","objective":"Ship it","status":"active"}})",
                   R"({"method":"thread/goal/set","id":13,"params":{"threadId":"th"}})",
                   // A replace clears first; the reader sends the set on.
                   R"({"method":"thread/goal/clear","id":14,"params":{"threadId":"th"}})",
                   R"({"method":"thread/goal/clear","id":15,"params":{"threadId":"th"}})"}));
  // Entries are keyed by request id, 11 to 15 in sending order, which is how a reply can be
  // matched with what was asked. An entry has to be there before its request goes out, since the
  // answer may come back at once.
  const auto& requests = writer.shared->goal_requests.requests;
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(std::get<pending_goal::Refresh>(requests.at(11)).quiet);
  EXPECT_TRUE(std::holds_alternative<pending_goal::Set>(requests.at(12)));
  const auto& replace = std::get<pending_goal::ClearBeforeSet>(requests.at(14));
  EXPECT_EQ(replace.objective, "New");
  EXPECT_EQ(replace.status, ThreadGoalStatus::paused);
  EXPECT_TRUE(std::holds_alternative<pending_goal::Clear>(requests.at(15)));
}

TEST(CodexWriter, GoalsWhenUnsupportedOrWithoutThread) {
  const std::string unsupported = R"(error "This Codex version does not support thread goals")";
  const std::string no_thread = R"(error "Codex did not finish opening its thread")";
  // The two rounds differ only in the reason for refusing: an open thread on a version without
  // goals, or no thread at all. Three commands give two errors in both rounds, so one of them ends
  // without an event. Nothing is written and nothing stays filed, so no entry waits for a reply
  // that cannot come.
  for (const bool has_thread : {true, false}) {
    Writer writer;
    if (has_thread) {
      writer.open_thread();
      writer.shared->goal_requests.unsupported = true;
    }
    writer.send(codex_command::Goal{protocol::RefreshGoal{}});
    writer.send(codex_command::Goal{protocol::SetGoal{"x", std::nullopt, true}});
    writer.send(codex_command::Goal{protocol::ClearGoal{}});
    EXPECT_EQ(writer.finish_after_start(), Lines{});
    const auto& error = has_thread ? unsupported : no_thread;
    EXPECT_EQ(writer.events(), (Lines{error, error}));
    EXPECT_TRUE(writer.shared->goal_requests.requests.empty());
  }
}

TEST(CodexWriter, BackgroundTerminalRequests) {
  // The key names the work in events and in the filed entries, while the separate process id,
  // "999" below, is what the terminate request sends. The two need not be alike.
  const protocol::BackgroundWorkKey key{protocol::BackgroundWorkKind::process, "call_1"};
  {
    Writer writer;
    writer.open_thread();
    writer.send(codex_command::RefreshBackgroundWork{});
    writer.send(codex_command::StopBackgroundWork{key, "999"});
    EXPECT_EQ(writer.finish_after_start(),
              (Lines{R"({"method":"thread/backgroundTerminals/list","id":11,"params":{"threadId":"th","cursor":null,"limit":100}})",
                     R"({"method":"thread/backgroundTerminals/terminate","id":12,"params":{"threadId":"th","processId":"999"}})"}));
    // List requests need only their id remembered, so a set is enough. Stop requests map the id to
    // the work key, because the reply has to be tied to the work item it was meant to end.
    EXPECT_EQ(writer.shared->background_requests.list_requests, std::set<std::uint64_t>{11});
    EXPECT_EQ(writer.shared->background_requests.stop_requests.at(12), key);
  }
  {
    // Once lists are known to be unsupported only stops are sent.
    Writer writer;
    writer.open_thread();
    writer.shared->background_requests.unsupported = true;
    writer.send(codex_command::RefreshBackgroundWork{});
    writer.send(codex_command::StopBackgroundWork{key, "1"});
    // Two commands give one line and no event: the refresh is dropped quietly, while the stop does
    // not depend on list support.
    EXPECT_EQ(writer.finish_after_start().size(), 1u);
    EXPECT_EQ(writer.events(), Lines{});
  }
  {
    // With no thread the refresh is dropped without a word, but the stop reports stopFailed with
    // its key, so whoever asked learns which item still runs.
    Writer writer;
    writer.send(codex_command::RefreshBackgroundWork{});
    writer.send(codex_command::StopBackgroundWork{key, "1"});
    EXPECT_EQ(writer.finish_after_start(), Lines{});
    EXPECT_EQ(writer.events(),
              Lines{R"(backgroundWork {"type":"stopFailed","key":{"kind":"process","providerId":"call_1"},"message":"Codex did not finish opening its thread"})"});
  }
}

TEST(CodexWriter, SteerAndCancelNeedARunningTurn) {
  Writer writer;
  writer.send(codex_command::Steer{"no thread"});
  // A cancel with no turn to interrupt is dropped with neither a request nor an event. A steer in
  // the same state is answered with steerRejected, which hands its text back so that it is not
  // lost.
  writer.send(codex_command::Cancel{});
  // The thread is open but no turn runs yet.
  writer.send(codex_command::Prompt{"go"});
  writer.open_thread();
  writer.send(codex_command::Steer{"no turn"});
  writer.send(codex_command::Cancel{});
  EXPECT_EQ(writer.finish_after_start().size(), 1u);
  EXPECT_EQ(writer.events(), (Lines{R"(steerRejected {"message":"no thread","reason":"Codex has no active turn to steer"})",
                                    R"(steerRejected {"message":"no turn","reason":"Codex has no active turn to steer"})"}));
}

TEST(CodexWriter, SteersAreFiledBeforeTheyAreWritten) {
  Writer writer;
  writer.open_thread();
  // The turn id comes from the shared state and goes into the requests as expectedTurnId for a
  // steer and turnId for an interrupt. With no id set, both commands take the path shown in
  // SteerAndCancelNeedARunningTurn.
  writer.shared->active_turn_id = "turn-1";
  writer.send(codex_command::Steer{"left"});
  writer.send(codex_command::Steer{"right"});
  writer.send(codex_command::Cancel{});
  EXPECT_EQ(writer.finish_after_start(),
            (Lines{R"({"method":"turn/steer","id":11,"params":{"threadId":"th","expectedTurnId":"turn-1","input":[{"type":"text","text":"left"}]}})",
                   R"({"method":"turn/steer","id":12,"params":{"threadId":"th","expectedTurnId":"turn-1","input":[{"type":"text","text":"right"}]}})",
                   R"({"method":"turn/interrupt","id":13,"params":{"threadId":"th","turnId":"turn-1"}})"}));
  // The text of each steer is kept under its request id, so a steer that fails can be handed back
  // with its words. The interrupt with id 13 leaves no entry.
  EXPECT_EQ(writer.shared->pending_steers, (std::map<std::uint64_t, std::string>{{11, "left"}, {12, "right"}}));
}

TEST(CodexWriter, APromptWithoutAThreadIsDroppedWithOneError) {
  Writer writer;
  // Prompts are not held back for a thread that may open later. Each one is dropped with its own
  // error, so two prompts give two identical events.
  writer.send(codex_command::Prompt{"early"});
  writer.send(codex_command::Prompt{"early too"});
  EXPECT_EQ(writer.finish_after_start(), Lines{});
  EXPECT_EQ(writer.events(), (Lines{R"(error "Codex did not finish opening its thread")",
                                    R"(error "Codex did not finish opening its thread")"}));
}

TEST(CodexWriter, AFirstPromptSeedsTheTitleOfANewTaskOnly) {
  // The first prompt fills the seed and the second must not replace it. When no title is wanted
  // the seed stays empty, however many prompts are sent. The written lines are of no interest
  // here, so the result of finish is ignored.
  for (const bool wanted : {true, false}) {
    Writer writer;
    writer.shared->title_request.wanted = wanted;
    writer.open_thread();
    writer.send(codex_command::Prompt{"first"});
    writer.send(codex_command::Prompt{"second"});
    writer.finish();
    EXPECT_EQ(writer.shared->title_request.seed, wanted ? std::optional<std::string>("first") : std::nullopt);
  }
}

// Writes after the start-up messages fail: the reading end is closed.
TEST(CodexWriter, FailedWrites) {
  // By default a write to a pipe without a reader raises SIGPIPE, which would end the whole test
  // program. With the signal ignored the write returns EPIPE, error 32 on Linux, and that is the
  // text the cases expect.
  platform::ignore_sigpipe();
  const std::string broken = "Codex transport write failed: Broken pipe (os error 32)";
  struct Case {
    const char* name;
    std::vector<CodexDriverCommand> commands;
    Lines events;
  };
  std::vector<Case> cases;
  // The steer fails first and gives steerRejected, yet the loop goes on to the next command. The
  // first prompt then fails with an error event and ends the thread. The second prompt leaves no
  // event at all, which shows that the thread had stopped serving.
  cases.push_back({"a failed steer is rejected and the thread serves the next command",
                   {codex_command::Steer{"s"}, codex_command::Prompt{"p"}, codex_command::Prompt{"never written"}},
                   {R"(steerRejected {"message":"s","reason":")" + broken + R"("})", "error \"" + broken + "\""}});
  // A failed interrupt ends the thread at once, so the steer queued after it gets no rejection and
  // the error is the only event.
  cases.push_back({"a failed interrupt ends the thread",
                   {codex_command::Cancel{}, codex_command::Steer{"after"}},
                   {"error \"" + broken + "\""}});
  for (auto& c : cases) {
    Writer writer;
    writer.open_thread();
    // An active turn is needed for the steer and the cancel to reach the write at all. Without one
    // they would be turned away earlier and the broken pipe would not be met.
    writer.shared->active_turn_id = "t";
    writer.break_after_start();
    for (auto& command : c.commands) writer.send(std::move(command));
    // The thread ends on its own: its channel disconnects.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The channel counts as connected while the writer thread holds its receiver. The ten second
    // deadline turns a thread that never ends into a failed check below instead of a hanging test.
    while (writer.commands->is_connected() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(writer.commands->is_connected()) << c.name;
    writer.finish();
    EXPECT_EQ(writer.events(), c.events) << c.name;
    // The failed steer was filed before its write, so its entry has to be taken out again when the
    // write fails.
    EXPECT_TRUE(writer.shared->pending_steers.empty()) << c.name;
  }
}

TEST(CodexWriter, AnInputThatCannotBeWrittenFailsTheStart) {
  // The reading end is closed before the driver starts, so the very first start-up message already
  // fails. The writing end is handed to a UniqueFd below, which owns it from then on, so the test
  // closes only the reading end itself.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  platform::ignore_sigpipe();
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
  CodexWriterInputs inputs{.events = std::move(event_sender),
                           .shared = std::make_shared<CodexShared>(),
                           .input = platform::UniqueFd(fds[1])};
  (void)command_sender.send(codex_command::Prompt{"never"});
  // This runs the driver on the test's own thread and relies on it returning once the start has
  // failed. The queued prompt gives no second error, and the receiver moved into the call is gone
  // afterwards, which disconnects the sender.
  run_codex_driver(std::move(inputs), std::move(command_receiver));
  EXPECT_EQ(test_support::drain_codex_events(event_receiver),
            Lines{R"(error "Failed to initialize Codex app-server")"});
  // The thread ended without serving its channel.
  EXPECT_FALSE(command_sender.is_connected());
}

// ------------------------------------------------------------------ handle

class CodexHandleTest : public ::testing::Test {
 protected:
  CodexHandleTest() { new_handle(kAnsweredWait); }

  // A reply that comes gets a wait no loaded machine runs out of; a case
  // that must sit the wait out takes a short one.
  static constexpr std::chrono::milliseconds kAnsweredWait{60000};
  // Each case using this really waits up to 300 ms, so it is kept short. It suits only cases where
  // no reply is expected, because a slow machine could miss a reply within it.
  static constexpr std::chrono::milliseconds kSatOutWait{300};

  // Builds a new channel and a handle in build interaction and ask mode. A test may call it again
  // midway to change the wait. Every call has its own channel, so nothing the old handle sent, its
  // Shutdown included, turns up in the new queue.
  void new_handle(std::chrono::milliseconds reply_wait) {
    auto [sender, receiver] = channel<CodexDriverCommand>();
    receiver_ = std::make_unique<Receiver<CodexDriverCommand>>(std::move(receiver));
    handle_ = std::make_unique<CodexDriverHandle>(std::move(sender), protocol::InteractionMode::build,
                                                  protocol::RuntimeMode::ask, reply_wait);
  }

  // Answers the next command on another thread with `answer`.
  std::thread answer_next(std::function<void(CodexDriverCommand&)> answer) {
    // Rollback and fork block their caller until a reply comes, so the answer has to come from a
    // second thread. The limited receive lets that thread finish, and join return, even if no
    // command arrives. Join it before replacing receiver_, which it uses through this.
    return std::thread([this, answer = std::move(answer)] {
      auto command = receiver_->recv_for(std::chrono::seconds(10));
      if (command) answer(*command);
    });
  }

  // Members are destroyed in reverse order, so the handle goes first and its Shutdown still finds
  // an open channel.
  std::unique_ptr<Receiver<CodexDriverCommand>> receiver_;
  std::unique_ptr<CodexDriverHandle> handle_;
};

TEST_F(CodexHandleTest, OperationsBecomeCommandsInOrder) {
  EXPECT_TRUE(handle_->supports_steer());
  handle_->prompt("p");
  handle_->steer("s");
  handle_->cancel();
  handle_->refresh_background_work();
  handle_->stop_background_work({protocol::BackgroundWorkKind::process, "b"}, "c");
  handle_->respond("r", "accept");
  handle_->respond_user_input("u", {});
  handle_->goal(protocol::RefreshGoal{});
  handle_->cancel_computer_use();
  SessionOptions same;
  // The mode equals the one the handle was built with, so only the model differs and the change
  // can be applied to the running driver. A different mode or interaction returns false and queues
  // nothing, which is why ApplyOptions appears once in the expected list.
  same.mode = protocol::RuntimeMode::ask;
  same.model = "other";
  EXPECT_TRUE(handle_->apply_options(same));
  auto changed_mode = same;
  changed_mode.mode = protocol::RuntimeMode::full_access;
  EXPECT_FALSE(handle_->apply_options(changed_mode));
  auto changed_interaction = same;
  changed_interaction.interaction_mode = protocol::InteractionMode::plan;
  EXPECT_FALSE(handle_->apply_options(changed_interaction));
  // Destroying the handle queues Shutdown behind everything sent before it, so the loop below
  // finds it last.
  handle_.reset();
  std::vector<std::size_t> kinds;
  while (auto command = receiver_->try_recv()) kinds.push_back(command->index());
  // Prompt, Steer, Cancel, RefreshBackgroundWork, StopBackgroundWork,
  // Respond, RespondUserInput, Goal, ApplyOptions, Shutdown.
  const auto shutdown = CodexDriverCommand(codex_command::Shutdown{}).index();
  // The numbers are positions of the alternatives in the command variant, so reordering its types
  // changes them. Nothing stands between 8 for Goal and 7 for ApplyOptions: cancel_computer_use
  // sends no command.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 9, 10, 3, 4, 8, 7, shutdown}));
}

TEST_F(CodexHandleTest, RollbackAndForkWaitForTheirReply) {
  // Rolling back zero turns succeeds at once without a command. Waiting for a reply here would
  // last a full minute, as nobody is answering.
  EXPECT_TRUE(handle_->rollback(0));
  EXPECT_EQ(receiver_->size(), 0u);

  struct Case {
    const char* name;
    std::function<void(CodexDriverCommand&)> answer;
    std::string rollback;  // "" for success
    bool sits_out = false;  // nothing ends the wait but its limit
  };
  const std::vector<Case> rollbacks = {
      {"success", [](auto& c) { (void)std::get<codex_command::Rollback>(c).reply.send(RollbackReply{}); }, ""},
      {"an error text",
       [](auto& c) { (void)std::get<codex_command::Rollback>(c).reply.send(std::unexpected(std::string("nope"))); },
       "nope"},
      {"a sender released unanswered", [](auto& c) { auto dropped = std::move(c); }, 
       "timed out waiting for Codex conversation rollback"},
      {"no reply", [](auto&) {}, "timed out waiting for Codex conversation rollback", true},
  };
  for (const auto& c : rollbacks) {
    new_handle(c.sits_out ? kSatOutWait : kAnsweredWait);
    // Declared outside the answering thread so that the command, and the reply sender in it,
    // outlives the rollback call. If it died with that thread, the case without a reply would end
    // early by release.
    std::optional<CodexDriverCommand> kept;
    auto answerer = answer_next([&](CodexDriverCommand& command) {
      EXPECT_EQ(std::get<codex_command::Rollback>(command).turns, 2u);
      c.answer(command);
      kept = std::move(command);  // a sender kept unanswered holds the wait
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = handle_->rollback(2);
    answerer.join();
    if (c.rollback.empty()) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, std::nullopt);
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.rollback) << c.name;
    }
    // A released sender and a wait that ran out give the same error text, so only the time tells
    // them apart: 30 seconds, half of the 60 second limit.
    if (std::string(c.name) == "a sender released unanswered") {
      // Ended by the release, not by the limit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, kAnsweredWait / 2);
    }
  }

  new_handle(kAnsweredWait);
  // Unlike a rollback, a fork of zero turns is a real request and reaches the driver. The id in
  // its reply becomes the resume cursor that the caller gets.
  auto answerer = answer_next([](CodexDriverCommand& c) {
    auto& fork = std::get<codex_command::Fork>(c);
    EXPECT_EQ(fork.turns, 0u);
    (void)fork.reply.send(ForkedThread{"th-new", true});
  });
  auto forked = handle_->fork(0);
  answerer.join();
  ASSERT_TRUE(forked);
  EXPECT_EQ(*forked, protocol::ProviderResumeCursor{protocol::CodexResumeCursor{"th-new"}});
  new_handle(kSatOutWait);
  // Assigning to a std::thread that is still joinable ends the program, so the join above must
  // come before this reuse.
  answerer = answer_next([](CodexDriverCommand&) {});
  EXPECT_EQ(handle_->fork(1).error().message(), "timed out waiting for Codex conversation fork");
  answerer.join();
}

TEST_F(CodexHandleTest, AfterTheDriverThreadEnded) {
  // Dropping the receiver stands in for a driver thread that has ended. Prompt and goal have no
  // result to report this with and must simply return, apply_options reports false even for a
  // matching mode, and rollback and fork fail at once with their own text instead of a timeout.
  // Zero turns still succeed, since no command is needed.
  receiver_.reset();
  handle_->prompt("p");
  handle_->goal(protocol::RefreshGoal{});
  SessionOptions same;
  same.mode = protocol::RuntimeMode::ask;
  EXPECT_FALSE(handle_->apply_options(same));
  EXPECT_TRUE(handle_->rollback(0));
  EXPECT_EQ(handle_->rollback(1).error().message(), "Codex driver stopped before rollback");
  EXPECT_EQ(handle_->fork(1).error().message(), "Codex driver stopped before forking");
}

}  // namespace
}  // namespace orvo::providers::codex
