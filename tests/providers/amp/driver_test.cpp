// The Amp driver end to end against the scripted fake_amp.

#include <signal.h>

#include "platform/process_watch.hpp"
#include "providers/amp/envelope.hpp"
#include "providers/launchers.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;
using namespace std::chrono_literals;

// Runs whole sessions against a scripted child process and compares the events they emit, as text
// and in order. A test writes the child's script first, because the child finds it through the
// environment it starts with, then launches, prompts and reads events up to a named one. What the
// child saw, such as its arguments, stdin lines and signals, comes back through its log. Resetting
// the handle ends the session, and the remaining events are read after that.
class AmpDriverTest : public test_support::AmpFixture {};

std::string line_text(const std::string& stdin_line) {
  auto value = json::parse(stdin_line);
  return value->find("message")->find("content")->as_array()[0].find("text")->as_string();
}

TEST_F(AmpDriverTest, ProductionTableRunsANewThreadToATitledTurn) {
  script(R"({"thread":"T-new-1","title":" Fake title "})");
  auto launchers = providers::production_launchers();
  auto& row = launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::amp)];
  ASSERT_TRUE(row);
  auto session = row(options(), new_events());
  ASSERT_TRUE(session) << session.error().diagnostic();
  (*session)->prompt("hello");
  // The title comes after turnFinished because the end of the turn starts its lookup, and the
  // script's blanks around it are gone.
  EXPECT_EQ(events_until("autoTitleUpdated"),
            (std::vector<std::string>{"turnStarted", R"(connected {"provider":"amp","threadId":"T-new-1"})",
                                      R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                                      R"(textDelta "echo: hello")", R"(turnFinished {"success":true,"summary":null})",
                                      R"(autoTitleUpdated "Fake title")"}));
  EXPECT_EQ(runs().front(), (std::vector<std::string>{"--execute", "--stream-json-thinking", "--stream-json-input",
                                                      "--dangerously-allow-all"}));
  session->reset();
  // Reading to the end, not just to the exit, shows that closing on purpose adds no error and
  // nothing after processExited.
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
}

TEST_F(AmpDriverTest, AContinuedThreadIsAnnouncedFirstAndAForkContextWrapsTheFirstPrompt) {
  auto o = options();
  o.provider_cursor = protocol::AmpResumeCursor{"T-abc", R"([{"role":"user"}])"};
  auto handle = launch(o);
  ASSERT_TRUE(handle) << handle.error().diagnostic();
  (*handle)->prompt("first");
  (*handle)->prompt("second");
  const auto events = events_until(R"(turnFinished)");
  ASSERT_FALSE(events.empty());
  // The resumed id is known before the child prints anything, so connected precedes turnStarted;
  // the context travels as a string, hence the escaped quotes.
  EXPECT_EQ(events.front(), R"(connected {"provider":"amp","threadId":"T-abc","forkContext":"[{\"role\":\"user\"}]"})");
  const auto lines = stdin_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(line_text(lines[0]), build_amp_branch_prompt(R"([{"role":"user"}])", "first"));
  EXPECT_EQ(line_text(lines[1]), "second");
  EXPECT_EQ(runs().front()[0], "threads");
  EXPECT_EQ(runs().front()[2], "T-abc");
  handle->reset();
  events_until("processExited");
}

TEST_F(AmpDriverTest, ExitReports) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> events;
  };
  // A stderr line that speaks of an error replaces the exit-code message; the line after it is
  // trimmed and joined with a newline. Without one, a nonzero code is reported as a number, and a
  // kill counts as 128 + 9 = 137. In the last case ff0a is a line that is not UTF-8, which stops
  // the reader: late is reported, the result after it is not, but the exit code still is.
  const std::vector<Case> cases = {
      {"a clean exit", R"({"start":[{"exit":0}]})", {"processExited"}},
      {"an explained failure is reported once", R"({"start":[{"err":"Error: not logged in"},{"exit":1}]})",
       {R"(error "Amp: Error: not logged in")", "processExited"}},
      {"a silent failure", R"({"start":[{"err":"warming up"},{"err":"bye"},{"exit":3}]})",
       {R"(error "Amp exited with exit code: 3")", "processExited"}},
      {"stderr errors count on a clean exit too",
       R"({"start":[{"err":"a network error happened"},{"err":"  retry later "},{"exit":0}]})",
       {"error \"Amp: a network error happened\\nretry later\"", "processExited"}},
      {"killed", R"({"start":[{"signal":"KILL"}]})", {R"(error "Amp exited with exit code: 137")", "processExited"}},
      {"output before the exit comes first",
       R"({"start":[{"out":"{\"type\":\"result\",\"is_error\":true,\"error\":\"late\"}"},{"out_hex":"ff0a"},)"
       R"({"out":"{\"type\":\"result\",\"is_error\":true}"},{"exit":4}]})",
       {R"(error "late")", R"(error "Amp exited with exit code: 4")", "processExited"}},
  };
  for (const auto& c : cases) {
    script(c.script);
    auto handle = launch(options());
    ASSERT_TRUE(handle) << c.name;
    EXPECT_EQ(events_until("processExited"), c.events) << c.name;
  }
}

TEST_F(AmpDriverTest, APromptAfterTheExitReportsTheWriteFailure) {
  script(R"({"start":[{"exit":0}]})");
  auto handle = launch(options());
  ASSERT_TRUE(handle);
  events_until("processExited");
  (*handle)->prompt("hello");
  // Nobody reads the pipe any more, so the write fails with EPIPE, error 32; the turn still opens
  // and closes, as failed.
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"x(error "Amp transport write failed: Broken pipe (os error 32)")x",
                                      R"(turnFinished {"success":false,"summary":"Amp could not receive the prompt"})"}));
}

TEST_F(AmpDriverTest, ReleasingTheSessionLeavesNoProcessBehind) {
  // A child that ignores the end of its input and keeps a process in a
  // session of its own.
  script(R"({"start":[{"setsid_child":true}],"eof":"ignore"})");
  auto timings = quick_timings();
  // The child ignores the end of its input, so the stop has to sit out this wait; 300 ms replaces
  // the fixture's 5 s.
  timings.term_after = 300ms;
  auto handle = launch(options(), timings);
  ASSERT_TRUE(handle);
  const auto fake = static_cast<pid_t>(logged("argv", 1).front().find("pid")->as_u64());
  const auto child = static_cast<pid_t>(logged("child", 1).front().find("child")->as_u64());
  (*handle)->prompt("hello");
  events_until("turnFinished");
  handle->reset();
  events_until("processExited");
  for (pid_t pid : {fake, child}) {
    // The deadline is captured once per pid, so each process gets its own 10 seconds.
    EXPECT_TRUE(platform::wait_for_process_end(static_cast<std::uint32_t>(pid), 20ms, [deadline = std::chrono::steady_clock::now() + 10s] {
      return std::chrono::steady_clock::now() < deadline;
    })) << pid;
  }
  EXPECT_EQ(logged("signal", 1).size(), 1u);
}

}  // namespace
}  // namespace orvo
