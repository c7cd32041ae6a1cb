/*
 * Starts the scripted agent as a child process, drives it through ScriptedTransport and checks the
 * events that come back and the log it leaves. Events travel through a channel whose receiver the
 * fixture keeps, while calls and the opening options are read from the log file. The log is
 * compared after transport.reset(), because teardown ends the process and with it the log.
 */
#include "tests/support/scripted_provider.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::RuntimeEvent;
namespace ev = protocol::runtime_event;

// Signal 0 delivers nothing and just checks the target. An error other than ESRCH, such as EPERM,
// still means that a process is there. A child that has ended but was not waited for counts as
// existing too, so false means it was also reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class ScriptedProvider : public ::testing::Test {
 protected:
  // Makes a new channel at each call, keeps the receiver and gives the sender to the transport. A
  // failed start is reported here and returned as null, so callers assert on the pointer before
  // using it.
  std::shared_ptr<ScriptedTransport> start(ScriptedAgentOptions agent = {}) {
    auto [sender, receiver] = channel<RuntimeEvent>();
    events_ = std::move(receiver);
    providers::DriverStartOptions options;
    // The program to run is passed separately, so this path just has to turn up in the log.
    options.binary = "/opt/agent/bin/claude";
    options.cwd = dir_.path();
    options.model = "model-a";
    auto transport = ScriptedTransport::start(scripted_agent_program(), log(), agent, std::move(options),
                                              std::move(sender));
    EXPECT_TRUE(transport) << transport.error().diagnostic();
    return transport ? *transport : nullptr;
  }
  RuntimeEvent next_event() {
    auto event = events_.recv_for(10s);
    EXPECT_TRUE(event) << "no event within the deadline";
    // Returned on a timeout, so that the caller's comparison fails instead of an empty optional
    // being read.
    return event ? *event : RuntimeEvent{ev::Error{"none"}};
  }
  fs::path log() const { return dir_.path() / "agent.log"; }
  std::vector<std::string> logged_calls() const {
    std::vector<std::string> out;
    // Calls are compared as JSON text, so the order of the keys counts as well as their values.
    for (const auto& call : scripted_calls(log())) out.push_back(json::to_string(call));
    return out;
  }

  TempDir dir_;
  // Comes from a throwaway channel, to give the member a value until start() replaces it.
  protocol::RuntimeEventReceiver events_ = channel<RuntimeEvent>().second;
};

TEST_F(ScriptedProvider, PromptAnswersWithTheScriptedEventsInOrderAndTeardownLeavesNoProcess) {
  auto transport = start();
  ASSERT_TRUE(transport);
  // Saved now, since the transport no longer exists when the check needs it.
  pid_t pid = transport->pid();
  transport->prompt("hello there");
  EXPECT_EQ(next_event(), RuntimeEvent(ev::TurnStarted{}));
  EXPECT_EQ(next_event(), RuntimeEvent(ev::TextDelta{"hello there"}));
  EXPECT_EQ(next_event(), RuntimeEvent(ev::TurnFinished{true, std::nullopt}));

  transport.reset();
  // Checked without waiting: reset() has to return after the process has ended and been collected.
  EXPECT_FALSE(process_exists(pid));
  // The fake left by itself on shutdown: nothing after it, and the expected
  // end of its output is not reported as a crash.
  EXPECT_EQ(logged_calls(), (std::vector<std::string>{R"({"call":"prompt","text":"hello there"})",
                                                      R"({"call":"shutdown"})"}));
  EXPECT_FALSE(events_.recv_for(200ms));

  auto opens = scripted_opens(log());
  ASSERT_EQ(opens.size(), 1u);
  // Options the fixture did not set appear with their defaults or as null; they are not left out.
  EXPECT_EQ(json::to_string(*opens[0].find("open")),
            R"({"cursor":null,"binary":"/opt/agent/bin/claude","cwd":")" + dir_.path().string() +
                R"(","mode":"fullAccess","interactionMode":"build","model":"model-a","reasoningEffort":null,)"
                R"("serviceTier":null,"contextWindow":null,"agentPreset":null,"computerUseEnabled":false})");
  EXPECT_EQ(opens[0].find("pid")->as_u64(), static_cast<std::uint64_t>(pid));
}

TEST_F(ScriptedProvider, LogsEveryOperationWithItsExactArguments) {
  struct Case {
    std::function<void(ScriptedTransport&)> call;
    std::string logged;
  };
  // Shared by the run and reject cases. Its null arguments have to be logged as null, not dropped.
  protocol::WireComputerToolRequest request{"call-1", "screenshot", json::Value(nullptr)};
  const std::vector<Case> cases = {
      {[](auto& t) { t.steer("go left"); }, R"({"call":"steer","text":"go left"})"},
      {[](auto& t) { t.cancel(); }, R"({"call":"cancel"})"},
      {[](auto& t) { t.cancel_computer_use(); }, R"({"call":"cancel_computer_use"})"},
      {[](auto& t) { t.refresh_background_work(); }, R"({"call":"refresh_background_work"})"},
      {[](auto& t) {
         t.stop_background_work({protocol::BackgroundWorkKind::subagent, "job-7"}, "ctl-1");
       },
       R"({"call":"stop_background_work","key":{"kind":"subagent","providerId":"job-7"},"controlId":"ctl-1"})"},
      {[](auto& t) { t.respond("req-1", "allow"); }, R"({"call":"respond","requestId":"req-1","optionId":"allow"})"},
      {[](auto& t) { t.respond_user_input("req-2", {{"q1", {"a", "b"}}}); },
       R"({"call":"respond_user_input","requestId":"req-2","answers":[{"questionId":"q1","answers":["a","b"]}]})"},
      {[](auto& t) { t.goal(protocol::SetGoal{"ship it", std::nullopt, true}); }, 
       R"({"call":"goal","operation":{"kind":"set","objective":"ship it","status":null,"replace":true}})"},
      {[&](auto& t) { t.run_computer_tool(request); },
       R"({"call":"run_computer_tool","request":{"callId":"call-1","tool":"screenshot","arguments":null}})"},
      {[&](auto& t) { t.reject_computer_tool(request, "not now"); },
       R"({"call":"reject_computer_tool","request":{"callId":"call-1","tool":"screenshot","arguments":null},)"
       R"("reason":"not now"})"},
      {[](auto& t) {
         // The log proves that the call arrived; its result is checked separately here.
         EXPECT_TRUE(t.apply_options({protocol::RuntimeMode::plan, protocol::InteractionMode::plan, "m", std::nullopt,
                                      "fast", std::nullopt}));
       },
       R"({"call":"apply_options","options":{"mode":"plan","interactionMode":"plan","model":"m",)"
       R"("reasoningEffort":null,"serviceTier":"fast","contextWindow":null}})"},
  };
  auto transport = start();
  ASSERT_TRUE(transport);
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    c.call(*transport);
    expected.push_back(c.logged);
  }
  // The steer's answer shows the fake has read the calls before it.
  EXPECT_EQ(next_event(), RuntimeEvent(ev::SteerAccepted{"go left"}));
  // The shutdown entry is written during teardown, so the log is read after reset() and the entry
  // is expected last.
  transport.reset();
  expected.push_back(R"({"call":"shutdown"})");
  EXPECT_EQ(logged_calls(), expected);
}

TEST_F(ScriptedProvider, KeepsTheInterfaceDefaultsForSteerSupportRollbackAndFork) {
  auto transport = start();
  ASSERT_TRUE(transport);
  EXPECT_TRUE(transport->supports_steer());
  EXPECT_EQ(transport->rollback(1).error().message(),
            "conversation rollback is not supported by this provider transport");
  EXPECT_EQ(transport->fork(1).error().message(), "conversation forking is not supported by this provider transport");
}

TEST_F(ScriptedProvider, AnAgentThatDiesIsReportedAndLaterCallsAreDropped) {
  auto transport = start();
  ASSERT_TRUE(transport);
  ASSERT_EQ(::kill(transport->pid(), SIGKILL), 0);
  // Receiving this event means the transport has noticed the end before prompt() is called.
  EXPECT_EQ(next_event(), RuntimeEvent(ev::ProcessExited{}));
  transport->prompt("into the void");  // must neither block nor raise SIGPIPE
  transport.reset();
  // SIGKILL cannot be caught and came before the first call, so not even a shutdown entry exists.
  EXPECT_TRUE(logged_calls().empty());
}

TEST_F(ScriptedProvider, OpenWaitsForTheScriptedDelay) {
  auto started = std::chrono::steady_clock::now();
  auto transport = start({.open_delay = 300ms});
  ASSERT_TRUE(transport);
  // Bounded from below only, since a loaded machine may take longer. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
}  // namespace orvo::test_support
