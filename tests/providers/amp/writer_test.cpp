// The Amp driver handle and writer thread over a pipe of our own.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "providers/amp/driver.hpp"
#include "providers/amp/envelope.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;

// No writer runs here: the test holds the receiver and reads the queued commands itself.
// Destroying the handle queues Shutdown behind the prompt and the steer, so a writer would still
// reach both before it stops.
TEST(AmpHandle, OperationsBecomeCommandsAndReleaseShutsDown) {
  auto [sender, receiver] = channel<AmpDriverCommand>();
  auto handle = std::make_unique<AmpDriverHandle>(sender);
  EXPECT_TRUE(handle->supports_steer());
  providers::SessionOptions same;
  // Even default options are refused, so a caller cannot count on changing a running session
  // through this handle.
  EXPECT_FALSE(handle->apply_options(same));
  EXPECT_EQ(handle->rollback(1).error().message(), "conversation rollback is not supported by this provider transport");
  EXPECT_EQ(handle->fork(1).error().message(), "conversation forking is not supported by this provider transport");
  handle->cancel();  // nothing to send
  handle->prompt("p");
  handle->steer("s");
  handle.reset();
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<amp_command::Prompt>(*first).text, "p");
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<amp_command::Steer>(*second).text, "s");
  auto third = receiver.try_recv();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<amp_command::Shutdown>(*third));
  // An empty queue here shows that the release sent a single Shutdown and that cancel, rollback
  // and fork left nothing behind.
  EXPECT_FALSE(receiver.try_recv());
}

// Moving the receiver into a local of an inner block destroys it there, so both sends meet a
// closed channel. The calls must simply return.
TEST(AmpHandle, OperationsAfterTheWriterEndedReportNothing) {
  auto [sender, receiver] = channel<AmpDriverCommand>();
  { auto gone = std::move(receiver); }
  AmpDriverHandle handle(sender);
  handle.prompt("p");
  handle.steer("s");
}

class AmpWriterTest : public test_support::AmpFixture {
 protected:
  // The thread is joinable, so each test has to join it before its Run is destroyed; otherwise the
  // thread's destructor terminates the process.
  struct Run {
    Sender<AmpDriverCommand> commands;
    std::shared_ptr<AmpShared> shared;
    std::thread thread;
  };

  // A writer over a pipe; the read end goes to `read_end`, or is closed at
  // once so that every write fails.
  Run start(std::optional<std::string> fork_context, platform::UniqueFd* read_end) {
    int fds[2];
    // Close-on-exec keeps a process started meanwhile from inheriting the write end, which would
    // hold the pipe open and leave drain waiting.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd reader(fds[0]);
    if (read_end) *read_end = std::move(reader);
    else reader.reset();
    auto events = new_events();
    auto [commands, command_receiver] = channel<AmpDriverCommand>();
    auto shared = std::make_shared<AmpShared>();
    // The descriptor is captured as a plain number and gets its owner inside the thread. The write
    // end therefore closes when the writer is done, which is the end of file that drain waits for.
    std::thread thread([events = std::move(events), receiver = std::move(command_receiver), shared, fd = fds[1],
                        context = std::move(fork_context)]() mutable {
      run_amp_driver(std::move(events), std::move(receiver), std::move(context), shared, platform::UniqueFd(fd),
                     nullptr, AmpTimings{});
    });
    return {std::move(commands), shared, std::move(thread)};
  }

  // Everything written until the writer closed the pipe.
  static std::string drain(platform::UniqueFd& fd) {
    std::string all;
    char buffer[4096];
    // End of file and a read error both stop the loop. Until then read blocks, so Shutdown has to
    // be sent before draining.
    for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) all.append(buffer, got);
    return all;
  }
};

// The expected lines come from the same builders the driver's header offers, so these tests check
// which messages are written and in what order, not their JSON form.
std::string prompt_line(std::string_view text) { return json::to_string(build_amp_user_message(text)) + "\n"; }
std::string steer_line(std::string_view text) { return json::to_string(build_amp_steer_message(text)) + "\n"; }

TEST_F(AmpWriterTest, CommandsGiveLinesAndEvents) {
  struct Step {
    AmpDriverCommand command;
    bool end_turn_first = false;  // the reader ends the turn before this step
  };
  struct Case {
    const char* name;
    std::optional<std::string> fork_context;
    std::vector<Step> steps;
    std::string written;
    std::vector<std::string> events;
  };
  // In the first case five steps give five events but three lines, as the two rejected steers
  // write nothing. Each Amp prompt reports turnStarted, even during a running turn. In the second
  // case the rejected steer does not use up the fork context. The third shows that an empty string
  // counts as a context, unlike nullopt.
  const std::vector<Case> cases = {
      {"steering needs a running turn; prompts never wait",
       std::nullopt,
       {{amp_command::Steer{"early"}},
        {amp_command::Prompt{"one"}},
        {amp_command::Prompt{"two"}},
        {amp_command::Steer{"more"}},
        {amp_command::Steer{"late"}, true}},
       prompt_line("one") + prompt_line("two") + steer_line("more"),
       {R"(steerRejected {"message":"early","reason":"Amp has no active turn to steer"})", "turnStarted",
        "turnStarted", R"(steerAccepted {"message":"more"})",
        R"(steerRejected {"message":"late","reason":"Amp has no active turn to steer"})"}},
      {"a fork context wraps the first prompt only",
       R"([{"role":"user"}])",
       {{amp_command::Steer{"s"}}, {amp_command::Prompt{"first"}}, {amp_command::Prompt{"second"}}},
       prompt_line(build_amp_branch_prompt(R"([{"role":"user"}])", "first")) + prompt_line("second"),
       {R"(steerRejected {"message":"s","reason":"Amp has no active turn to steer"})", "turnStarted", "turnStarted"}},
      {"an empty fork context still wraps",
       "",
       {{amp_command::Prompt{"first"}}},
       prompt_line(build_amp_branch_prompt("", "first")),
       {"turnStarted"}},
  };
  for (const auto& c : cases) {
    platform::UniqueFd read_end;
    auto run = start(c.fork_context, &read_end);
    // Each step gives one event.
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // With one event per step, events[i - 1] belongs to the step before, so the flag cannot be
      // set on the first step. For "late" at index 4 the wait is for the steerAccepted of "more";
      // without it the turn could end before "more" was handled.
      if (c.steps[i].end_turn_first) {
        // Once the writer has taken everything before, the reader ends the
        // turn.
        auto got = events_until(c.events[i - 1]);
        seen.insert(seen.end(), got.begin(), got.end());
        run.shared->take_turn();
      }
      (void)run.commands.send(c.steps[i].command);
    }
    (void)run.commands.send(amp_command::Shutdown{});
    // Draining comes before the join because it keeps the pipe from filling up while the writer
    // still has lines to write.
    EXPECT_EQ(drain(read_end), c.written) << c.name;
    run.thread.join();
    auto rest = events_to_end();
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

// The second send races with the writer's end, so its result is ignored: whether it was queued or
// refused, no event may come of it.
TEST_F(AmpWriterTest, AFailedPromptWriteEndsTheTurnAndTheWriter) {
  auto run = start(std::nullopt, nullptr);
  (void)run.commands.send(amp_command::Prompt{"lost"});
  (void)run.commands.send(amp_command::Prompt{"never taken"});
  run.thread.join();
  EXPECT_EQ(events_to_end(),
            (std::vector<std::string>{
                "turnStarted", R"x(error "Amp transport write failed: Broken pipe (os error 32)")x",
                R"(turnFinished {"success":false,"summary":"Amp could not receive the prompt"})"}));
  EXPECT_FALSE(run.shared->turn_running());
  // After the join the receiver is gone, so this send must fail, unlike the one that raced above.
  EXPECT_FALSE(run.commands.send(amp_command::Prompt{"after"}));
}

TEST_F(AmpWriterTest, AFailedSteerWriteRejectsReportsAndEndsTheTurn) {
  auto run = start(std::nullopt, nullptr);
  // The turn is marked as running by hand, without a prompt, so that the steer passes the turn
  // check and fails at the write instead.
  run.shared->start_turn();
  (void)run.commands.send(amp_command::Steer{"s"});
  (void)run.commands.send(amp_command::Steer{"never taken"});
  run.thread.join();
  // The system's error text travels with the rejection, while the error event that follows is
  // general. The turn is then closed as failed, and the second steer leaves no trace.
  EXPECT_EQ(events_to_end(),
            (std::vector<std::string>{
                R"x(steerRejected {"message":"s","reason":"Amp transport write failed: Broken pipe (os error 32)"})x",
                R"(error "Amp transport write failed")",
                R"(turnFinished {"success":false,"summary":"Amp stopped receiving messages"})"}));
}

}  // namespace
}  // namespace orvo
