// The Claude driver handle and writer thread over a pipe of our own.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "providers/claude/driver.hpp"
#include "tests/providers/claude/fixture.hpp"

namespace orvo::providers::claude {
namespace {

TEST(ClaudeHandle, OperationsBecomeCommands) {
  auto [sender, receiver] = channel<ClaudeDriverCommand>();
  auto shared = std::make_shared<ClaudeShared>();
  shared->pending_questions.emplace("q1", *json::parse(R"({"questions":[]})"));
  auto handle = std::make_unique<ClaudeDriverHandle>(sender, shared, protocol::InteractionMode::build,
                                                     protocol::RuntimeMode::ask);
  EXPECT_TRUE(handle->supports_steer());
  EXPECT_EQ(handle->rollback(1).error().message(), "conversation rollback is not supported by this provider transport");
  EXPECT_EQ(handle->fork(1).error().message(), "conversation forking is not supported by this provider transport");

  handle->respond_user_input("q1", {{"a", {"b"}}});
  handle->respond_user_input("q1", {{"a", {"b"}}});     // answered already
  handle->respond_user_input("never", {{"a", {"b"}}});  // never asked
  handle->prompt("p");
  handle.reset();

  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  const auto* answer = std::get_if<claude_command::RespondUserInput>(&*first);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->request_id, "q1");
  EXPECT_EQ(json::to_string(answer->tool_input), R"({"questions":[]})");
  EXPECT_TRUE(shared->pending_questions.empty());
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<claude_command::Prompt>(*second));
  // Released: Shutdown comes after everything sent before it.
  auto third = receiver.try_recv();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<claude_command::Shutdown>(*third));
}

TEST(ClaudeHandle, OperationsAfterTheWriterEndedReportNothing) {
  auto [sender, receiver] = channel<ClaudeDriverCommand>();
  ClaudeDriverHandle handle(sender, std::make_shared<ClaudeShared>(), protocol::InteractionMode::build,
                            protocol::RuntimeMode::ask);
  { auto gone = std::move(receiver); }
  handle.prompt("p");
  handle.cancel();
  providers::SessionOptions options;
  options.mode = protocol::RuntimeMode::ask;
  EXPECT_FALSE(handle.apply_options(options));
}

class ClaudeWriterTest : public test_support::ClaudeFixture {
 protected:
  struct Run {
    Sender<ClaudeDriverCommand> commands;
    std::shared_ptr<ClaudeShared> shared;
    std::thread thread;
  };

  // A writer over a pipe whose reading end is `read_end` (closed when
  // `closed`, so every write fails).
  Run start(bool closed, platform::UniqueFd* read_end, ClaudeTimings timings = quick_timings()) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd reader(fds[0]);
    if (closed) reader.reset();
    if (read_end) *read_end = std::move(reader);
    auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
    set_events(std::move(event_receiver));
    auto [commands, command_receiver] = channel<ClaudeDriverCommand>();
    auto shared = std::make_shared<ClaudeShared>();
    std::thread thread([events = std::move(events), receiver = std::move(command_receiver), shared,
                        fd = fds[1], timings]() mutable {
      run_claude_driver(std::move(events), std::move(receiver), "0a1b2c3d-0000-4000-8000-0000000000aa",
                        std::nullopt, shared, platform::UniqueFd(fd), nullptr, timings);
    });
    return {std::move(commands), shared, std::move(thread)};
  }
};

TEST_F(ClaudeWriterTest, FailedAnswerOutsideATurnReportsOnlyTheErrorAndEndsTheWriter) {
  auto run = start(true, nullptr);
  (void)run.commands.send(claude_command::Respond{"c1", "allow"});
  (void)run.commands.send(claude_command::Steer{"late"});
  run.thread.join();
  // No turn end, and the steering command after the failure was never taken.
  EXPECT_EQ(events_to_end(),
            std::vector<std::string>{R"x(error "Claude transport write failed: Broken pipe (os error 32)")x"});
  EXPECT_FALSE(run.commands.send(claude_command::Cancel{}));
}

TEST_F(ClaudeWriterTest, TitleThreadsStartOncePerSearch) {
  platform::UniqueFd read_end;
  auto timings = quick_timings();
  timings.title_delays = {std::chrono::milliseconds(200)};
  auto run = start(false, &read_end, timings);
  // Each prompt starts a turn of its own here: no reader ends them, and a
  // prompt during a turn joins it without a word.
  const auto prompt = [&](std::string text) {
    (void)run.commands.send(claude_command::Prompt{std::move(text)});
    events_until("turnStarted");
    (void)run.shared->take_turn();
  };
  prompt("one");
  EXPECT_EQ(run.shared->title_state.load(), 1);
  prompt("two");  // one runs: none started
  for (int i = 0; i < 200 && run.shared->title_state.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run.shared->title_state.load(), 0);  // gave up without a title
  prompt("three");
  EXPECT_EQ(run.shared->title_state.load(), 1);  // another search
  run.shared->title_state.store(2);
  prompt("four");
  EXPECT_EQ(run.shared->title_state.load(), 2);  // found: never again
  (void)run.commands.send(claude_command::Shutdown{});
  run.thread.join();
}

}  // namespace
}  // namespace orvo::providers::claude
