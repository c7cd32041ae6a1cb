// The Claude Code driver end to end against the scripted fake_claude.

#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "providers/claude/driver.hpp"
#include "providers/launchers.hpp"
#include "platform/process_watch.hpp"
#include "tests/providers/claude/fixture.hpp"

namespace orvo::providers::claude {
namespace {

using test_support::ClaudeFixture;

class ClaudeDriverTest : public ClaudeFixture {};

// The session is started through the production launcher table, so a missing or wrong row for this
// provider fails here even when the driver itself works.
TEST_F(ClaudeDriverTest, ProductionTableRunsAPromptToAFinishedTurn) {
  auto launchers = providers::production_launchers();
  // Rows are indexed by the numeric value of the provider kind. An empty row cannot be called, so
  // it is checked first.
  auto& row = launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::claude)];
  ASSERT_TRUE(row);
  // The test makes the channel itself: the fixture reads the receiving end, and the launcher takes
  // over the sending end.
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  set_events(std::move(receiver));
  auto session = row(options(), std::move(sender));
  ASSERT_TRUE(session) << session.error().diagnostic();
  const auto connected = events_until("connected");
  ASSERT_EQ(connected.size(), 1u);
  (*session)->prompt("hello");
  const auto turn = events_until(R"(turnFinished {"success":true)");
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[0], "turnStarted");
  EXPECT_NE(std::find(turn.begin(), turn.end(), R"(textDelta "echo: hello")"), turn.end());
  // The reply streamed, so the final message's text is not shown again.
  EXPECT_EQ(std::count(turn.begin(), turn.end(), R"(textDelta "echo: hello")"), 1);
  // The arrow goes through the Result to the owning pointer inside it, so this releases the
  // session and not the Result.
  session->reset();
  // The title thread may outlive the child; the exit is still reported.
  const auto rest = events_until("processExited");
  EXPECT_EQ(rest.back(), "processExited");
}

}  // namespace
}  // namespace orvo::providers::claude

namespace orvo::providers::claude {
namespace {

using Ops = std::function<void(ClaudeDriverHandle&)>;

// Tests built on run rely on release leaving queued commands intact: what ops sent must still
// reach the child before its input ends.
class ClaudeCommandsTest : public test_support::ClaudeFixture {
 protected:
  // Runs `ops` on a fresh session, then releases it; the events after
  // `connected`, up to `processExited`.
  std::vector<std::string> run(const Ops& ops, providers::DriverStartOptions o) {
    auto handle = launch(std::move(o));
    // A fatal assertion cannot be used in a function that returns a value, so a failed launch is
    // recorded and the function leaves before dereferencing the handle.
    EXPECT_TRUE(handle) << handle.error().diagnostic();
    if (!handle) return {};
    auto first = events_until("connected");
    EXPECT_EQ(first.size(), 1u);
    // Released only once the fake runs, so that a slow start is not taken
    // for a child that ignores the end of its input.
    log_entries([](const auto& all) { return !all.empty(); });
    ops(**handle);
    handle->reset();
    auto events = events_until("processExited");
    return events;
  }
};

// The unsigned parameter matters: a signed byte above 7f would give a negative index. For '{',
// which is 7b, the high half gives '7' and the low half 11, which is 'b'.
std::string fmt_hex(unsigned char ch) {
  static constexpr char digits[] = "0123456789abcdef";
  return {digits[ch >> 4], digits[ch & 15]};
}

const std::string kUser = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"go"}]},"parent_tool_use_id":null})";
// The id "c1" is the one the peer chose for its request. Answers repeat it and take no number from
// the driver's own sequence.
const std::string kAllow =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow"}}})";
const std::string kDeny =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"deny","message":"The user denied this tool call."}}})";

providers::SessionOptions session_options(std::optional<std::string> model,
                                     std::optional<std::string> window = std::nullopt) {
  // The mode is fixed at ask, which the sessions under test accept. Any difference in
  // apply_options then comes from the model or from a field the test changes on purpose.
  providers::SessionOptions o;
  o.mode = protocol::RuntimeMode::ask;
  o.model = std::move(model);
  o.context_window = std::move(window);
  return o;
}

TEST_F(ClaudeCommandsTest, CommandsGiveStdinLinesAndEvents) {
  // The fake answers no user message, so a started turn stays open and the expected events are the
  // driver's own, up to the exit.
  script(R"({"user": {"*": []}})");
  struct Case {
    const char* name;
    std::optional<std::string> model;
    Ops ops;
    std::vector<std::string> lines;
    std::vector<std::string> events;  // processExited closes every list
  };
  // In the first case cancel takes orvo-1, the permission answer takes no number, the model change
  // takes orvo-2 and the stopped task orvo-3. The answer to a question that was never asked writes
  // nothing. Model "opus" with window "1m" is sent as "opus[1m]".
  const std::vector<Case> cases = {
      {"request ids count only our own requests",
       std::nullopt,
       [](ClaudeDriverHandle& h) {
         h.cancel();
         h.respond("c1", "allow");
         EXPECT_TRUE(h.apply_options(session_options("opus", "1m")));
         h.respond_user_input("never-asked", {{"q", {"a"}}});
         h.stop_background_work({protocol::BackgroundWorkKind::process, "p1"}, "task9");
       },
       {R"({"type":"control_request","request_id":"orvo-1","request":{"subtype":"interrupt"}})", kAllow,
        R"({"type":"control_request","request_id":"orvo-2","request":{"subtype":"set_model","model":"opus[1m]"}})",
        R"({"type":"control_request","request_id":"orvo-3","request":{"subtype":"stop_task","task_id":"task9"}})"},
       {"processExited"}},
      {"model changes: same, none, then the launch model again",
       "m",
       [](ClaudeDriverHandle& h) {
         // Of these three accepted calls only the last writes a line. The same model needs none,
         // and no model writes none but still replaces the remembered one, so returning to "m" has
         // to be sent.
         EXPECT_TRUE(h.apply_options(session_options("m")));
         EXPECT_TRUE(h.apply_options(session_options(std::nullopt)));
         EXPECT_TRUE(h.apply_options(session_options("m")));
         auto other_mode = session_options("x");
         other_mode.mode = protocol::RuntimeMode::full_access;
         // A different mode is refused as a whole: the new model "x" that comes with it must not
         // reach the child either. The same holds for a change to planning below.
         EXPECT_FALSE(h.apply_options(other_mode));
         auto planning = session_options("x");
         planning.interaction_mode = protocol::InteractionMode::plan;
         EXPECT_FALSE(h.apply_options(planning));
       },
       {R"({"type":"control_request","request_id":"orvo-1","request":{"subtype":"set_model","model":"m"}})"},
       {"processExited"}},
      {"answer ids: only allow allows",
       std::nullopt,
       [](ClaudeDriverHandle& h) {
         // "Deny" with a capital is no known option id and still comes out as a denial, so an
         // unexpected id cannot grant a permission.
         h.respond("c1", "Deny");
         h.respond("c1", "deny");
         h.respond("c1", "allow");
       },
       {kDeny, kDeny, kAllow},
       {"processExited"}},
      {"steering needs a running turn",
       std::nullopt,
       [](ClaudeDriverHandle& h) {
         // Two prompts give one turnStarted here, since the second joins the running turn. Prompts
         // and steers share one line format, so the three accepted messages look alike on stdin,
         // and the early steer is missing there.
         h.steer("early");
         h.prompt("go");
         h.prompt("go");
         h.steer("go");
       },
       {kUser, kUser, kUser},
       {R"(steerRejected {"message":"early","reason":"Claude has no active turn to steer"})", "turnStarted",
        R"(steerAccepted {"message":"go"})", "processExited"}},
  };
  for (const auto& c : cases) {
    ::unlink(log_path().c_str());
    // The log was just removed, so the stdin lines compared below belong to this case alone.
    auto o = options();
    o.model = c.model;
    const auto events = run(c.ops, o);
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(stdin_lines(c.lines.size()), c.lines) << c.name;
  }
}

TEST_F(ClaudeCommandsTest, PromptToAnExitedChild) {
  script(R"({"start": [{"exit": 0}]})");
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  // Waiting for the exit first makes sure that nobody reads the child's input any more, so the
  // prompt's write fails for certain.
  events_until("processExited");
  (*handle)->prompt("hello");
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{
                "turnStarted", R"x(error "Claude transport write failed: Broken pipe (os error 32)")x",
                R"(turnFinished {"success":false,"summary":"Claude could not receive the prompt"})"}));
  // The writer has ended: options can no longer be applied.
  for (int i = 0; i < 100 && (*handle)->apply_options(session_options(std::nullopt)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The end of the turn may be reported before the writer has closed its channel, so the loop
  // above grants up to a second, 100 tries of 10 ms, before this final check.
  EXPECT_FALSE((*handle)->apply_options(session_options(std::nullopt)));
}

TEST_F(ClaudeCommandsTest, ExitReports) {
  // A thousand init lines are followed at once by an exit. Each gives an event, even though the
  // command list repeats, so with processExited there must be 1001. Output still in the pipe when
  // the child ends has to be read before the exit is reported.
  std::string many = R"({"start": [)";
  for (int i = 0; i < 1000; ++i) many += R"({"out": "{\"type\":\"system\",\"subtype\":\"init\",\"slash_commands\":[\"c\"]}"},)";
  many += R"({"exit": 0}]})";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> events;
  };
  // A nonzero exit adds no second error when stderr has already explained it. A kill shows as 137,
  // which is 128 plus signal 9. Stderr lines are trimmed, blank ones dropped and the rest joined,
  // so "Warning: Error in config" and "  details  " become one message with a line break.
  const std::vector<Case> cases = {
      {"an explained failure is reported once", R"({"start": [{"err": "error: bad key"}, {"exit": 1}]})",
       {R"(error "Claude Code: error: bad key")", "processExited"}},
      {"a silent failure", R"({"start": [{"exit": 2}]})",
       {R"(error "Claude Code exited with exit code: 2")", "processExited"}},
      {"killed", R"({"start": [{"signal": "KILL"}]})",
       {R"(error "Claude Code exited with exit code: 137")", "processExited"}},
      {"stderr errors are reported on a clean exit too",
       R"({"start": [{"err": ""}, {"err": "Warning: Error in config"}, {"err": "  details  "}, {"exit": 0}]})",
       {"error \"Claude Code: Warning: Error in config\\ndetails\"", "processExited"}},
      {"blank stderr", R"({"start": [{"err": " "}, {"err": ""}, {"exit": 0}]})", {"processExited"}},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto handle = launch(options());  // held: a released child would be stopped
    ASSERT_TRUE(handle);
    events_until("connected");
    EXPECT_EQ(events_until("processExited"), c.events) << c.name;
  }
  script(many);
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  events_until("connected");
  const auto events = events_until("processExited");
  ASSERT_EQ(events.size(), 1001u);
  EXPECT_EQ(events.back(), "processExited");
}

TEST_F(ClaudeCommandsTest, OutputAfterInvalidUtf8IsDrainedNotUsed) {
  // CRLF lines count; after the bad line nothing is used, but the child
  // can still write far more than a pipe holds and exit.
  std::string big(200, 'x');
  // The script is JSON text and cannot carry invalid UTF-8 itself, so these lines are given as hex
  // for the fake to write as raw bytes.
  std::string s = R"({"start": [{"out_hex": ")";
  // The line end is an ordinary literal joined to the raw one; inside the raw literal, \r\n would
  // stay four visible characters.
  for (unsigned char ch : std::string(R"({"type":"system","subtype":"init","slash_commands":["a"]})" "\r\n"))
    s += fmt_hex(ch);
  s += R"("}, {"out_hex": "7b22ff7d0a"},)";
  // Two thousand lines of more than 200 bytes make over 400,000 bytes, well above the usual 64 KiB
  // pipe on Linux. If the driver stopped reading at the bad line, the child would block in a write
  // and never reach its exit.
  for (int i = 0; i < 2000; ++i) s += R"({"out": "{\"type\":\"system\",\"subtype\":\"init\",\"slash_commands\":[\")" + big + R"(\"]}"},)";
  s += R"({"exit": 0}]})";
  script(s);
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  events_until("connected");
  // The list with "a" proves that the CRLF line was used. A single event for any later line would
  // show that output was still being interpreted after the bad one.
  EXPECT_EQ(events_until("processExited"),
            (std::vector<std::string>{R"(availableCommands [{"name":"a"}])", "processExited"}));
}

TEST_F(ClaudeCommandsTest, TitleFoundAtTheSecondDelay) {
  const std::string id = "0a1b2c3d-0000-4000-8000-000000000001";
  auto shared = std::make_shared<ClaudeShared>();
  shared->title_state = 1;
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  set_events(std::move(receiver));
  // The transcript appears at about 150 ms, after the check at 50 ms and long before the one at
  // about 2050 ms. Only a reader that tries again can find the title.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::filesystem::create_directories(config_dir() / "projects" / "p");
    std::ofstream(config_dir() / "projects" / "p" / (id + ".jsonl")) << R"({"type":"ai-title","aiTitle":"  Named  "})"
                                                                      << "\n";
  });
  // The second delay leaves the writer, 100 ms after the first check, room
  // to run late on a loaded machine.
  read_claude_title(std::move(sender), {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)}, id, shared);
  // The lambda captures the test's locals by reference, so the thread has to end before they do.
  writer.join();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{R"(autoTitleUpdated "Named")"});
  EXPECT_EQ(shared->title_state.load(), 2);

  // The second round uses an id without a transcript. Once both delays have passed there is no
  // event, and the state falls from 1 to 0 instead of moving to 2. It needs a new channel because
  // the first was read to its end.
  auto [sender2, receiver2] = channel<protocol::RuntimeEvent>();
  set_events(std::move(receiver2));
  shared->title_state = 1;
  read_claude_title(std::move(sender2), {std::chrono::milliseconds(10), std::chrono::milliseconds(10)},
                    "0a1b2c3d-0000-4000-8000-000000000002", shared);
  EXPECT_TRUE(events_to_end().empty());
  EXPECT_EQ(shared->title_state.load(), 0);
}

bool pid_ended(const json::Value& pid) { return platform::process_has_ended(static_cast<std::uint32_t>(pid.as_u64())); }

TEST_F(ClaudeCommandsTest, ReleasedSessionLeavesNoProcess) {
  // The fake stays alive when its input ends, so release has to stop it by force. Its own child
  // sits in a separate session, where a signal to the fake's process group would not reach it.
  script(R"({"start": [{"setsid_child": true}], "eof": "ignore"})");
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  // Two entries are awaited because the fake's pid is read from the first and its child's pid from
  // the second; indexing earlier could run past the end.
  auto entries = log_entries([](const auto& all) { return all.size() >= 2; });
  const auto fake_pid = *entries[0].find("pid");
  const auto child_pid = *entries[1].find("child");
  handle->reset();
  events_until("processExited");
  EXPECT_TRUE(pid_ended(fake_pid));
  // The fake must be gone by the time of processExited, but its child's end is not tied to that
  // event, so it gets up to two seconds, 100 tries of 20 ms.
  for (int i = 0; i < 100 && !pid_ended(child_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pid_ended(child_pid));
  entries = log_entries();
  // A process cannot log SIGKILL, so an entry here means that release first sent a signal the fake
  // could still handle.
  EXPECT_NE(std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.find("signal"); }), entries.end());
}

TEST_F(ClaudeCommandsTest, ChildThatEndsAtEndOfInputGetsNoSignal) {
  script(R"({"start": []})");
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  // Released once the fake runs, so that a slow start is not taken for a
  // child that ignores the end of its input.
  log_entries([](const auto& all) { return !all.empty(); });
  handle->reset();
  events_until("processExited");
  const auto entries = log_entries();
  // The logged end of input shows that the fake saw its stdin close; together with the missing
  // signal entry it shows that closing the input was enough.
  EXPECT_NE(std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.find("eof"); }), entries.end());
  EXPECT_EQ(std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.find("signal"); }), entries.end());
}

TEST_F(ClaudeCommandsTest, LaunchErrors) {
  auto o = options();
  // The binary does not exist, so launch itself fails. The message names `claude` and not the path
  // that was tried.
  o.binary = home() / "missing-claude";
  auto missing = launch(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to start `claude` in streaming-input mode");
  o = options();
  // A cursor from another provider is refused before a session exists, with both providers named
  // in the message.
  o.provider_cursor = protocol::CodexResumeCursor{"t"};
  auto other = launch(o);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "cannot resume Claude Code from a Codex CLI cursor");
  // A failed launch is told through the returned error alone, so a caller that ignores the result
  // would learn nothing from the events.
  EXPECT_TRUE(events_to_end().empty());
}

TEST_F(ClaudeCommandsTest, ResumedLaunchPassesTheCursorOn) {
  auto o = options();
  // The first id is the session and the second the answer to resume at. Both return in the
  // connected event, but --resume is followed by the session id alone.
  o.provider_cursor = protocol::ClaudeResumeCursor{"0a1b2c3d-0000-4000-8000-000000000003", "0a1b2c3d-0000-4000-8000-0000000000f1"};
  o.mode = protocol::RuntimeMode::full_access;
  auto handle = launch(o);
  ASSERT_TRUE(handle);
  EXPECT_EQ(events_until("connected").back(),
            R"(connected {"provider":"claude","sessionId":"0a1b2c3d-0000-4000-8000-000000000003","resumeAt":"0a1b2c3d-0000-4000-8000-0000000000f1"})");
  const auto args = argv();
  // The next check steps back three arguments from the end, which needs at least three to exist.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--dangerously-skip-permissions", "--resume",
                                      "0a1b2c3d-0000-4000-8000-000000000003"}));
}

TEST_F(ClaudeCommandsTest, PermissionsAreAskedUnlessTheUserChoseToRunUnasked) {
  // Every user message makes the fake ask for permission to run a tool. The cases therefore differ
  // only in who answers: the user through an event, or the driver by itself.
  script(R"({"user": {"*": [{"out": "{\"type\":\"control_request\",\"request_id\":\"c1\",\"request\":{\"subtype\":\"can_use_tool\",\"tool_name\":\"Bash\",\"description\":\"Write a file\"}}"}]}})");
  using protocol::InteractionMode;
  using protocol::RuntimeMode;
  struct Case {
    RuntimeMode mode;
    InteractionMode interaction;
    bool asked;
  };
  // All five runtime modes are paired with both interaction modes. Planning asks whatever the
  // runtime mode is, so full_access with plan still asks. With build, only auto_ and full_access
  // go unasked.
  const std::vector<Case> cases = {
      {RuntimeMode::plan, InteractionMode::build, true},          {RuntimeMode::ask, InteractionMode::build, true},
      {RuntimeMode::auto_accept_edits, InteractionMode::build, true}, {RuntimeMode::auto_, InteractionMode::build, false},
      {RuntimeMode::full_access, InteractionMode::build, false},  {RuntimeMode::plan, InteractionMode::plan, true},
      {RuntimeMode::ask, InteractionMode::plan, true},            {RuntimeMode::auto_accept_edits, InteractionMode::plan, true},
      {RuntimeMode::auto_, InteractionMode::plan, true},          {RuntimeMode::full_access, InteractionMode::plan, true},
  };
  for (const auto& c : cases) {
    ::unlink(log_path().c_str());
    auto o = options();
    o.mode = c.mode;
    o.interaction_mode = c.interaction;
    const auto name = claude_permission_mode_text(c.mode, c.interaction);
    auto handle = launch(o);
    ASSERT_TRUE(handle);
    events_until("connected");
    (*handle)->prompt("go");
    if (c.asked) {
      EXPECT_EQ(events_until("permission").back(),
                R"(permission {"requestId":"c1","title":"Run Bash?","detail":"Write a file","options":[{"id":"allow","label":"Allow once","allow":true},{"id":"deny","label":"Deny","allow":false}]})")
          << name;
      // The single line is the prompt: while the user has not answered, nothing may be written on
      // their behalf.
      EXPECT_EQ(stdin_lines(1).size(), 1u) << name;
    } else {
      // Two lines are expected, the prompt and then the driver's own permission. Waiting for them
      // keeps the release below from cutting the exchange short.
      EXPECT_EQ(stdin_lines(2).back(), kAllow) << name;
      handle->reset();
      const auto events = events_until("processExited");
      // Counting up to processExited also catches a permission event that arrives after the driver
      // has already answered.
      EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("permission"); }), 0)
          << name;
    }
  }
}

// ------------------------------------------------ messages during a turn

// Lines in the shapes Claude Code writes them, for fake_claude to write.
json::Value out(std::string line) {
  json::Value action = json::Object{};
  action.insert("out", std::move(line));
  return action;
}
json::Value actions(std::initializer_list<json::Value> list) {
  json::Value array = json::Array{};
  for (const auto& action : list) array.push_back(action);
  return array;
}
// Its echo of messages it has taken up, one text block each.
json::Value echo(std::initializer_list<std::string> texts) {
  json::Value content = json::Array{};
  for (const auto& text : texts) {
    json::Value block = json::Object{};
    block.insert("type", "text");
    block.insert("text", text);
    content.push_back(std::move(block));
  }
  json::Value message = json::Object{};
  message.insert("role", "user");
  message.insert("content", std::move(content));
  json::Value line = json::Object{};
  line.insert("type", "user");
  line.insert("message", std::move(message));
  line.insert("parent_tool_use_id", nullptr);
  // This flag sets an echo apart from other lines of type "user", such as the tool result further
  // down, which must not count as a message taken up.
  line.insert("isReplay", true);
  return out(json::to_string(line));
}
// The script repeats this line at the start of each reply, and each one gives an availableCommands
// event. A second such event in an expected list therefore marks a separate reply.
const json::Value kInit = out(R"({"type":"system","subtype":"init","slash_commands":["compact"]})");
json::Value delta(const std::string& text) {
  // The text is pasted into the JSON without escaping, so it must not contain quotes, backslashes
  // or control characters.
  return out(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
             text + R"("}}})");
}
// The transcript entry of an answer; the latest one is the turn's cursor.
json::Value answer_entry(const std::string& uuid) {
  json::Value entry = json::Object{};
  entry.insert("type", "assistant");
  entry.insert("uuid", uuid);
  entry.insert("parentUuid", nullptr);
  json::Value action = json::Object{};
  action.insert("transcript", std::move(entry));
  return action;
}
const json::Value kDone = out(R"({"type":"result","subtype":"success","is_error":false})");
const json::Value kInterrupted =
    out(R"({"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming"})");

// The parameters follow what the fake receives: user messages are looked up by their text, while
// control requests and control responses each have one list of actions. Left out, those lists are
// empty and the fake stays silent.
std::string steer_script(json::Value user, json::Value control_request = json::Array{},
                         json::Value control_response = json::Array{}) {
  json::Value script = json::Object{};
  script.insert("user", std::move(user));
  script.insert("control_request", std::move(control_request));
  script.insert("control_response", std::move(control_response));
  return json::to_string(script);
}
json::Value replies(std::initializer_list<std::pair<std::string, json::Value>> list) {
  json::Value map = json::Object{};
  for (const auto& [text, reply] : list) map.insert(text, reply);
  return map;
}

json::Value exits(std::int64_t code) {
  json::Value action = json::Object{};
  action.insert("exit", code);
  return action;
}

// A steering text, a second prompt or a steer before a cancel: whether
// Claude Code joins the message into the running reply or answers it with a
// result of its own, the task sees one turn that ends after the last answer,
// with that answer's cursor.
TEST_F(ClaudeCommandsTest, MessagesWrittenDuringATurnEndItOnlyOnceAnswered) {
  // SESSION stands for an id known only after launch and is filled in before the comparison. The
  // cursor names answer-2, so a turn that ended with the first answer would not match.
  const std::string cursor = R"(connected {"provider":"claude","sessionId":"SESSION","resumeAt":"answer-2"})";
  const std::string done = R"(turnFinished {"success":true,"summary":null})";
  const std::string commands = R"(availableCommands [{"name":"compact"}])";
  const json::Value asked = out(
      R"({"type":"control_request","request_id":"c1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"true"},"description":"Run it"}})");
  const json::Value tool_call = out(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"true"}}]}})");
  const json::Value tool_result = out(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ran"}]},"parent_tool_use_id":null})");
  // The prompt's reply has begun.
  const json::Value begun = actions({kInit, echo({"go"}), delta("first"), answer_entry("answer-1")});
  // The reply ends with `first_end`; the waiting messages are then taken up
  // as a turn of their own.
  const auto own_turn = [&](std::initializer_list<std::string> taken, const json::Value& first_end) {
    return actions({first_end, kInit, echo(taken), delta("second"), answer_entry("answer-2"), kDone});
  };
  struct Step {
    std::string wait_for;  // an event to read up to first, or nothing
    std::function<void(ClaudeDriverHandle&)> act;
  };
  struct Case {
    const char* name;
    std::string script;
    std::vector<Step> steps;
    std::vector<std::string> events;  // steerAccepted left out: its place races the reader's
    std::size_t steers;
  };
  const auto steer = [](std::string text) { return [text](ClaudeDriverHandle& h) { h.steer(text); }; };
  const std::string first = R"(textDelta "first")";
  // The first result has no event of its own here, and answer-1 never appears as a cursor. The
  // cursor of the last answer comes before turnFinished.
  const std::vector<std::string> answered_apart = {
      "turnStarted", commands, first, commands, R"(textDelta "second")", cursor, done, "processExited"};
  // In the joint case one echo settles two steers, and its "one\n" must still match the "one" that
  // was sent. In the tool case the echo comes within the running reply, so a single result ends
  // the turn. After a cancel the last result is a success, yet the turn ends as failed because of
  // the interruption. When the peer dies, its result leaves the steer open, so only the exit is
  // reported.
  const std::vector<Case> cases = {
      {"a steer taken up after the reply is answered by a result of its own",
       steer_script(replies({{"go", begun}, {"more", own_turn({"more"}, kDone)}})),
       {{first, steer("more")}},
       answered_apart,
       1},
      {"a second prompt during a turn joins it",
       steer_script(replies({{"go", begun}, {"again", own_turn({"again"}, kDone)}})),
       {{first, [](ClaudeDriverHandle& h) { h.prompt("again"); }}},
       answered_apart,
       0},
      {"steers taken up together come back as one echo",
       steer_script(replies({{"go", begun}, {"one", actions({})}, {"two", own_turn({"one\n", "two"}, kDone)}})),
       {{first, steer("one")}, {"", steer("two")}},
       answered_apart,
       2},
      {"a steer while a tool call waits for its answer joins the running turn",
       steer_script(replies({{"go", actions({kInit, echo({"go"}), tool_call, asked})}, {"more", actions({})}}),
                    actions({}),
                    actions({tool_result, echo({"more"}), delta("second"), answer_entry("answer-2"), kDone})),
       {{"permission", steer("more")}, {"", [](ClaudeDriverHandle& h) { h.respond("c1", "allow"); }}},
       {"turnStarted", commands, "richActivity", "permission", "richActivity", R"(textDelta "second")", cursor, done,
        "processExited"},
       1},
      {"a steer and then cancel: the turn ends, failed, at the steer's answer",
       steer_script(replies({{"go", begun}, {"more", actions({})}}), own_turn({"more"}, kInterrupted)),
       {{first, steer("more")}, {"", [](ClaudeDriverHandle& h) { h.cancel(); }}},
       {"turnStarted", commands, first, commands, R"(textDelta "second")", cursor,
        R"(turnFinished {"success":false,"summary":null})", "processExited"},
       1},
      {"the peer dies with a steer unanswered: its exit is reported, no turn end",
       steer_script(replies({{"go", begun}, {"more", actions({kDone, exits(3)})}})),
       {{first, steer("more")}},
       {"turnStarted", commands, first, R"(error "Claude Code exited with exit code: 3")", "processExited"},
       1},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto handle = launch(options());
    ASSERT_TRUE(handle) << c.name;
    const auto connected = events_until("connected");
    // The match starts at the key: nine letters of sessionId and the three characters ":" with its
    // quotes make 12, so id_at is the first character of the id, which runs to the next quote.
    const auto id_at = connected.back().find("sessionId") + 12;
    const std::string session = connected.back().substr(id_at, connected.back().find('"', id_at) - id_at);
    (*handle)->prompt("go");
    std::vector<std::string> seen;
    for (const auto& step : c.steps) {
      // Events read while waiting are kept, so the list stays complete across steps. The wait also
      // makes sure the reply is under way before the step sends its message.
      if (!step.wait_for.empty()) std::ranges::copy(events_until(step.wait_for), std::back_inserter(seen));
      step.act(**handle);
    }
    // Released once the fake has read every command, so that a slow start
    // is not taken for a child that ignores the end of its input.
    stdin_lines(1 + c.steps.size());
    handle->reset();
    std::ranges::copy(events_until("processExited"), std::back_inserter(seen));
    // The driver thread reports a steer once its line is written, and may do
    // so after the process thread has reported the end of a peer that read
    // the line and exited at once.
    std::size_t accepted = std::ranges::count_if(
        events_to_end(), [](const std::string& e) { return e.starts_with("steerAccepted"); });

    std::vector<std::string> events;
    for (const auto& e : seen) {
      if (e.starts_with("usageUpdated")) continue;
      if (e.starts_with("steerAccepted")) {
        ++accepted;
        continue;
      }
      // Activity and prompts carry generated ids; their texts are tested elsewhere.
      if (e.starts_with("richActivity") || e.starts_with("permission")) events.push_back(e.substr(0, e.find(' ')));
      else events.push_back(e);
    }
    auto expected = c.events;
    // Only the cursor entry holds the placeholder; its 7 characters give way to this launch's id.
    for (auto& e : expected)
      if (auto at = e.find("SESSION"); at != std::string::npos) e.replace(at, 7, session);
    EXPECT_EQ(events, expected) << c.name;
    // The count covers steers reported before and after processExited. For the second prompt it
    // must be 0, since a prompt that joins a turn is not reported as a steer.
    EXPECT_EQ(accepted, c.steers) << c.name;
  }
}

}  // namespace
}  // namespace orvo::providers::claude
