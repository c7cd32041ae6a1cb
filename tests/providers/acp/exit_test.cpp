// How the agent's end is reported, its standard-error tail, and that
// closing a task leaves no process behind.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "json/writer.hpp"
#include "platform/process_watch.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;

// Plays scripted endings through the fake agent and compares the driver's events and the fake's
// log with exact expectations. A test writes its script first, because the agent finds it through
// the environment it is started with, then launches and reads events up to a known point before it
// looks at the rest. Reading the events to their end also waits for the connection to finish, so
// checks on processes come after that. The tail test is the exception: it feeds the tail function
// directly and starts no agent.
class AcpExitTest : public test_support::AcpFixture {};

TEST_F(AcpExitTest, TheAgentsEndByHowItCame) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string script;
    bool prompt;
    std::vector<std::string> events;  // after `connected` (and turnStarted when prompted)
  };
  // An exit code alone gives the generic text, while a line on stderr that reads like an error
  // replaces it: "starting" is passed over and "error: bad key" is reported. Signal 9 shows up as
  // code 137, which is 128 + 9.
  const std::vector<Case> cases = {
      {"an exit nobody explained",
       ProviderKind::kimi,
       R"({"after":{"session/new":[{"exit":5}]}})",
       false,
       {R"(error "Kimi Code: the agent exited with exit code: 5")", "processExited"}},
      {"its own words on stderr",
       ProviderKind::cursor,
       R"({"after":{"session/new":[{"stderr":"starting"},{"stderr":"error: bad key"},{"exit":3}]}})",
       false,
       {R"(error "Cursor CLI: error: bad key")", "processExited"}},
      {"killed by a signal mid-turn: the turn ends failed before the exit",
       ProviderKind::grok,
       R"({"prompts":[{"delay":5}],"after":{"session/prompt":[{"sleep":0.2},{"signal":9}]}})",
       true,
       {R"(error "Grok Build: the agent exited with exit code: 137")", R"(turnFinished {"success":false,"summary":null})",
        "processExited"}},

      {"a clean exit at end of input is still an unexpected end",
       ProviderKind::fx,
       R"({"after":{"session/new":[{"exit":0}]}})",
       false,
       {R"(error "Fx: the agent exited with exit code: 0")", "processExited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto handle = launch(c.kind, options());
    ASSERT_TRUE(handle);
    // Takes the events up to and including `connected` off the queue, so the comparison below
    // starts with what the agent's end caused.
    events_until("connected");
    if (c.prompt) {
      (*handle)->prompt("go");
      events_until("turnStarted");
    }
    // The whole remaining list is compared, so a second error or an event after `processExited`
    // fails the case too.
    EXPECT_EQ(events_to_end(), c.events);
  }
}

// The launch itself succeeds and gives a handle. The failed start arrives later as an event, with
// no `connected` before it.
TEST_F(AcpExitTest, AMissingProgramIsReportedByTheConnection) {
  auto o = options();
  o.binary = home() / "no-such-agent";
  auto handle = launch(ProviderKind::cursor, std::move(o));
  ASSERT_TRUE(handle);
  auto events = events_to_end();
  ASSERT_EQ(events.size(), 2u);
  // The text after the colon is the reason for the failure and is not pinned here, so only the
  // beginning is compared.
  EXPECT_TRUE(events[0].starts_with(R"(error "Cursor CLI: failed to start the agent: )")) << events[0];
  EXPECT_EQ(events[1], "processExited");
}

TEST_F(AcpExitTest, UnknownRequestsAreDeclinedAndTheSessionGoesOn) {
  // Three messages carry an id, one of them null, and must be answered. The last has no id at all,
  // which makes it a notification in JSON-RPC, so no answer to it may appear.
  script(R"({"after":{"session/new":[
      {"send":{"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}}},
      {"send":{"jsonrpc":"2.0","id":"t-1","method":"terminal/create","params":{}}},
      {"send":{"jsonrpc":"2.0","id":null,"method":"_vendor/ask","params":{}}},
      {"send":{"jsonrpc":"2.0","method":"_vendor/notice","params":{}}}]}})");
  auto handle = launch(ProviderKind::cursor, options());
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("still here?");
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":null})"}));
  std::vector<std::string> answers;
  // Waits until the fake has read six messages. That count includes the session's own requests and
  // the prompt, which the `error` filter then drops.
  for (const auto& m : received(6))
    if (m.find("error")) answers.push_back(json::to_string(m));
  // -32601 is the JSON-RPC code for an unknown method.
  const std::string not_found = R"(,"error":{"code":-32601,"message":"Method not found"}})";
  // Comparing the text keeps the id's type visible: 5 without quotes, "t-1" with them, and null as
  // null.
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":5)" + not_found,
                                               R"({"jsonrpc":"2.0","id":"t-1")" + not_found,
                                               R"({"jsonrpc":"2.0","id":null)" + not_found}));
}

TEST_F(AcpExitTest, StderrTailKeepsTheLast128NonBlankLinesAsWritten) {
  AcpStderrTail tail;
  keep_acp_stderr_tail(tail, "error: the oldest");
  keep_acp_stderr_tail(tail, "   ");
  keep_acp_stderr_tail(tail, "");
  keep_acp_stderr_tail(tail, "  error: kept with its blanks  ");
  // 3 to 129 makes 127 lines. With the two `error:` lines above that is 129, one over the limit,
  // so the oldest falls out and the second becomes the front.
  for (int i = 3; i <= 129; ++i) keep_acp_stderr_tail(tail, "line " + std::to_string(i));
  ASSERT_EQ(tail.lines.size(), 128u);
  EXPECT_EQ(tail.lines.front(), "  error: kept with its blanks  ");
  EXPECT_EQ(tail.lines.back(), "line 129");
}

TEST_F(AcpExitTest, LongStderrLinesAreCutAndTheDiagnosisComesFromTheTail) {
  // Cut before its "error", the long line is no diagnosis.
  const std::string long_line(70000, 'x');
  // The word "error" stands behind 70000 other characters and is lost in the cut. The diagnosis
  // then starts at "Error in config:" and takes the following line with its outer blanks removed.
  script(R"({"after":{"session/new":[{"stderr":")" + long_line +
         R"( error"},{"stderr":"Error in config:"},)"
         R"({"stderr":"  key is missing  "},{"exit":1}]}})");
  auto handle = launch(ProviderKind::kimi, options());
  ASSERT_TRUE(handle);
  EXPECT_EQ(events_to_end(),
            (std::vector<std::string>{"connected {\"provider\":\"kimi\",\"sessionId\":\"sess-new\"}",
                                      R"(error "Kimi Code: Error in config:\nkey is missing")", "processExited"}));
}

// A zombie nobody reaps yet counts as gone.
bool process_alive(pid_t pid) { return !platform::process_has_ended(static_cast<std::uint32_t>(pid)); }

TEST_F(AcpExitTest, ClosingLeavesNoProcessBehind) {
  struct Case {
    const char* name;
    std::string script;
    bool signalled;
  };
  // A child that has called setsid is in a process group of its own, so a signal to the agent's
  // group alone would not reach it.
  const std::vector<Case> cases = {
      {"an agent that exits at end of input gets no signal", "{}", false},
      {"an agent that ignores end of input is stopped with its child",
       R"({"start":[{"setsid_child":true}],"ignore_eof":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pid is read from the first log entry, so a log left by the previous case would name a
    // process that ended long ago.
    std::filesystem::remove(log_path());
    script(c.script);
    // The daemon's own waits.
    auto handle = launch(ProviderKind::cursor, options(), default_acp_services(), AcpTimings{});
    ASSERT_TRUE(handle);
    events_until("connected");
    const auto agent = static_cast<pid_t>(start_entry().find("pid")->as_u64());
    pid_t child = 0;
    if (c.signalled) {
      // The child's pid has to be known before the handle is dropped, so this waits for the log
      // entry that holds it.
      for (const auto& e : log_entries([](const auto& all) {
             for (const auto& e : all)
               if (e.find("child")) return true;
             return false;
           }))
        if (const auto* pid = e.find("child")) child = static_cast<pid_t>(pid->as_u64());
      ASSERT_NE(child, 0);
    }
    const auto released = std::chrono::steady_clock::now();
    // This resets the shared pointer inside the result, not the result itself. Dropping the test's
    // reference is what closes the task.
    handle->reset();
    // An end the user asked for gives no error event, unlike the clean exit in the first test.
    EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(10));
    bool signalled = false;
    for (const auto& e : log_entries()) signalled |= e.find("signal") != nullptr;
    EXPECT_EQ(signalled, c.signalled);
    // There is no waiting here: once the events have ended, the processes must already be gone.
    EXPECT_FALSE(process_alive(agent));
    if (child != 0) {
      EXPECT_FALSE(process_alive(child));
    }
  }
}

}  // namespace
}  // namespace orvo::providers::acp
