// Title generation: the exchange against scripted messages, the title
// child against the fake app-server, and the reader's check that starts
// it once per new task.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "providers/codex/incoming.hpp"
#include "providers/codex/title.hpp"
#include "tests/providers/codex/fixture.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::codex {
namespace {

using Lines = std::vector<std::string>;

// A pipe whose write end the code under test writes to.
struct LinePipe {
  // O_CLOEXEC keeps both ends out of any program started from this process; an inherited write end
  // would hold back the end of file that lines() reads up to.
  LinePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = platform::UniqueFd(fds[0]);
    write_end = platform::UniqueFd(fds[1]);
  }
  // Call this once, after the code under test has finished writing. The write end has to close
  // first, because read() reports the end of a pipe only when no write end is open. Nothing drains
  // the pipe before this, so the output has to fit in the pipe's buffer.
  Lines lines() {
    write_end.reset();
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    Lines all;
    // For "a\nb\n" the newlines are at 1 and 3, giving "a" and "b"; the search from 4 then finds
    // nothing. Text after the last newline is dropped, so an unfinished line does not show up in
    // the result.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      all.push_back(text.substr(start, end - start));
    return all;
  }
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
};

// The answer to the request with id 1, thread/start. Its thread id "T" is what the turn/start
// request must carry afterwards.
const std::string kOpened = R"({"id":1,"result":{"thread":{"id":"T"}}})";
// The text is pasted into the JSON as it is, so quotes in it must come already escaped. `thread`
// is a whole member with its trailing comma; passing "" leaves the member out and the JSON stays
// valid.
std::string agent_message(const std::string& text, const std::string& thread = R"("threadId":"T",)") {
  return R"({"method":"item/completed","params":{)" + thread + R"("item":{"type":"agentMessage","text":")" + text +
         R"("}}})";
}
// `error` lands right after the status value, so it has to begin with a comma, as in
// `,"error":{"message":"quota"}`. The closing braces end the turn, the params and the message.
std::string turn_completed(const std::string& status, const std::string& thread = R"("threadId":"T",)",
                           const std::string& error = "") {
  return R"({"method":"turn/completed","params":{)" + thread + R"("turn":{"id":"x","status":")" + status + "\"" +
         error + "}}}";
}

TEST(CodexTitleExchange, MessagesWrittenInOrder) {
  LinePipe input;
  auto [sender, receiver] = channel<json::Value>();
  // The script is queued before the exchange runs, so one thread is enough. `sender` stays in
  // scope, which keeps the channel open during the call.
  for (const auto& message : {kOpened, agent_message("Fix the parser"), turn_completed("completed")})
    (void)sender.send(test_support::parse(message));
  auto title = generate_codex_title({input.write_end.get(), "/work/dir", std::move(receiver), "fix it please"});
  ASSERT_TRUE(title) << title.error().diagnostic();
  EXPECT_EQ(*title, "Fix the parser");
  const std::string instructions =
      "Generate a concise title for the user's coding task. Return only a plain title of at most six words. Do not "
      "use tools, quotes, markdown, labels, or ending punctuation.";
  // The comparison is exact text, so the order of keys counts too. The requests have ids 0, 1 and
  // 2, while "initialized" has none because it is a notification. The script holds no answer to id
  // 0 and the title still arrives, so the exchange does not wait for one.
  EXPECT_EQ(input.lines(),
            (Lines{
                R"({"method":"initialize","id":0,"params":{"clientInfo":{"name":"orvo-title","title":"Orvo Title","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})",
                R"({"method":"initialized","params":{}})",
                R"({"method":"thread/start","id":1,"params":{"cwd":"/work/dir","approvalPolicy":"never","approvalsReviewer":"user","sandbox":"read-only","model":"gpt-5.6-luna","serviceName":"orvo-title","baseInstructions":")" +
                    instructions + R"(","developerInstructions":")" + instructions + R"(","ephemeral":true}})",
                R"({"method":"turn/start","id":2,"params":{"threadId":"T","input":[{"type":"text","text":"fix it please"}],"approvalPolicy":"never","approvalsReviewer":"user","sandboxPolicy":{"type":"readOnly"},"effort":"low","summary":"none","outputSchema":{"type":"object","properties":{"title":{"type":"string","minLength":1,"maxLength":80}},"required":["title"],"additionalProperties":false}}})",
            }));
}

TEST(CodexTitleExchange, AnswersAndFailures) {
  // The member for a thread other than the "T" that kOpened announces.
  const std::string other = R"("threadId":"U",)";
  struct Case {
    const char* name;
    Lines messages;
    bool close = false;  // the reader ends after the messages
    std::string outcome;  // the title, or the outermost error
    bool sits_out = false;  // ends only when the budget runs out
  };
  // In the first row the decoded answer is `"Second idea."` with its quotes; the expected title
  // has lost both the quotes and the final period. The rows marked as sitting out have neither a
  // message that ends the exchange nor a closed channel, which leaves only the budget to end them.
  const std::vector<Case> cases = {
      {"the last agent message wins",
       {kOpened, agent_message("First idea"), agent_message(R"(\"Second idea.\")"), turn_completed("completed")},
       false,
       "Second idea"},
      {"an open error wins over a thread id",
       {R"({"id":1,"error":{"message":"no model"},"result":{"thread":{"id":"T"}}})"},
       false,
       "Codex could not open a title thread: no model"},
      {"an open answer without a thread", {R"({"id":1,"result":{}})"}, false, "Codex returned no title thread ID"},
      {"a request with id 1 is not the open answer",
       {R"({"id":1,"method":"item/tool/requestUserInput","params":{}})", kOpened, agent_message("Named"),
        turn_completed("completed")},
       false,
       "Named"},
      {"another thread's messages are ignored",
       {kOpened, agent_message("Theirs", other), turn_completed("completed", other), agent_message("Ours"),
        turn_completed("completed")},
       false,
       "Ours"},
      {"messages without a thread count before the open answer",
       {agent_message("Early", ""), turn_completed("completed", "")},
       false,
       "Early"},
      {"messages without a thread are ignored after it",
       {kOpened, agent_message("Late", ""), turn_completed("completed", "")},
       false,
       "Codex title generation stopped before completion",
       true},
      {"values that are not objects are ignored",
       {"[1,2]", "\"text\"", "7", kOpened, agent_message("Kept"), turn_completed("completed")},
       false,
       "Kept"},
      {"a failed turn without a message", {kOpened, turn_completed("failed")}, false,
       "Codex title generation failed: the title turn did not complete"},
      {"a failed turn with its message",
       {kOpened, turn_completed("interrupted", R"("threadId":"T",)", R"(,"error":{"message":"quota"})")},
       false,
       "Codex title generation failed: quota"},
      {"a turn without an answer", {kOpened, turn_completed("completed")}, false, "Codex returned an empty task title"},
      {"an answer that cleans to nothing", {kOpened, agent_message("```"), turn_completed("completed")}, false,
       "Codex returned an empty task title"},
      {"a refused title turn ends the attempt at once",
       {kOpened, R"({"id":2,"error":{"code":-32602,"message":"Input exceeds the maximum length of 1048576 characters."}})"},
       false,
       "Codex refused the title turn: Input exceeds the maximum length of 1048576 characters."},
      {"an answer with id 2 that is no error changes nothing",
       {kOpened, R"({"id":2,"result":{"turn":{"id":"x"}}})", agent_message("Kept"), turn_completed("completed")},
       false,
       "Kept"},
      {"a server that never answers", {}, false, "Codex title generation stopped before completion", true},
      {"a server whose output ends", {kOpened}, true, "Codex title generation stopped before completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinePipe input;
    auto [sender, receiver] = channel<json::Value>();
    for (const auto& message : c.messages) (void)sender.send(test_support::parse(message));
    // The sender moves into a local that dies at the brace, so the receiver is disconnected once
    // it has taken the queued messages. In the other rows the sender lives until the end of the
    // iteration, and the exchange cannot mistake an empty queue for the end of output.
    if (c.close) { auto closed = std::move(sender); }
    // The cases that end on a message get a budget no loaded machine runs
    // out of; the ones that must sit it out a short one.
    const auto budget = c.sits_out ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(60000);
    auto title = generate_codex_title({input.write_end.get(), "/w", std::move(receiver), "prompt"}, budget);
    EXPECT_EQ(title ? *title : title.error().message(), c.outcome);
  }
}

TEST(CodexTitleExchange, AnInputThatCannotBeWrittenEndsIt) {
  // With the reading end closed, a write raises SIGPIPE, which by default kills the whole test
  // process. Ignoring it turns the write into an ordinary EPIPE error that the exchange can
  // return.
  platform::ignore_sigpipe();
  LinePipe input;
  input.read_end.reset();
  auto [sender, receiver] = channel<json::Value>();
  // No message is ever sent and the channel stays open, so the short budget caps the time this
  // call can take.
  auto title = generate_codex_title({input.write_end.get(), "/w", std::move(receiver), "prompt"},
                                    std::chrono::milliseconds(300));
  EXPECT_FALSE(title);
}

// Signal 0 delivers nothing and only tests whether the pid exists. ESRCH is checked because EPERM
// also makes kill() fail, though the process is there. An exited child that nobody has waited for
// still exists, so true means it was reaped as well.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The title child against the fake app-server.
class CodexTitleChild : public test_support::CodexFixture {
 protected:
  // Each title child the fake logged, as its argv and pid.
  std::vector<std::pair<Lines, pid_t>> title_children() {
    std::vector<std::pair<Lines, pid_t>> found;
    // The predicate is given the entries as a whole and this one accepts any state of the log,
    // including one without a title child.
    for (const auto& entry : log_entries([](const auto&) { return true; })) {
      // The log also holds other entries, such as the lines a fake read on its stdin; only those
      // with title_argv stand for a title child. Such an entry must have a pid too, since its
      // lookup below is dereferenced unchecked.
      const auto* argv = entry.find("title_argv");
      if (!argv) continue;
      Lines args;
      for (const auto& a : argv->as_array()) args.push_back(a.as_string());
      found.emplace_back(std::move(args), static_cast<pid_t>(entry.find("pid")->as_u64()));
    }
    return found;
  }

  // The log is read again on each pass, so a child that logs itself late is still waited for. The
  // deadline is tested after the check, which means at least one check is made. With no child in
  // the log the result is true at once, so it says something only next to a check of the count.
  bool all_title_children_gone(std::chrono::seconds limit = std::chrono::seconds(15)) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      bool gone = true;
      for (const auto& child : title_children()) gone &= process_gone(child.second);
      if (gone || std::chrono::steady_clock::now() > deadline) return gone;
    }
  }
};

TEST_F(CodexTitleChild, RunsOneExchangeAndIsEndedAfterwards) {
  struct Case {
    const char* name;
    std::string plan;         // the fake's "title" object
    const char* help;         // how the fake answers the help probe
    bool task_closed;         // the driver thread is gone
    std::string title;        // what the driver thread receives; "" nothing
    Lines argv_head;
    bool silent = false;      // the fake never answers: the budget runs out
  };
  // The first row answers with a JSON object in the form the outputSchema asks for, and the title
  // is taken out of it. The other answers are plain text, and "Skip the noise." loses its period.
  const std::vector<Case> cases = {
      {"an answer becomes the title", R"({"messages":["{\"title\":\"Parse the logs\"}"]})", "stdio", false,
       "Parse the logs", {"app-server", "--stdio", "-c"}},
      {"a line that is not JSON is skipped", R"({"garbage":true,"messages":["Skip the noise."]})", "stdio", false,
       "Skip the noise", {"app-server", "--stdio", "-c"}},
      {"a program without --stdio gets app-server alone", R"({"messages":["Plain"]})", "none", false, "Plain",
       {"app-server", "-c"}},
      {"a server that never answers is ended after the budget", R"({"mode":"silent","eof":"ignore"})", "stdio",
       false, "", {"app-server", "--stdio", "-c"}, true},
      {"a closed task loses the title", R"({"messages":["Lost"],"eof":"ignore"})", "stdio", true, "",
       {"app-server", "--stdio", "-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // title_children() counts what the log holds, so a child left over from the row before would
    // break the check for exactly one.
    std::filesystem::remove(log_path());
    script(R"({"title":)" + c.plan + "}");
    ::setenv("FAKE_CODEX_HELP", c.help, 1);
    auto [commands, received] = channel<CodexDriverCommand>();
    // The optional lets a row destroy the receiver before the title process runs, so that the
    // title has nowhere to go.
    std::optional<Receiver<CodexDriverCommand>> driver(std::move(received));
    if (c.task_closed) driver.reset();
    auto timings = test_support::quick_codex_timings();
    // The budget ends with the fake's answer, so the rows that answer get
    // room for a loaded machine; the silent row waits its shorter one out,
    // which still lets the fake start and log itself.
    timings.title_budget = c.silent ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(60000);
    timings.term_after = std::chrono::milliseconds(300);
    timings.kill_after = std::chrono::milliseconds(1000);
    run_codex_title_process({std::move(commands), fresh_binary(), home(), "the prompt", timings});

    std::string title;
    if (driver) {
      // One second is enough because run_codex_title_process comes back only after the exchange:
      // even the silent row, with a budget of ten seconds, must find the channel already
      // disconnected here.
      auto command = driver->recv_for(std::chrono::seconds(1));
      if (command) {
        auto* generated = std::get_if<codex_command::TitleGenerated>(&*command);
        ASSERT_NE(generated, nullptr);
        title = generated->title;
      } else {
        // The sender went with the title thread: nothing more can come.
        EXPECT_EQ(command.error(), RecvError::disconnected);
      }
    }
    EXPECT_EQ(title, c.title);
    const auto children = title_children();
    ASSERT_EQ(children.size(), 1u);
    const auto& argv = children[0].first;
    // The head is compared over at most the length of argv, so a short argv fails the comparison
    // instead of running past its end.
    EXPECT_EQ(Lines(argv.begin(), argv.begin() + std::min(argv.size(), c.argv_head.size())), c.argv_head);
    // The four general overrides, and nothing for Computer Use.
    EXPECT_EQ(Lines(argv.end() - std::min<std::size_t>(argv.size(), 8), argv.end()), codex_config_overrides());
    EXPECT_TRUE(all_title_children_gone());
  }
}

// The reader starts a title child at the first "turn/started" of its own
// thread, once, and only with a seed to title.
TEST_F(CodexTitleChild, TheFirstTurnOfANewTaskStartsOneTitleChild) {
  // Both `own` lines name "th", the thread id put into the shared state below; they differ only in
  // the turn.
  const std::string own = R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})";
  const std::string own_again = R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t2"}}})";
  const std::string other = R"({"method":"turn/started","params":{"threadId":"other","turn":{"id":"t9"}}})";
  struct Case {
    const char* name;
    bool wanted;
    bool seeded_before;  // the seed is there before the first line
    Lines lines;
    bool seeded_after_first = false;  // the seed is stored after the first line
    bool started;
  };
  // Take the fifth row: turn t1 arrives without a seed and starts nothing, the seed is stored, and
  // t2 then starts the child. The last row stops after t1, so neither a start nor a seed is left
  // behind.
  const std::vector<Case> cases = {
      {"the first own turn", true, true, {own}, false, true},
      {"a second own turn starts no other", true, true, {own, own_again}, false, true},
      {"another thread's turn", true, true, {other}, false, false},
      {"a resumed task", false, true, {own}, false, false},
      {"a turn before the seed leaves it for a later one", true, false, {own, own_again}, true, true},
      {"a turn before the seed and none after", true, false, {own}, false, false},
  };
  script(R"({"title":{"messages":["Titled"]}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    // Each row needs its own shared state, since a title request marked as started would keep
    // later rows from starting a child.
    auto shared = std::make_shared<CodexShared>();
    shared->thread_id = "th";
    shared->title_request.wanted = c.wanted;
    // No lock is needed yet: the reader thread does not exist until further down.
    if (c.seeded_before) shared->title_request.seed = "the prompt";
    auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
    auto timings = test_support::quick_codex_timings();
    CodexReaderContext context{event_sender, command_sender, shared, fresh_binary(), home(), timings};
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd write_end(fds[1]);
    // The thread takes over the reading end, wrapping the plain descriptor in a UniqueFd itself.
    // The lambda is mutable because the context is moved out of it.
    std::thread reader([context = std::move(context), fd = fds[0]]() mutable { read_codex_stdout(std::move(context), platform::UniqueFd(fd)); });
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const std::string line = c.lines[i] + "\n";
      ASSERT_EQ(::write(write_end.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
      if (i == 0 && c.seeded_after_first) {
        // Once the reader has handed the first line on, its turn is known.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
          // The lock ends with the loop body, before the sleep, so the reader can take the mutex
          // in between.
          std::lock_guard lock(shared->turns_mutex);
          if (!shared->completed_turns.empty()) break;
        }
        // The reader is running now, so the seed is written under the mutex that guards the title
        // request.
        std::lock_guard lock(shared->title_mutex);
        shared->title_request.seed = "the prompt";
      }
    }
    // Closing the only write end gives the reader its end of file; without it the join would wait
    // forever.
    write_end.reset();
    reader.join();
    {
      std::lock_guard lock(shared->title_mutex);
      EXPECT_EQ(shared->title_request.started, c.started);
      // Starting a child takes the seed out of the request. A seed therefore remains only where
      // one was stored and nothing started, as in the rows with another thread's turn and with a
      // resumed task.
      EXPECT_EQ(shared->title_request.seed.has_value(), !c.started && (c.seeded_before || c.seeded_after_first));
    }
    { auto dropped = std::move(command_sender); }
    std::vector<std::string> titles;
    // The loop normally ends when the last sender is gone, which is why the test's own sender is
    // dropped just before. The time limit covers a title child that hangs; each wait gets only
    // what is left of the thirty seconds.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
      auto command = command_receiver.recv_for(deadline - std::chrono::steady_clock::now());
      if (!command) break;
      if (auto* generated = std::get_if<codex_command::TitleGenerated>(&*command)) titles.push_back(generated->title);
    }
    // Comparing the full list also catches a second title, which matters for the row with two own
    // turns.
    EXPECT_EQ(titles, c.started ? Lines{"Titled"} : Lines{});
    EXPECT_EQ(title_children().size(), c.started ? 1u : 0u);
    EXPECT_TRUE(all_title_children_gone());
  }
}

TEST_F(CodexTitleChild, TheFirstPromptOfANewTaskNamesItsThread) {
  script(R"({"title":{"messages":["Fix the parser"]}})");
  auto handle = launch(options());
  ASSERT_TRUE(handle) << handle.error().diagnostic();
  (*handle)->prompt("please fix the parser");
  EXPECT_EQ(events_until("autoTitleUpdated").back(), R"(autoTitleUpdated "Fix the parser")");
  // Matches the request that hands the title to the server. It looks at "stdin" entries, which are
  // separate from the "title_stdin" entries of the title child.
  const auto named = [](const json::Value& entry) {
    const auto* line = entry.find("stdin");
    return line && line->as_string().find(R"("method":"thread/name/set")") != std::string::npos;
  };
  const auto entries = log_entries([&](const auto& all) { return std::ranges::any_of(all, named); });
  const auto entry = std::ranges::find_if(entries, named);
  // An assertion that stops the test, because the iterator is dereferenced next.
  ASSERT_NE(entry, entries.end());
  EXPECT_NE(entry->find("stdin")->as_string().find(R"("params":{"threadId":"thr-new","name":"Fix the parser"})"),
            std::string::npos);
  // The title child saw the prompt and nothing of the task's thread.
  std::vector<std::string> title_lines;
  for (const auto& e : entries)
    if (const auto* line = e.find("title_stdin")) title_lines.push_back(line->as_string());
  // The four lines are initialize, initialized, thread/start and turn/start, so index 3 is the one
  // that carries the prompt.
  ASSERT_EQ(title_lines.size(), 4u);
  EXPECT_NE(title_lines[3].find(R"("text":"please fix the parser")"), std::string::npos) << title_lines[3];
  // The session is ended and its events drained before counting, so a title child started late in
  // the run would be counted too.
  handle->reset();
  events_to_end();
  EXPECT_EQ(title_children().size(), 1u);
  EXPECT_TRUE(all_title_children_gone());
}

}  // namespace
}  // namespace orvo::providers::codex
