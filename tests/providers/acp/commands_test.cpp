// The handle's commands against the scripted fake agent: what reaches the
// agent and which events come back.

#include <gtest/gtest.h>

#include <fstream>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;

// Drives a handle through its public calls while a scripted agent process plays the other side,
// and compares the event strings that come back and the JSON-RPC messages the agent received. A
// test that needs special agent behaviour calls script() before the launch, because the launch
// starts the agent. Events are read as a stream: events_until returns what came after the previous
// read, up to and including the named event, so an expected list also proves that nothing else
// came in between. Resetting the last handle ends the session, after which events_to_end drains
// the rest.
class AcpCommandsTest : public test_support::AcpFixture {
 protected:
  // Reports a failed launch and returns null, since a gtest ASSERT cannot be used in a function
  // that returns a value. Callers therefore have to ASSERT on the pointer before they use it.
  std::shared_ptr<AcpDriverHandle> connected(ProviderKind kind, DriverStartOptions o) {
    auto handle = launch(kind, std::move(o));
    EXPECT_TRUE(handle) << handle.error().diagnostic();
    if (!handle) return nullptr;
    EXPECT_EQ(events_until("connected").size(), 1u);
    return *handle;
  }
};

// A request from the agent to the client with id 0, so the answer has to carry id 0 as well.
const char* kPermissionRequest =
    R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"sessionId":"sess-new",)"
    R"("toolCall":{"toolCallId":"t1"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]}})";

TEST_F(AcpCommandsTest, SteerWithNothingInFlightIsRejectedAndSendsNothing) {
  auto handle = connected(ProviderKind::cursor, options());
  ASSERT_TRUE(handle);
  handle->steer("also this");
  // The rejection is an event that hands the message back, so the text of the steer is not lost to
  // the listener.
  EXPECT_EQ(events_until("steerRejected"),
            std::vector<std::string>{
                R"(steerRejected {"message":"also this","reason":"Cursor CLI has no active turn to steer."})"});
  handle.reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
  EXPECT_EQ(methods(received(2)), (std::vector<std::string>{"initialize", "session/new"}));
}

TEST_F(AcpCommandsTest, TwoSteersEndTheTurnOnceWithTheLastAnswer) {
  // Answers come back as steer 1, steer 2, then the first prompt: only the
  // last one, the first prompt's, may end the turn.
  script(R"({"prompts":[{"delay":1.0,"stop":"max_tokens"},{"delay":0.1,"stop":"end_turn"},
                        {"delay":0.4,"stop":"refusal"}]})");
  auto handle = connected(ProviderKind::kimi, options());
  ASSERT_TRUE(handle);
  handle->prompt("first");
  handle->steer("second");
  handle->steer("third");
  // Three prompts share one turnStarted and one turnFinished. The answers come at about 0.1 s
  // (end_turn), 0.4 s (refusal) and 1.0 s (max_tokens). The summary about the context belongs to
  // max_tokens, so it shows that the two earlier answers did not end the turn.
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{
                "turnStarted", R"(steerAccepted {"message":"second"})", R"(steerAccepted {"message":"third"})",
                R"(turnFinished {"success":false,"summary":"The agent ran out of context for this turn"})"}));
  handle.reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
  const auto sent = received(5);
  std::vector<std::string> texts;
  // Messages without params.prompt, such as the handshake, are skipped. A steer goes out as a
  // further prompt with the same text block as a normal one, so all three texts are found this
  // way.
  for (const auto& m : sent)
    if (const auto* prompt = m.find("params") ? m.find("params")->find("prompt") : nullptr)
      texts.push_back(json::to_string(*prompt));
  EXPECT_EQ(texts,
            (std::vector<std::string>{R"([{"type":"text","text":"first"}])", R"([{"type":"text","text":"second"}])",
                                      R"([{"type":"text","text":"third"}])"}));
}

TEST_F(AcpCommandsTest, PromptThatCannotBeAwaitedEndsItsTurnAtOnce) {
  // The agent stops reading its input but keeps running.
  script(R"({"after":{"session/new":[{"close_stdin":true}]},"ignore_eof":true})");
  auto handle = connected(ProviderKind::fx, options());
  ASSERT_TRUE(handle);
  // Waits until the agent has logged that its input is closed. Without this the prompt could still
  // fit into the open pipe, and the write would not fail.
  log_entries([](const auto& all) {
    for (const auto& e : all)
      if (e.find("closed_stdin")) return true;
    return false;
  });
  handle->prompt("lost");
  auto events = events_until("turnFinished");
  // The turn is announced before the failed write is reported, so a listener sees a complete turn:
  // start, error, finish.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "turnStarted");
  EXPECT_TRUE(events[1].starts_with("error ")) << events[1];
  EXPECT_NE(events[1].find("Broken pipe"), std::string::npos) << events[1];
  // The cause is in the error event, so the summary stays null.
  EXPECT_EQ(events[2], R"(turnFinished {"success":false,"summary":null})");
  // Nothing of that prompt is in flight.
  handle->steer("more");
  EXPECT_EQ(events_until("steerRejected"),
            std::vector<std::string>{R"(steerRejected {"message":"more","reason":"Fx has no active turn to steer."})"});
  // The script makes the agent ignore the end of its input, so it is the reset that has to bring
  // the process to its end.
  handle.reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
}

TEST_F(AcpCommandsTest, CancelSendsTheNoticeAndTheAgentEndsTheTurn) {
  // The request becomes the one element of the "send" array. The tail closes, in order, that
  // array, the prompt entry, the prompts array and the script. The leading std::string is needed
  // because two character pointers cannot be added.
  script(std::string(R"({"prompts":[{"wait_cancel":true,"send":[)") + kPermissionRequest + "]}]}");
  auto handle = connected(ProviderKind::cursor, options());
  ASSERT_TRUE(handle);
  handle->prompt("wait");
  auto shown = events_until("permission");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "turnStarted");
  handle->cancel();
  // A cancelled turn counts as a success without a summary, and it finishes only once the agent
  // has answered the prompt.
  EXPECT_EQ(events_until("turnFinished"), std::vector<std::string>{R"(turnFinished {"success":true,"summary":null})"});
  // The waiting permission request is answered after the notice.
  auto sent = received(5);
  // Entries 0 to 2 are initialize, session/new and session/prompt. The cancel has no id because it
  // is a notification, which gets no answer.
  EXPECT_EQ(json::to_string(sent[3]),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"sess-new"}})");
  // Cancelling settles the open permission request too. Its id 0 must be kept, not taken for a
  // missing id.
  EXPECT_EQ(json::to_string(sent[4]), R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"cancelled"}}})");
  handle.reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
}

TEST_F(AcpCommandsTest, CancelAndCloseAreServedWhileAReconfigurationWaits) {
  // The agent never answers the model change: a cancel must still reach
  // the running turn, and a prompt queued behind the change waits for it.
  script(R"({"silent":["session/set_model"],"prompts":[{"wait_cancel":true},{}]})");
  auto handle = connected(ProviderKind::kimi, options());
  ASSERT_TRUE(handle);
  handle->prompt("wait");
  EXPECT_EQ(events_until("turnStarted"), std::vector<std::string>{"turnStarted"});
  SessionOptions changed;
  changed.mode = protocol::RuntimeMode::ask;
  changed.model = "other";
  // True means the change was accepted, not that the agent has confirmed it: here no answer ever
  // comes. The mode has to equal the one the session started with, or the call would answer false.
  ASSERT_TRUE(handle->apply_options(changed));
  // The change must be under way before the next prompt is queued, otherwise the prompt would not
  // have to wait behind it.
  received_until("session/set_model");
  handle->prompt("queued");
  handle->cancel();
  // No second turnStarted appears: a prompt that still waits behind the change has not begun a
  // turn.
  EXPECT_EQ(events_until("turnFinished"), std::vector<std::string>{R"(turnFinished {"success":true,"summary":null})"});
  EXPECT_EQ(methods(received_until("session/cancel")),
            (std::vector<std::string>{"initialize", "session/new", "session/prompt", "session/set_model",
                                      "session/cancel"}));
  // The model change is still unanswered here, so the shutdown must not wait for it.
  handle.reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
  // The queued prompt was never sent.
  for (const auto& m : received(5)) EXPECT_EQ(json::to_string(m).find("queued"), std::string::npos);
}

TEST_F(AcpCommandsTest, ShutdownWithAPromptWaitingSendsNothingAndEndsQuietly) {
  script(R"({"prompts":[{"wait_cancel":true}]})");
  auto handle = connected(ProviderKind::grok, options());
  ASSERT_TRUE(handle);
  handle->prompt("wait");
  EXPECT_EQ(events_until("turnStarted"), std::vector<std::string>{"turnStarted"});
  // turnStarted can come before the prompt is written, so the test waits for the third message to
  // be sure that the agent holds the prompt when the handle goes.
  received(3);
  handle.reset();
  // The open turn gets neither a turnFinished nor an error when the handle itself is dropped.
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
  EXPECT_EQ(methods(received(3)), (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));
}

TEST_F(AcpCommandsTest, FirstPromptOfAForkedCursorTaskCarriesTheEnvelopeOnce) {
  // The 0.3 s delay keeps the first prompt in flight long enough for the steer to join its turn.
  script(R"({"prompts":[{"delay":0.3},{}]})");
  auto o = options();
  o.provider_cursor = protocol::CursorResumeCursor{"src", R"(["hi"])"};
  auto handle = connected(ProviderKind::cursor, std::move(o));
  ASSERT_TRUE(handle);
  handle->prompt("one");
  handle->steer("two");
  events_until("turnFinished");
  handle->prompt("three");
  events_until("turnFinished");
  std::vector<std::string> texts;
  for (const auto& m : received(5))
    if (const auto* text = m.find("params") ? m.find("params")->find("prompt") : nullptr)
      texts.push_back(text->as_array()[0].find("text")->as_string());
  ASSERT_EQ(texts.size(), 3u);
  // Only the very first message is wrapped. The steer in the same turn and the prompt of the next
  // turn go out as plain text.
  EXPECT_EQ(texts[0], cursor_branch_envelope(R"(["hi"])", "one"));
  EXPECT_EQ(texts[1], "two");
  EXPECT_EQ(texts[2], "three");
}

TEST_F(AcpCommandsTest, HandleAnswersAndDropsAfterTheConnectionEnded) {
  struct Case {
    ProviderKind kind;
    bool steers;
  };
  // Whether steering is supported depends on the agent kind: of these four only Fx answers false.
  for (const auto& c : {Case{ProviderKind::cursor, true}, Case{ProviderKind::fx, false}, Case{ProviderKind::grok, true},
                        Case{ProviderKind::kimi, true}}) {
    auto handle = launch(c.kind, options());
    ASSERT_TRUE(handle);
    EXPECT_EQ((*handle)->supports_steer(), c.steers);
    // The session's threads read the environment as they start the agent;
    // they end before script() below changes it.
    handle->reset();
    events_to_end();
  }

  // The agent leaves right after initialize, before a session is open. The launch still succeeds,
  // and the end shows up in the events.
  script(R"({"after":{"initialize":[{"exit":0}]}})");
  auto o = options();
  o.mode = protocol::RuntimeMode::auto_;
  auto handle = launch(ProviderKind::kimi, std::move(o));
  ASSERT_TRUE(handle);
  auto events = events_to_end();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "processExited");
  // Everything is dropped without an error; apply_options answers false.
  (*handle)->prompt("late");
  (*handle)->steer("late");
  (*handle)->cancel();
  (*handle)->respond("0", "allow");
  (*handle)->cancel_computer_use();
  SessionOptions same;
  // The same mode as at launch, so the false below comes from the ended connection and not from a
  // differing mode.
  same.mode = protocol::RuntimeMode::auto_;
  same.model = "m";
  EXPECT_FALSE((*handle)->apply_options(same));
  EXPECT_TRUE((*handle)->supports_steer());
}

TEST_F(AcpCommandsTest, ApplyOptionsAnswersFalseWhenAModeDiffers) {
  // These two modes are the reference: a running session takes a new model or effort but refuses a
  // change of either mode.
  auto o = options();
  o.mode = protocol::RuntimeMode::auto_;
  o.interaction_mode = protocol::InteractionMode::build;
  auto handle = connected(ProviderKind::grok, std::move(o));
  ASSERT_TRUE(handle);
  struct Case {
    protocol::RuntimeMode mode;
    protocol::InteractionMode interaction;
    bool applied;
  };
  for (const auto& c : {Case{protocol::RuntimeMode::auto_, protocol::InteractionMode::build, true},
                        Case{protocol::RuntimeMode::ask, protocol::InteractionMode::build, false},
                        Case{protocol::RuntimeMode::auto_, protocol::InteractionMode::plan, false}}) {
    SessionOptions options;
    options.mode = c.mode;
    options.interaction_mode = c.interaction;
    options.model = "new-model";
    options.reasoning_effort = "high";
    EXPECT_EQ(handle->apply_options(options), c.applied);
  }
  // The applied options reach the agent before the next prompt.
  handle->prompt("p");
  events_until("turnFinished");
  const auto sent = received(4);
  // Three calls lead to a single session/set_model, as the two refused ones send nothing to the
  // agent.
  EXPECT_EQ(methods(sent),
            (std::vector<std::string>{"initialize", "session/new", "session/set_model", "session/prompt"}));
  EXPECT_EQ(json::to_string(*first_with(sent, "session/set_model").find("params")),
            R"({"sessionId":"sess-new","modelId":"new-model","_meta":{"reasoningEffort":"high"}})");
}

TEST_F(AcpCommandsTest, ReleaseCleansComputerUseFilesThenReleasesTheRuntime) {
  const auto processes = home() / "processes";
  std::filesystem::create_directories(processes);
  auto released = std::make_shared<bool>(false);
  auto services = default_acp_services();
  // The hook captures the test's locals by reference, so the services must not be used after this
  // test returns.
  services.prepare_grok_computer_use = [&](protocol::RuntimeEventSender) -> Result<AcpComputerUse> {
    AcpComputerUse use;
    use.helper = home() / "helper";
    use.process_directory = processes;
    use.grok_home = home() / "grok-home";
    // A shared_ptr built from nullptr with a deleter still runs that deleter when its last owner
    // goes. The flag is held by value, so it stays valid for as long as the deleter does.
    use.runtime = std::shared_ptr<void>(nullptr, [released](void*) { *released = true; });
    return use;
  };
  const auto touch = [&](const char* name) { std::ofstream(processes / name) << "x"; };
  touch("2");
  touch("1");
  auto o = options();
  o.computer_use_enabled = true;
  auto handle = launch(ProviderKind::grok, std::move(o), services);
  ASSERT_TRUE(handle) << handle.error().diagnostic();
  (*handle)->cancel_computer_use();
  // Checked without any wait: the file is gone by the time the call returns.
  EXPECT_FALSE(std::filesystem::exists(processes / "2"));
  // A file that appears after the cancel has to be removed by the release, which therefore cleans
  // up a second time.
  touch("3");
  // The cancel removes files but keeps the runtime, which stays held until the handle is reset.
  EXPECT_FALSE(*released);
  handle->reset();
  EXPECT_TRUE(*released);
  EXPECT_FALSE(std::filesystem::exists(processes / "3"));
  // The entry named 1 survives both cleanups, while 2 and 3 are deleted.
  EXPECT_TRUE(std::filesystem::exists(processes / "1"));
  const auto start = start_entry();
  EXPECT_EQ(start.find("env")->find("GROK_HOME")->as_string(), (home() / "grok-home").string());
}

}  // namespace
}  // namespace orvo::providers::acp
