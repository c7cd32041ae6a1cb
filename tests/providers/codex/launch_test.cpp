// The Codex driver end to end against the scripted fake_codex: the help
// probe, the launch, commands, stderr, the exit and the teardown.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/process_watch.hpp"
#include "providers/codex/probe.hpp"
#include "providers/launchers.hpp"
#include "tests/providers/codex/fixture.hpp"

namespace orvo::providers::codex {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The callback stays true until the deadline and so bounds the wait. The steady clock keeps a
// change of the system time from shortening or stretching it.
bool ended_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return platform::wait_for_process_end(pid, 20ms, [&] { return std::chrono::steady_clock::now() < deadline; });
}

class CodexProbeTest : public test_support::CodexFixture {
 protected:
  // Counts the runs from the fake's side, by the log entries that have a help key. The sum covers
  // whatever binaries wrote to the same log, so it is exact only for tests that watch one.
  int help_runs() {
    int runs = 0;
    for (const auto& e : log_entries()) runs += e.find("help") != nullptr;
    return runs;
  }
};

TEST_F(CodexProbeTest, HelpAnswers) {
  struct Case {
    const char* help;
    Lines args;
  };
  // The flag is found by a plain substring search that respects case: "--stdiox" and "x--stdio"
  // count as support, "--STDIO" does not.
  const std::vector<Case> cases = {
      {"stdio", {"app-server", "--stdio"}},
      {"stderr", {"app-server", "--stdio"}},
      {"none", {"app-server"}},
      {"  --stdiox  a longer word", {"app-server", "--stdio"}},
      {"x--stdio", {"app-server", "--stdio"}},
      {"  --STDIO  in capitals", {"app-server"}},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_CODEX_HELP", c.help, 1);
    // Each row needs a binary of its own. Answers are kept per path, so a shared one would repeat
    // the first row's answer for the others.
    EXPECT_EQ(codex_app_server_args(fresh_binary()), c.args) << c.help;
  }
}

TEST_F(CodexProbeTest, AnswersAreKeptPerPath) {
  const auto binary = fresh_binary();
  // The counter may already include probes made by other tests in this process, so only
  // differences from this value are compared.
  const auto before = codex_probe_count();
  EXPECT_EQ(codex_app_server_args(binary).size(), 2u);
  ::setenv("FAKE_CODEX_HELP", "none", 1);
  // The same path, written with a doubled separator: no second probe.
  const auto doubled = binary.parent_path().string() + "//" + binary.filename().string();
  // Size 2 means the flag is still there. A new probe would now meet "none" and give just one
  // argument, so the size alone shows that the kept answer was used.
  EXPECT_EQ(codex_app_server_args(doubled).size(), 2u);
  EXPECT_EQ(codex_app_server_args(binary).size(), 2u);
  EXPECT_EQ(codex_probe_count() - before, 1);
  // The driver's counter and the fake's log have to agree on one run.
  EXPECT_EQ(help_runs(), 1);

  // A missing program answers no, and that answer is kept too.
  const auto missing = home() / "no-such-codex";
  EXPECT_EQ(codex_app_server_args(missing), Lines{"app-server"});
  EXPECT_EQ(codex_app_server_args(missing), Lines{"app-server"});
  // One probe for the real binary and one for the missing path, although the latter was asked for
  // twice.
  EXPECT_EQ(codex_probe_count() - before, 2);
}

TEST_F(CodexProbeTest, AHangingHelpIsBoundedAndHoldsUpOnlyItsOwnPath) {
  ::setenv("FAKE_CODEX_HELP", "hang", 1);
  const auto hanging = fresh_binary();
  // Long enough for both fakes to start on a loaded machine: the answering
  // probe must finish within it while the hanging one holds its own path.
  const auto bound = 8s;
  // The lambda holds references to locals, so the thread must be joined before the test returns.
  // No ASSERT may stand between here and the join: its early return would destroy a joinable
  // thread, which ends the whole process.
  std::thread slow([&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(codex_app_server_args(hanging, bound), Lines{"app-server"});
    // The call has to use up its time; an earlier return would mean that the fake had not hung.
    EXPECT_GE(std::chrono::steady_clock::now() - started, bound);
  });
  // Let the hanging probe start first.
  log_entries([](const auto& all) { return !all.empty(); });
  ::setenv("FAKE_CODEX_HELP", "stdio", 1);
  // The environment belongs to the whole process. It was switched only after the log showed the
  // first fake running, since a fake started later would have got "stdio" and answered.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(codex_app_server_args(fresh_binary(), bound).size(), 2u);
  // Staying under the bound shows that this path did not queue behind the hanging one, which takes
  // at least that long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, bound);
  slow.join();
  // The killed probe is gone with its group.
  const auto entries = log_entries();
  ASSERT_FALSE(entries.empty());
  // The first entry belongs to the hanging fake, because the second binary was started only after
  // the log had stopped being empty.
  const auto pid = static_cast<std::uint32_t>(entries.front().find("pid")->as_u64());
  EXPECT_TRUE(ended_within(pid, 5s));
}

// A probe that ran out of its time is no answer: the next start asks again.
TEST_F(CodexProbeTest, AProbeThatRanOutOfTimeIsAskedAgain) {
  ::setenv("FAKE_CODEX_HELP", "hang", 1);
  const auto binary = fresh_binary();
  // The caller still gets usable arguments, the same as for a program without the flag; they are
  // just not remembered.
  EXPECT_EQ(codex_app_server_args(binary, 1s), Lines{"app-server"});
  ::setenv("FAKE_CODEX_HELP", "stdio", 1);
  // The same path is used on purpose: a kept answer from the timeout would leave out the flag
  // here.
  EXPECT_EQ(codex_app_server_args(binary, 30s), (Lines{"app-server", "--stdio"}));
  // That answer is kept.
  ::setenv("FAKE_CODEX_HELP", "none", 1);
  EXPECT_EQ(codex_app_server_args(binary, 30s), (Lines{"app-server", "--stdio"}));
  // One run that timed out and one that answered. The third call added none.
  EXPECT_EQ(help_runs(), 2);
}

// ------------------------------------------------------------------ launch

class CodexLaunchTest : public test_support::CodexFixture {};

// Each setting takes two arguments, the switch and the key with its value. The quotes inside the
// values are part of the argument. The list is compared as a whole, so the order counts as well.
const Lines kOverrides = {"-c", R"(mcp_servers.node_repl.command="/usr/bin/true")",
                          "-c", "mcp_servers.node_repl.enabled=false",
                          "-c", R"(mcp_servers.openaiDeveloperDocs.url="https://developers.openai.com/mcp")",
                          "-c", "mcp_servers.openaiDeveloperDocs.enabled=false"};

TEST_F(CodexLaunchTest, ArgumentsFollowTheHelp) {
  // Each round writes to a log of its own, so the arguments read below cannot be those of the
  // round before.
  for (const char* help : {"stdio", "none"}) {
    ::setenv("FAKE_CODEX_HELP", help, 1);
    ::setenv("FAKE_CODEX_LOG", (home() / (std::string(help) + ".log")).c_str(), 1);
    // The help value has to be set before this call. The round also depends on a path that was not
    // probed before, as a kept answer would ignore the new value.
    auto handle = launch(options());
    ASSERT_TRUE(handle) << handle.error().diagnostic();
    Lines expected = {"app-server"};
    if (std::string(help) == "stdio") expected.push_back("--stdio");
    expected.insert(expected.end(), kOverrides.begin(), kOverrides.end());
    ::setenv("FAKE_CODEX_LOG", log_path().c_str(), 1);
    std::vector<std::string> args;
    const auto log = home() / (std::string(help) + ".log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The launch can return before the fake has written its arguments, so the file is opened
    // afresh until they appear. A half-written line does not parse, is skipped and is read again
    // on the next pass.
    while (args.empty() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line); value && value->find("argv"))
          for (const auto& a : value->find("argv")->as_array()) args.push_back(a.as_string());
      if (args.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(args, expected) << help;
    handle->reset();
    // The next round starts only after this session has ended, so that events of the two cannot
    // mix.
    events_until("processExited");
  }
}

TEST_F(CodexLaunchTest, CursorsAndComputerUse) {
  struct Case {
    const char* name;
    std::optional<protocol::ProviderResumeCursor> cursor;
    bool computer_use;
    // This also picks the branch in the loop: a row with a text expects the launch itself to fail,
    // and no session follows.
    std::string error;  // "" when the launch succeeds
    std::string thread_method;
  };
  const std::vector<Case> cases = {
      {"no cursor", std::nullopt, false, "", "thread/start"},
      {"a Codex cursor", protocol::CodexResumeCursor{"th-7"}, false, "", "thread/resume"},
      {"a Pi cursor", protocol::PiResumeCursor{}, false, "cannot resume Codex from a Pi cursor", ""},
      {"a Claude cursor", protocol::ClaudeResumeCursor{"s", std::nullopt}, false,
       "cannot resume Codex from a Claude Code cursor", ""},
      {"Computer Use", std::nullopt, true, "Computer Use helper is missing from this Orvo build", ""},
  };
  // The row name becomes part of a log file name, which lets the check below speak for this row
  // alone. Names must be unique and free of slashes.
  for (const auto& c : cases) {
    ::setenv("FAKE_CODEX_LOG", (home() / (std::string(c.name) + ".log")).c_str(), 1);
    auto o = options();
    o.provider_cursor = c.cursor;
    o.computer_use_enabled = c.computer_use;
    auto handle = launch(std::move(o));
    if (!c.error.empty()) {
      ASSERT_FALSE(handle) << c.name;
      EXPECT_EQ(handle.error().message(), c.error);
      // Nothing was started, not even the help probe.
      EXPECT_FALSE(std::filesystem::exists(home() / (std::string(c.name) + ".log"))) << c.name;
      // No session exists in these rows, so waiting for an exit event would only run into its time
      // limit.
      continue;
    }
    ASSERT_TRUE(handle) << c.name << ": " << handle.error().diagnostic();
    const auto connected = events_until("connected");
    // With a cursor the thread keeps the id it was saved under; without one the fake hands out
    // thr-new.
    EXPECT_EQ(connected.back(), std::string(R"(connected {"provider":"codex","threadId":")") +
                                    (c.cursor ? "th-7" : "thr-new") + R"("})");
    handle->reset();
    events_until("processExited");
  }
}

TEST_F(CodexLaunchTest, AProgramThatCannotStart) {
  auto o = options();
  const auto not_executable = home() / "plain-file";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the launch. The file is created without execute permission, which makes starting it fail.
  std::ofstream(not_executable) << "not a program";
  o.binary = not_executable;
  // A failed start comes back as the result of the launch, so there is no handle to release and no
  // event to wait for.
  auto handle = launch(std::move(o));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "failed to start `codex app-server`");
}

// A session of the fake: launched, commands run, then released.
class CodexSessionTest : public test_support::CodexFixture {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failed launch is recorded and
  // null returned. Callers must check the handle before using it.
  std::shared_ptr<CodexDriverHandle> start(providers::DriverStartOptions o) {
    auto handle = launch(std::move(o));
    EXPECT_TRUE(handle) << handle.error().diagnostic();
    return handle ? *handle : nullptr;
  }
};

TEST_F(CodexSessionTest, APromptRunsToAFinishedTurn) {
  auto handle = start(options());
  ASSERT_TRUE(handle);
  handle->prompt("hello");
  const auto events = events_until("turnFinished");
  // The whole list is compared, so an extra, missing or reordered event fails the test.
  EXPECT_EQ(events, (Lines{R"(connected {"provider":"codex","threadId":"thr-new"})", "turnStarted",
                           R"(textDelta "echo: hello")", R"(usageUpdated {"contextTokens":120,"contextWindow":200000})",
                           R"(turnFinished {"success":true,"summary":null})"}));
  // This drops the test's only handle, which is what closes the session. The exit event is then
  // the only one left.
  handle.reset();
  EXPECT_EQ(events_to_end(), Lines{"processExited"});
  // Beside the turn, the quiet goal refresh asked for at thread open.
  const auto lines = stdin_lines(5);
  // Three start-up messages, the goal refresh and the prompt make five.
  ASSERT_EQ(lines.size(), 5u);
  // The line is searched for rather than taken by position, since the prompt and the goal refresh
  // may go out in either order. The prefix stops inside the number, so ids such as 11 and 12 both
  // match.
  const auto turn = std::find_if(lines.begin(), lines.end(),
                                 [](const auto& l) { return l.starts_with(R"({"method":"turn/start","id":1)"); });
  ASSERT_NE(turn, lines.end());
  EXPECT_NE(turn->find(R"("params":{"threadId":"thr-new",)"), std::string::npos) << *turn;
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.starts_with(R"({"method":"thread/goal/get","id":1)"); }),
            lines.end());
}

TEST_F(CodexSessionTest, ServerRequestsAreAnsweredThroughTheWriter) {
  // The requests cover four ways of answering: an approval that needs the user, a method the
  // driver does not serve, a question list that is empty and one that is not. The ids differ in
  // type on purpose: a number, strings and null.
  script(R"({"on": {"turn/start": [
    {"out": "{\"id\":{id},\"result\":{}}"},
    {"out": "{\"method\":\"turn/started\",\"params\":{\"turn\":{\"id\":\"tt\"}}}"},
    {"request": "item/commandExecution/requestApproval", "id": 0, "params": {"command": "touch x"}},
    {"request": "mcpServer/elicitation/request", "id": "x"},
    {"request": "item/tool/requestUserInput", "id": null, "params": {"questions": []}},
    {"request": "item/tool/requestUserInput", "id": "q",
     "params": {"questions": [{"id": "a", "question": "One?"}, {"id": "b", "question": "Two?"}]}}]}})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  handle->prompt("go");
  const auto events = events_until("userInputRequested");
  // The last two events have to be neighbours. That shows that neither the unknown method nor the
  // empty question list raised an event between them.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[events.size() - 2].starts_with(R"(permission {"requestId":"0","title":"Command approval","detail":"touch x",)"))
      << events[events.size() - 2];
  EXPECT_TRUE(events.back().starts_with(R"(userInputRequested {"requestId":"q",)")) << events.back();
  // Events name a request by text, so the number 0 is answered as "0" here and must go back to
  // Codex as a number.
  handle->respond("0", "accept");
  handle->respond_user_input("q", {{"a", {"yes"}}, {"b", {"no", "maybe"}}});
  const auto answered = [](const std::vector<json::Value>& entries) {
    Lines answers;
    for (const auto& e : entries)
      if (const auto* answer = e.find("answer")) answers.push_back(json::to_string(*answer));
    return answers;
  };
  // The answers pass through the writer and the fake before they are logged, so the test waits for
  // the fourth instead of reading at once.
  const auto entries = log_entries([&](const auto& all) { return answered(all).size() >= 4; });
  // The first two were answered by the driver without the user and so come before the two
  // responses above. Ids keep their type, 0 as a number and "x" as a string, except that null goes
  // back as the text "null".
  EXPECT_EQ(answered(entries),
            (Lines{R"({"id":"x","error":{"code":-32601,"message":"Method not found"}})",
                   R"({"id":"null","result":{"answers":{}}})", R"({"id":0,"result":{"decision":"accept"}})",
                   R"({"id":"q","result":{"answers":{"a":{"answers":["yes"]},"b":{"answers":["no","maybe"]}}}})"}));
}

TEST_F(CodexSessionTest, AProductionRowStartsTheDriver) {
  auto launchers = production_launchers();
  // Rows are found by the numeric value of the provider kind, so their order must follow that
  // enum.
  auto& row = launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::codex)];
  ASSERT_TRUE(row);
  // The row is given its own channel. The fixture must read from this receiver, or the waits below
  // would watch one that gets nothing.
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  set_events(std::move(receiver));
  auto session = row(options(), std::move(sender));
  ASSERT_TRUE(session) << session.error().diagnostic();
  events_until("connected");
  session->reset();
  events_until("processExited");
}

TEST_F(CodexSessionTest, APromptWaitsForTheThreadToOpen) {
  // The answer to thread/start comes a second late, which leaves the prompt below without a thread
  // id when it is sent.
  script(R"({"on": {"thread/start": [{"sleep": 1}, {"default": true}]}})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  handle->prompt("held");
  const auto events = events_until("turnFinished");
  // Being first in the list, the connected event shows that no turn began before the thread was
  // open.
  EXPECT_EQ(events.front(), R"(connected {"provider":"codex","threadId":"thr-new"})");
  EXPECT_NE(std::find(events.begin(), events.end(), R"(textDelta "echo: held")"), events.end());
}

TEST_F(CodexSessionTest, APromptWithoutAnOpenThreadGivesOneError) {
  // An empty action list means that the fake never answers thread/start.
  script(R"({"on": {"thread/start": []}})");
  auto timings = test_support::quick_codex_timings();
  // Ten checks let the wait for the thread id run out quickly.
  timings.thread_id_checks = 10;
  auto handle = launch(options(), timings);
  ASSERT_TRUE(handle);
  (*handle)->prompt("lost");
  // Exactly one error and no turn event: the prompt was given up before any turn was opened for
  // it.
  EXPECT_EQ(events_until("error"), Lines{R"(error "Codex did not finish opening its thread")"});
  handle->reset();
  EXPECT_EQ(events_to_end(), Lines{"processExited"});
  // Nothing but the start-up messages reached the fake.
  EXPECT_EQ(stdin_lines(3).size(), 3u);
}

TEST_F(CodexSessionTest, AFakeThatHasExitedEndsTheWriterOnTheNextPrompt) {
  // The fake finishes the first turn normally and exits straight after it, so the writer learns of
  // the loss only on its next write.
  script(R"({"on": {"turn/start": [{"default": true}, {"exit": 0}]}})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  // The goal refresh that follows the thread's opening goes out first, or
  // its write would be the one that meets the exited fake.
  ASSERT_EQ(stdin_lines(4).size(), 4u);
  handle->prompt("first");
  events_until("processExited");
  // The exit has been reported by now, yet the handle still takes a prompt. Its write finds no
  // reader on the pipe.
  handle->prompt("second");
  const auto error = events_until("error");
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.back(), R"x(error "Codex transport write failed: Broken pipe (os error 32)")x");
  // The writer ended: nothing else is served, and every thread is gone.
  handle->steer("ignored");
  // An empty list also shows that the exit is not reported a second time after the write error.
  EXPECT_EQ(events_to_end(), Lines{});
}

TEST_F(CodexSessionTest, SteersAreAnsweredEachOnItsOwn) {
  // Ids are handed out in order: 11 for the goal refresh, 12 for the prompt, 13 and 14 for the
  // steers. The script answers by fixed id, so a request added before them would leave the steers
  // unanswered.
  script(R"({"on": {
    "turn/start": [{"out": "{\"id\":{id},\"result\":{}}"},
                   {"out": "{\"method\":\"turn/started\",\"params\":{\"turn\":{\"id\":\"tt\"}}}"}],
    "turn/steer": [{"only_id": 13, "out": "{\"id\":13,\"result\":{}}"},
                   {"only_id": 14, "out": "{\"id\":14,\"error\":{\"message\":\"expected turn mismatch\"}}"}]}})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  // The quiet goal refresh of the thread open takes id 11 first.
  stdin_lines(4);
  handle->prompt("go");
  // The turn id tt becomes known with this event, and the interrupt below has to name it.
  events_until("turnStarted");
  handle->steer("one");
  handle->steer("two");
  const auto events = events_until("steerRejected");
  // A refusal of the second steer does not touch the first; each result carries the message it
  // belongs to.
  EXPECT_EQ(Lines(events.end() - 2, events.end()),
            (Lines{R"(steerAccepted {"message":"one"})", R"(steerRejected {"message":"two","reason":"expected turn mismatch"})"}));
  handle->cancel();
  // Three start-up messages, the goal refresh, the prompt, two steers and the interrupt make
  // eight, so the interrupt is at index 7.
  const auto lines = stdin_lines(8);
  EXPECT_EQ(lines[7], R"({"method":"turn/interrupt","id":15,"params":{"threadId":"thr-new","turnId":"tt"}})");
}

// A prompt Codex refuses ends the turn the task opened for it, and the
// title is seeded from the first prompt Codex accepted.
TEST_F(CodexSessionTest, ARefusedPromptEndsItsTurnAndSeedsNoTitle) {
  script(R"({"title":{"messages":["Titled"]}})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  const std::string refusal = "Input exceeds the maximum length of 1048576 characters.";
  handle->prompt("REFUSE five megabytes");
  auto events = events_until("turnFinished");
  ASSERT_GE(events.size(), 2u);
  // The refusal arrives twice, as an error and as the summary of the failed turn. Without the
  // second event the turn would stay open.
  EXPECT_EQ(Lines(events.end() - 2, events.end()),
            (Lines{R"(error ")" + refusal + "\"",
                   R"(turnFinished {"success":false,"summary":")" + refusal + R"("})"}));
  // The session outlives the refusal, and the next prompt runs as usual.
  handle->prompt("second");
  events = events_until("turnFinished");
  EXPECT_EQ(events.back(), R"(turnFinished {"success":true,"summary":null})");
  // Of the lines sent to the title child only its turn/start carries the seed text, so the other
  // messages are passed over.
  const auto title_turn = [](const json::Value& entry) {
    const auto* line = entry.find("title_stdin");
    return line && line->as_string().find(R"("method":"turn/start")") != std::string::npos;
  };
  // The title child runs beside the main turn, so its input may be logged only after the turn has
  // finished.
  const auto entries = log_entries([&](const auto& all) { return std::ranges::any_of(all, title_turn); });
  const auto sent = std::ranges::find_if(entries, title_turn);
  ASSERT_NE(sent, entries.end());
  EXPECT_NE(sent->find("title_stdin")->as_string().find("second"), std::string::npos);
  EXPECT_EQ(sent->find("title_stdin")->as_string().find("REFUSE"), std::string::npos);
}

// Closing the task ends its title child at once, input first, however long
// the title's own budget would have let it run; the teardown waits for it.
TEST_F(CodexSessionTest, ClosingTheTaskEndsItsTitleChild) {
  // The first child ends by itself when its input closes; the second ignores that and has to be
  // stopped by a signal.
  for (const char* plan : {R"({"mode":"silent"})", R"({"mode":"silent","eof":"ignore"})"}) {
    SCOPED_TRACE(plan);
    // Without this the title entry of the first round would satisfy the wait below before the
    // second child has started.
    std::filesystem::remove(log_path());
    script(std::string(R"({"title":)") + plan + "}");
    auto timings = test_support::quick_codex_timings();
    // With 120 seconds of its own, a child that is gone within the 20 seconds allowed below cannot
    // have ended by running out of its budget.
    timings.title_budget = 120s;
    timings.term_after = 300ms;
    timings.kill_after = 1000ms;
    auto handle = launch(options(), timings);
    ASSERT_TRUE(handle);
    (*handle)->prompt("hello");
    events_until("turnFinished");
    // The child must have received input before the handle is dropped, or the test might close a
    // task whose title had not begun.
    const auto entries = log_entries([](const auto& all) {
      return std::ranges::any_of(all, [](const json::Value& e) { return e.find("title_stdin") != nullptr; });
    });
    pid_t title = 0;
    // The main fake writes to the same log; only an entry with title_argv gives the pid of the
    // title child.
    for (const auto& e : entries)
      if (e.find("title_argv")) title = static_cast<pid_t>(e.find("pid")->as_u64());
    ASSERT_GT(title, 0);
    handle->reset();
    events_to_end();
    EXPECT_TRUE(ended_within(static_cast<std::uint32_t>(title), 20s));
    // Its input was closed before any signal.
    EXPECT_TRUE(std::ranges::any_of(log_entries(), [](const json::Value& e) { return e.find("title_eof") != nullptr; }));
    EXPECT_TRUE(wait_for_driver_children(30s));
  }
}

// A resume cursor whose thread Codex no longer has: the error, then the
// child's end; a later prompt is answered with the same error at once.
TEST_F(CodexSessionTest, AThreadThatCannotBeOpenedEndsTheRuntime) {
  const std::string gone = "no rollout found for thread id th-gone";
  // The script replaces {id} with the id of the request, which lets the refusal reach the thread
  // request whatever its number.
  script(R"({"on": {"thread/resume": [{"out": "{\"id\":{id},\"error\":{\"code\":-32600,\"message\":\")" + gone +
         R"(\"}}"}]}})");
  auto o = options();
  o.provider_cursor = protocol::CodexResumeCursor{"th-gone"};
  // The launch itself succeeds, because the thread is opened afterwards. The refusal can therefore
  // only arrive as an event.
  auto handle = start(std::move(o));
  ASSERT_TRUE(handle);
  // There is no connected event, and the driver ends the child without waiting for the handle to
  // be dropped.
  EXPECT_EQ(events_until("processExited"), (Lines{R"(error ")" + gone + "\"", "processExited"}));
  // The wait for the thread id would outlast the events' own limit.
  handle->prompt("lost");
  EXPECT_EQ(events_until("turnFinished"),
            (Lines{R"(error ")" + gone + "\"", R"(turnFinished {"success":false,"summary":")" + gone + R"("})"}));
  // A fork reports its failure through its result and not as an event, with a general text in
  // place of the one from Codex.
  auto forked = handle->fork(0);
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().message(), "Codex did not finish opening its thread.");
}

// A line past the bound, on the output or the error stream, ends the
// session with the limit named; a line at the bound is read as any other.
TEST_F(CodexSessionTest, ALineLongerThanTheBoundEndsTheSession) {
  const std::string limit = R"(error "Codex transport read failed: a line is longer than the limit of 4096 bytes")";
  const std::string at_bound(4096, 'x');
  struct Case {
    const char* name;
    std::string action;
    std::string error;  // the one error event, up to its first 30 bytes
    bool ends;          // the session ends without being closed
  };
  // The first line is exactly 4096 bytes and is read whole: the complaint is about its JSON, and
  // the session goes on. One more x makes 4097 and ends it. The error stream has the same limit
  // and the same message.
  const std::vector<Case> cases = {
      {"an output line at the bound", R"({"out": ")" + at_bound + R"("})", R"(error "Codex sent invalid JSON:)", false},
      {"a longer output line", R"({"out": ")" + at_bound + R"(x"})", limit, true},
      {"a longer error line", R"({"err": ")" + at_bound + R"(x"})", limit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    // The default answer goes out first, so the thread can open before the long line arrives.
    script(R"({"on": {"thread/start": [{"default": true}, )" + c.action + "]}}");
    auto timings = test_support::quick_codex_timings();
    timings.max_line_bytes = 4096;
    auto handle = launch(options(), timings);
    ASSERT_TRUE(handle);
    auto events = events_until("error");
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with(c.error)) << events.back();
    if (c.ends) {
      EXPECT_EQ(events_until("processExited").back(), "processExited");
    }
    handle->reset();
    Lines rest;
    // The answer to the goal refresh may or may not get in before the end, so its event is left
    // out of the comparison.
    for (auto& e : events_to_end())
      if (!e.starts_with("goalUpdated")) rest.push_back(e);
    // A session that ended by itself has already delivered its exit event above. The other one
    // sends it only now, because of the reset.
    EXPECT_EQ(rest, c.ends ? Lines{} : Lines{"processExited"});
  }
}

// ------------------------------------------------------ stderr and the exit

TEST_F(CodexSessionTest, StderrAndExit) {
  struct Case {
    const char* name;
    std::string start;
    Lines events;  // after connected, up to processExited
  };
  // A non-zero exit gets the general error only when no error line was reported. A reported line,
  // even with an empty message, takes its place, so there is never a second error. The time, level
  // and source are removed from the line, as are colour codes, and it is reported even if the exit
  // code is 0. A death by signal counts as 128 plus its number: KILL is 9, which gives 137.
  const std::vector<Case> cases = {
      {"a silent exit 3", R"([{"sleep": 0.3}, {"exit": 3}])",
       {R"(error "Codex app-server exited with exit code: 3")", "processExited"}},
      {"a reported line explains the exit",
       R"([{"sleep": 0.3}, {"err": "2026 ERROR codex_core::config: bad value"}, {"exit": 1}])",
       {R"(error "bad value")", "processExited"}},
      {"an empty report still explains it",
       R"([{"sleep": 0.3}, {"err": "2026 ERROR codex_core::config: "}, {"exit": 1}])",
       {R"(error "")", "processExited"}},
      {"the coloured error line is reported as its message",
       R"([{"sleep": 0.3}, {"err": "\u001b[2m2026-12-15T23:55:04Z\u001b[0m \u001b[31mERROR\u001b[0m \u001b[2mcodex_app_server\u001b[0m\u001b[2m:\u001b[0m Codex could not find bubblewrap on PATH."}, {"exit": 0}])",
       {R"(error "Codex could not find bubblewrap on PATH.")", "processExited"}},
      {"killed", R"([{"sleep": 0.3}, {"signal": "KILL"}])",
       {R"(error "Codex app-server exited with exit code: 137")", "processExited"}},
      {"a clean exit", R"([{"sleep": 0.3}, {"exit": 0}])", {"processExited"}},
  };
  for (const auto& c : cases) {
    script(R"({"start": )" + c.start + "}");
    auto handle = start(options());
    ASSERT_TRUE(handle) << c.name;
    // The handle stays alive during this wait, so the end comes from the fake and not from a
    // teardown.
    auto events = events_until("processExited");
    // The fake may be gone before it answers the thread request.
    std::erase_if(events, [](const std::string& e) { return e.starts_with("connected"); });
    EXPECT_EQ(events, c.events) << c.name;
  }
}

TEST_F(CodexSessionTest, ProcessExitedComesAfterEveryOutputLine) {
  // The fake exits directly after writing a thousand lines, so many of them can still be unread in
  // the pipe when the process is gone.
  script(R"({"start": [{"repeat": 1000, "out": "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"{n} \"}}"},
                       {"exit": 0}]})");
  auto handle = start(options());
  ASSERT_TRUE(handle);
  const auto events = events_until("processExited");
  std::size_t deltas = 0;
  for (const auto& e : events) deltas += e.starts_with("textDelta");
  // A driver that reported the exit as soon as the process ended would lose the tail, and the
  // count would fall short.
  EXPECT_EQ(deltas, 1000u);
  EXPECT_EQ(events.back(), "processExited");
}

// ---------------------------------------------------------------- teardown

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(CodexSessionTest, ReleaseStopsAFakeThatIgnoresTheEndOfItsInput) {
  // The child moves into a session of its own, so a signal to the fake's process group does not
  // reach it. The teardown has to find it in another way.
  script(R"({"start": [{"setsid_child": true}], "eof": "ignore"})");
  auto timings = test_support::quick_codex_timings();
  // A short wait before the first signal keeps the test quick, as this fake does not leave when
  // its input closes.
  timings.term_after = 300ms;
  auto handle = launch(options(), timings);
  ASSERT_TRUE(handle);
  events_until("connected");
  // Both pids must be in the log before the release, since the fake may not write anything more
  // afterwards.
  const auto entries = log_entries([](const auto& all) {
    for (const auto& e : all)
      if (e.find("child")) return true;
    return false;
  });
  pid_t fake = 0, child = 0;
  for (const auto& e : entries) {
    if (const auto* pid = e.find("pid"); pid && e.find("argv")) fake = static_cast<pid_t>(pid->as_u64());
    if (const auto* pid = e.find("child")) child = static_cast<pid_t>(pid->as_u64());
  }
  // A pid of 0 must not go further: kill would take it as the test's own process group and report
  // it alive.
  ASSERT_GT(fake, 0);
  ASSERT_GT(child, 0);
  handle->reset();
  events_until("processExited");
  EXPECT_TRUE(ended_within(static_cast<std::uint32_t>(child), 10s));
  // A process that has ended but was not collected still answers signal 0. This therefore also
  // shows that the fake was reaped before its exit was reported.
  EXPECT_FALSE(alive(fake));
  bool terminated = false;
  // KILL cannot be caught, so a logged signal means that the fake was first asked to end in a way
  // it could notice.
  for (const auto& e : log_entries()) terminated |= e.find("signal") != nullptr;
  EXPECT_TRUE(terminated);
}

TEST_F(CodexSessionTest, AFakeThatExitsAtTheEndOfItsInputGetsNoSignal) {
  auto handle = start(options());
  ASSERT_TRUE(handle);
  events_until("connected");
  handle.reset();
  EXPECT_EQ(events_to_end(), Lines{"processExited"});
  // Both flags are needed: the end of input must have been seen, and the fake must have left
  // before the teardown moved on to signals.
  bool eof = false, signalled = false;
  for (const auto& e : log_entries()) {
    eof |= e.find("eof") != nullptr;
    signalled |= e.find("signal") != nullptr;
  }
  EXPECT_TRUE(eof);
  EXPECT_FALSE(signalled);
}

}  // namespace
}  // namespace orvo::providers::codex
