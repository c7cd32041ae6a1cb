// The translation of the app-server's output: notifications, answers routed
// to what waits for them, the reader over a pipe, and stderr lines.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "json/json.hpp"
#include "providers/codex/incoming.hpp"
#include "tests/providers/codex/fixture.hpp"

namespace orvo::providers::codex {
namespace {

using test_support::describe;

// The event with its fresh ids and clock readings zeroed, so that it can be
// compared as text.
protocol::RuntimeEvent steady(protocol::RuntimeEvent event) {
  // The chained assignment sets both clocks to zero from one place, for a single upserted item as
  // well as for the items of a reconcile list. The expected strings can then contain
  // "startedAtMs":0,"updatedAtMs":0 whatever the time of the run.
  auto zero_times = [](protocol::BackgroundWorkItem& item) { item.started_at_ms = item.updated_at_ms = 0; };
  // A default Uuid replaces the generated one in a copy of the event, since the event was taken by
  // value.
  if (auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&event)) rich->item.id = Uuid();
  // A background update is itself a variant. Two of its alternatives carry clock readings that
  // need zeroing, the single item and the reconcile list. Others, such as an output delta or a
  // failed stop, pass through as they are. An alternative with new time fields would need its own
  // branch here, or comparisons would differ from run to run.
  if (auto* work = std::get_if<protocol::runtime_event::BackgroundWork>(&event)) {
    if (auto* item = std::get_if<protocol::BackgroundWorkItem>(&work->update)) zero_times(*item);
    if (auto* list = std::get_if<protocol::background_work::ReconcileProcesses>(&work->update))
      for (auto& item : list->items) zero_times(item);
  }
  return event;
}

// One reader's state and what it sent.
struct Reader {
  // Delegates so that each channel exists as a whole pair before it is split: the sending half
  // goes into the context that the handler uses, the receiving half stays with the test. Both
  // halves have to come from the same pair, or a test would drain a queue that nobody fills.
  Reader() : Reader(channel<protocol::RuntimeEvent>(), channel<CodexDriverCommand>()) {}
  Reader(std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> events_channel,
         std::pair<CodexCommandSender, Receiver<CodexDriverCommand>> commands_channel)
      : context{std::move(events_channel.first), std::move(commands_channel.first), std::make_shared<CodexShared>()},
        events(std::make_unique<protocol::RuntimeEventReceiver>(std::move(events_channel.second))),
        commands(std::make_unique<Receiver<CodexDriverCommand>>(std::move(commands_channel.second))) {}

  // The events of one line.
  std::vector<std::string> feed(std::string_view line) {
    // The expectation does not stop the test on a line that fails to parse, so the result is
    // checked again before it is dereferenced. Such a line records a failure and gives no new
    // events.
    auto value = json::parse(line);
    EXPECT_TRUE(value) << line;
    // The context and the text state are members, so effects carry over from one call to the next:
    // held-back citation text, the current reasoning part, tables of waiting requests. Tests that
    // need a clean start build a new Reader.
    if (value) handle_codex_message(std::move(*value), context, text);
    // The handler runs on this thread, so what it sent is already queued and a non-blocking drain
    // is enough. Emptying the queue also ties each returned list to its own line. Commands are not
    // touched here and pile up until command_kinds() is called.
    std::vector<std::string> seen;
    while (auto event = events->try_recv()) seen.push_back(describe(steady(std::move(*event))));
    return seen;
  }

  // Drains the command queue into short texts in the order sent. Calling it consumes the commands,
  // so a second call without a feed in between returns an empty list.
  std::vector<std::string> command_kinds() {
    std::vector<std::string> kinds;
    while (auto command = commands->try_recv()) {
      // A goal refresh is spelled out by hand because the quiet flag sits on the command and not
      // in the operation. Other goal operations are compared as their full JSON, so a changed
      // objective, status or replace flag shows up in the failure text.
      if (const auto* goal = std::get_if<codex_command::Goal>(&*command)) {
        if (std::holds_alternative<protocol::RefreshGoal>(goal->operation))
          kinds.push_back(goal->quiet ? "goal refresh quiet" : "goal refresh");
        else
          kinds.push_back("goal " + json::to_string(*json::to_value(goal->operation)));
      } else if (const auto* refuse = std::get_if<codex_command::RefuseServerRequest>(&*command)) {
        // The id is printed as JSON, which keeps its type visible: a number gives refuse 5, a
        // string gives refuse "x" with its quotes, and an object is printed whole.
        kinds.push_back("refuse " + json::to_string(refuse->id));
      } else if (std::holds_alternative<codex_command::ThreadOpenFailed>(*command)) {
        kinds.push_back("thread open failed");
      } else if (const auto* input = std::get_if<codex_command::RespondUserInput>(&*command)) {
        // Here the request id is already text, so the number 9 and the string "u" both print
        // without quotes. The last number is the count of answers, where 0 stands for the empty
        // answer.
        kinds.push_back("respondUserInput " + input->request_id + " " + std::to_string(input->answers.size()));
      } else {
        // A kind not named above still leaves an entry, so an unexpected command breaks the
        // comparison instead of passing unnoticed.
        kinds.push_back("other");
      }
    }
    return kinds;
  }

  // Holds the sending halves and the shared state. Tests reach through context.shared both to
  // prepare that state before a line and to inspect it afterwards.
  CodexReaderContext context;
  std::unique_ptr<protocol::RuntimeEventReceiver> events;
  std::unique_ptr<Receiver<CodexDriverCommand>> commands;
  // What the handler remembers between lines about streamed text. It belongs to the reader and not
  // to the shared state, so a new Reader starts with nothing held back.
  CodexTurnTextState text;
};

using Lines = std::vector<std::string>;

// Feeds whole conversations line by line and compares the joined events. Lines that should be
// silent are mixed in with the others, so an extra event fails a case just as a lost one does.
TEST(CodexMessages, NotificationsBecomeEvents) {
  struct Case {
    const char* name;
    Lines lines;
    Lines events;
  };
  // In the token case a count that is not a positive whole number becomes null: a total of 0 with
  // a window of 9000 gives contextTokens null and contextWindow 9000. When neither count is
  // usable, as with 0 and 0 or with -5 and 1.5, there is no event, so five lines yield two events.
  const std::vector<Case> cases = {
      {"a turn from start to end",
       {R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"Hel"}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":""}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":7}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"lo"}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})"},
       {"turnStarted", R"(textDelta "Hel")", R"(textDelta "lo")", R"(turnFinished {"success":true,"summary":null})"}},
      {"missing status counts as success; other statuses fail; the error is the summary",
       {R"({"method":"turn/completed","params":{}})", R"({"method":"turn/completed","params":{"turn":{"status":5}}})",
        R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})",
        R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom"}}}})"},
       {R"(turnFinished {"success":true,"summary":null})", R"(turnFinished {"success":true,"summary":null})",
        R"(turnFinished {"success":false,"summary":null})", R"(turnFinished {"success":false,"summary":"boom"})"}},
      {"token usage takes each positive count",
       {R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":0},"modelContextWindow":9000}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":0},"modelContextWindow":0}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":120}}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":-5},"modelContextWindow":1.5}}})",
        R"({"method":"thread/tokenUsage/updated","params":{}})"},
       {R"(usageUpdated {"contextTokens":null,"contextWindow":9000})",
        R"(usageUpdated {"contextTokens":120,"contextWindow":null})"}},
      {"error notifications read params.message only",
       {R"({"method":"error","params":{"message":"rate limited"}})",
        R"({"method":"error","params":{"error":{"message":"nested"},"willRetry":false}})"},
       {R"(error "rate limited")"}},
      {"unknown methods, notifications of requests and other shapes are dropped",
       {R"({"method":"thread/started","params":{}})", R"({"method":"item/commandExecution/requestApproval","params":{}})",
        R"([1,2])", R"("text")", R"({"method":"turn/started","error":{"message":"x"},"params":5})"},
       {"turnStarted"}},
      {"a method that is not a string goes to the fallback",
       {R"({"method":5,"error":{"message":"odd"}})", R"({"method":null})"},
       {R"(error "odd")"}},
  };
  for (const auto& c : cases) {
    // A reader for each case, shared by the lines of that case, keeps the state of one
    // conversation out of the next.
    Reader reader;
    Lines seen;
    for (const auto& line : c.lines)
      for (auto& e : reader.feed(line)) seen.push_back(std::move(e));
    // The comparison covers order and number of events over the whole case, but not which line
    // caused which event.
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

TEST(CodexMessages, TurnsAreTracked) {
  Reader reader;
  // A reference into the state that the context's shared pointer owns. It stays valid while the
  // reader lives and shows the changes of each later feed without being fetched again.
  auto& shared = *reader.context.shared;
  // A turn without an id still counts as a start for the events, but there is nothing to record,
  // so the active turn and the list both stay empty.
  reader.feed(R"({"method":"turn/started","params":{"turn":{}}})");
  EXPECT_EQ(shared.active_turn_id, std::nullopt);
  EXPECT_TRUE(shared.completed_turns.empty());
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  // The same start is sent twice on purpose: the id must enter the list once.
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  EXPECT_EQ(shared.active_turn_id, "t1");
  // An id is in completed_turns as soon as its turn starts, while the turn is still the active
  // one. Code that reads the list must not take an entry as proof that the turn has ended.
  EXPECT_EQ(shared.completed_turns, (std::vector<std::string>{"t1"}));
  // Held-back text of an unclosed citation is dropped at the turn's end.
  EXPECT_EQ(reader.feed(R"({"method":"item/agentMessage/delta","params":{"delta":"a\uE200cite"}})"),
            Lines{R"(textDelta "a")"});
  // The completion carries no turn id and still clears the active turn. It also has to empty the
  // held text, or the remainder "cite" with its marker would leak into the first delta of the next
  // turn.
  reader.feed(R"({"method":"turn/completed","params":{}})");
  EXPECT_EQ(shared.active_turn_id, std::nullopt);
  EXPECT_TRUE(reader.text.held_text.empty());
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t2"}}})");
  // Ids are appended in the order the turns started, and ending t1 did not remove it.
  EXPECT_EQ(shared.completed_turns, (std::vector<std::string>{"t1", "t2"}));
}

// The answer with id 1 settles the opening of the thread. Success stores the thread id, replaces
// the list of turns, sends the connected event and queues a quiet goal refresh. Failure stores an
// error text and queues the command for a failed opening.
TEST(CodexMessages, ThreadOpenAnswer) {
  struct Case {
    const char* name;
    std::string line;
    Lines events;
    // The thread id expected in the shared state afterwards; empty when opening failed.
    std::optional<std::string> thread_id;
    // Expected completed_turns. Success replaces the list, so a thread with no turns, or with
    // turns that is not an array, leaves it empty. Failure leaves the earlier entry "old" in
    // place.
    std::vector<std::string> turns;
    Lines commands;
    // Defaults to no error so that the successful cases can leave it out.
    std::optional<std::string> open_error = std::nullopt;
  };
  // In the resumed thread, the turn {"x":1} has no id and is skipped, which leaves a and b. The
  // title event comes before the connected event, and the order is part of the expectation. A name
  // made of blanks gives no title event at all.
  const std::vector<Case> cases = {
      {"a new thread",
       R"({"id":1,"result":{"thread":{"id":"th-1","turns":[]}}})",
       {R"(connected {"provider":"codex","threadId":"th-1"})"},
       "th-1",
       {},
       {"goal refresh quiet"}},
      {"a resumed thread with turns and a name, reported untrimmed",
       R"({"id":1,"result":{"thread":{"id":"th-2","name":" Fix it ","turns":[{"id":"a"},{"x":1},{"id":"b"}]}}})",
       {R"(autoTitleUpdated " Fix it ")", R"(connected {"provider":"codex","threadId":"th-2"})"},
       "th-2",
       {"a", "b"},
       {"goal refresh quiet"}},
      {"a blank name is not reported",
       R"({"id":1,"result":{"thread":{"id":"th-3","name":"   ","turns":5}}})",
       {R"(connected {"provider":"codex","threadId":"th-3"})"},
       "th-3",
       {},
       {"goal refresh quiet"}},
      // No thread will come: the writer is told to end the child.
      {"an error answer", R"({"id":1,"error":{"code":-32600,"message":"no such thread"}})",
       {R"(error "no such thread")"}, std::nullopt, {"old"}, {"thread open failed"}, "no such thread"},
      {"no thread id and no error", R"({"id":1,"result":{"thread":{"id":9}}})", {}, std::nullopt, {"old"},
       {"thread open failed"}, "Codex did not finish opening its thread"},
  };
  for (const auto& c : cases) {
    Reader reader;
    // The seed makes a replaced list distinguishable from one that was never touched. With an
    // empty start, the failure cases could not show that the list is kept.
    reader.context.shared->completed_turns = {"old"};
    EXPECT_EQ(reader.feed(c.line), c.events) << c.name;
    EXPECT_EQ(reader.context.shared->thread_id, c.thread_id) << c.name;
    EXPECT_EQ(reader.context.shared->completed_turns, c.turns) << c.name;
    // Read after the feed, since the handler queues its commands while it processes the line.
    EXPECT_EQ(reader.command_kinds(), c.commands) << c.name;
    EXPECT_EQ(reader.context.shared->thread_open_error, c.open_error) << c.name;
  }
}

TEST(CodexMessages, AnswersGoToTheirSteerOrToTheFallback) {
  Reader reader;
  auto& shared = *reader.context.shared;
  // Steers wait under the id of their request, with the message text as value. The entry under 1
  // is planted to collide with the thread-open answer, which must take precedence.
  shared.pending_steers = {{1, "never a steer"}, {11, "first"}, {12, "second"}};
  // The second steer is answered first: matching goes by id and not by the order of sending. The
  // event returns the stored message along with the reason from the server.
  EXPECT_EQ(reader.feed(R"({"id":12,"error":{"message":"turn mismatch"}})"),
            Lines{R"(steerRejected {"message":"second","reason":"turn mismatch"})"});
  EXPECT_EQ(reader.feed(R"({"id":11,"result":{"turnId":"t"}})"), Lines{R"(steerAccepted {"message":"first"})"});
  // Settled entries are gone: a second answer is nobody's.
  EXPECT_EQ(reader.feed(R"({"id":11,"result":{}})"), Lines{});
  // With the entry gone, the same id falls through to the fallback, which reports an error message
  // as a plain error and stays silent on a result.
  EXPECT_EQ(reader.feed(R"({"id":11,"error":{"message":"late"}})"), Lines{R"(error "late")"});
  // Id 1 is only ever the thread-open answer.
  EXPECT_EQ(reader.feed(R"({"id":1,"result":{}})"), Lines{});
  // The planted entry is still there, so the answer with id 1 was not looked up among the steers.
  EXPECT_EQ(shared.pending_steers.count(1), 1u);
  // Ids that are not unsigned numbers are claimed by nobody.
  shared.pending_steers[7] = "seven";
  // All three resemble the waiting id 7: as a string, with a minus sign, and as a float.
  // Converting any of them loosely to 7 would settle a steer that was never answered.
  for (const auto* line : {R"({"id":"7","error":{"message":"string id"}})", R"({"id":-7,"error":{"message":"negative"}})",
                           R"({"id":7.0,"error":{"message":"float"}})"}) {
    const auto seen = reader.feed(line);
    // Stops the test here if the count is wrong, because the next line indexes the first element.
    ASSERT_EQ(seen.size(), 1u) << line;
    EXPECT_TRUE(seen[0].starts_with("error ")) << line;
  }
  // None of the three lines consumed the entry.
  EXPECT_EQ(shared.pending_steers.count(7), 1u);
  // An id that nothing waits for, with a result instead of an error, produces no event.
  EXPECT_EQ(reader.feed(R"({"id":0,"result":{"userAgent":"x"}})"), Lines{});
}

TEST(CodexMessages, ReasoningPartsAreSeparated) {
  // Builds a delta for item r1. The index members are pasted in as raw JSON, so a call can give an
  // index of the wrong type or add a second member; the text goes between quotes and must not need
  // escaping.
  const auto delta = [](const char* index_members, const char* text) {
    return std::string(R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r1",)") + index_members +
           R"(,"delta":")" + text + R"("}})";
  };
  // One reader takes the whole sequence, because a separator depends on the part that came before.
  // Using a new one for each line would never show a separator.
  Reader reader;
  Lines seen;
  for (const auto& line :
       {delta(R"("summaryIndex":0)", "A"), delta(R"("summaryIndex":0)", "B"), delta(R"("summaryIndex":7)", ""),
        delta(R"("summaryIndex":1)", "C"),
        // A present summaryIndex that is no number decides: no separator,
        // and the part is left as it was.
        delta(R"("summaryIndex":"x","contentIndex":1)", "D"), delta(R"("summaryIndex":1)", "E"),
        std::string(R"({"method":"item/reasoning/textDelta","params":{"itemId":"r2","contentIndex":1,"delta":"F"}})"),
        std::string(R"({"method":"turn/started","params":{}})"), delta(R"("summaryIndex":4)", "G")})
    for (auto& e : reader.feed(line)) seen.push_back(std::move(e));
  // A and B share part 0 and are joined directly. The empty delta for part 7 is ignored, so the
  // single separator before C comes from the step from 0 to 1. D leaves the part at 1, which is
  // why E follows without a separator. F has index 1 as well but belongs to r2, so it is set
  // apart. The new turn forgets the part, and G starts without a separator although its index is
  // 4.
  EXPECT_EQ(seen, (Lines{R"(reasoningDelta "A")", R"(reasoningDelta "B")", R"(reasoningDelta "\n\n")",
                         R"(reasoningDelta "C")", R"(reasoningDelta "D")", R"(reasoningDelta "E")",
                         R"(reasoningDelta "\n\n")", R"(reasoningDelta "F")", "turnStarted", R"(reasoningDelta "G")"}));
}

TEST(CodexMessages, ThreadScopedAndAccountNotifications) {
  struct Case {
    const char* name;
    // The thread the reader believes it serves. Left empty, it reproduces the time before the
    // thread is open.
    std::optional<std::string> thread_id;
    Lines lines;
    Lines events;
  };
  // The thread id of a notification is compared with the known one, absence included: with no
  // known thread, a name without id is taken and one for "th" is dropped. In the rate-limit case,
  // 300 minutes become "5-hour limit" as 300 / 60 = 5, and a window without usedPercent gives no
  // event. A failed MCP server is reported only when it has an error text, with "MCP" in place of
  // a name that is absent or no string.
  const std::vector<Case> cases = {
      {"a thread name counts only for this thread",
       "th",
       {R"({"method":"thread/name/updated","params":{"threadId":"other","threadName":"No"}})",
        R"({"method":"thread/name/updated","params":{"threadName":"No id"}})",
        R"({"method":"thread/name/updated","params":{"threadId":"th","threadName":""}})",
        R"({"method":"thread/name/updated","params":{"threadId":"th","threadName":5}})"},
       {R"(autoTitleUpdated "")", "autoTitleUpdated"}},
      {"a name without thread id counts while none is known",
       std::nullopt,
       {R"({"method":"thread/name/updated","params":{"threadName":"Early"}})",
        R"({"method":"thread/name/updated","params":{"threadId":"th","threadName":"No"}})"},
       {R"(autoTitleUpdated "Early")"}},
      {"goal notifications of this thread",
       "th",
       {R"({"method":"thread/goal/updated","params":{"threadId":"th","goal":{"objective":"Ship","status":"paused"}}})",
        R"({"method":"thread/goal/updated","params":{"threadId":"th","goal":{"objective":"Ship","status":"sleepy"}}})",
        R"({"method":"thread/goal/updated","params":{"threadId":"x","goal":{"objective":"No","status":"active"}}})",
        R"({"method":"thread/goal/cleared","params":{"threadId":"x"}})",
        R"({"method":"thread/goal/cleared","params":{"threadId":"th"}})"},
       {R"(goalUpdated {"objective":"Ship","status":"paused","tokensUsed":0,"timeUsedSeconds":0})", "goalUpdated"}},
      {"a failed MCP server with or without its name; other statuses say nothing",
       std::nullopt,
       {R"({"method":"mcpServer/startupStatus/updated","params":{"status":"failed","error":"boom"}})",
        R"({"method":"mcpServer/startupStatus/updated","params":{"name":"docs","status":"failed","error":"gone"}})",
        R"({"method":"mcpServer/startupStatus/updated","params":{"name":7,"status":"failed","error":"odd"}})",
        R"({"method":"mcpServer/startupStatus/updated","params":{"name":"docs","status":"failed"}})",
        R"({"method":"mcpServer/startupStatus/updated","params":{"name":"docs","status":"ready","error":"x"}})"},
       {R"(error "MCP: boom")", R"(error "docs: gone")", R"(error "MCP: odd")"}},
      {"command output streams by item id",
       std::nullopt,
       {R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":"out"}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"c1","delta":""}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"itemId":3,"delta":"x"}})"},
       {R"(backgroundWork {"type":"outputDelta","key":{"kind":"process","providerId":"c1"},"delta":"out"})"}},
      {"rate limits with a usable window",
       std::nullopt,
       {R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"usedPercent":42.5,"windowDurationMins":300,"resetsAt":1800},"planType":"plus"}}})",
        R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"primary":{"windowDurationMins":300},"planType":"plus"}}})",
        R"({"method":"account/rateLimits/updated","params":{}})"},
       {R"(planUsageUpdated {"planLabel":"Plus","windows":[{"label":"5-hour limit","percent":42.5,"resetsAt":1800}]})"}},
      {"items without one are nothing; a reasoning item is no activity",
       std::nullopt,
       {R"({"method":"item/started","params":{}})",
        R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r"}}})"},
       {}},
  };
  for (const auto& c : cases) {
    Reader reader;
    // Must be set before the first line, since the handler decides from it whether a notification
    // concerns this thread.
    reader.context.shared->thread_id = c.thread_id;
    Lines seen;
    for (const auto& line : c.lines)
      for (auto& e : reader.feed(line)) seen.push_back(std::move(e));
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

// A command item feeds two views at once, a background-work entry and an activity, and the
// background entry is sent first.
TEST(CodexMessages, ItemsBecomeActivitiesAndBackgroundWork) {
  Reader reader;
  const auto started = reader.feed(
      R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"call_1","command":"/bin/bash -lc 'ls'","cwd":"/w","processId":"42","status":"inProgress"}}})");
  // Guards the indexing below: with fewer events the test ends here instead of reading past the
  // end.
  ASSERT_EQ(started.size(), 2u);
  // The item id call_1 serves as both the provider id and the origin activity, while the processId
  // 42 becomes the controlId. The two zero times come from steady(), not from the handler.
  EXPECT_EQ(started[0],
            R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"call_1"},"title":"/bin/bash -lc 'ls'","detail":null,"command":"/bin/bash -lc 'ls'","cwd":"/w","output":null,"outputTruncated":false,"startedAtMs":0,"updatedAtMs":0,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"42","originActivityId":"call_1","role":null,"model":null,"parentId":null,"status":"running"})");
  // Only the kind of the event is checked; its content is left open.
  EXPECT_TRUE(started[1].starts_with("richActivity ")) << started[1];
  // This item has no status of its own, and exit code 1 still has to give "failed". The id matches
  // the started item, so the update carries the same key.
  const auto completed = reader.feed(
      R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_1","command":"ls","cwd":"/w","aggregatedOutput":"boom\n","exitCode":1,"durationMs":12}}})");
  ASSERT_EQ(completed.size(), 2u);
  // Looks for single members instead of the whole text, so the check does not depend on the
  // remaining fields.
  EXPECT_NE(completed[0].find(R"("exitCode":1)"), std::string::npos) << completed[0];
  EXPECT_NE(completed[0].find(R"("durationMs":12)"), std::string::npos) << completed[0];
  EXPECT_NE(completed[0].find(R"("status":"failed")"), std::string::npos) << completed[0];
  // Web-search results are kept for the citations of the same turn.
  reader.feed(
      R"({"method":"item/completed","params":{"item":{"type":"webSearch","id":"ws","query":"q","results":[{"ref_id":"turn0search0","url":"https://a.example/"}]}}})");
  EXPECT_FALSE(reader.text.reference_urls.empty());
}

// A line with both a method and an id is a request from the server. It either becomes an event for
// the user, or is answered at once by a queued command. Without an id the same methods lead to
// neither.
TEST(CodexMessages, ServerRequests) {
  struct Case {
    const char* name;
    std::string line;
    Lines events;
    Lines commands;
  };
  // The three choices are the same for each approval case, so their text is shared. It is inserted
  // without a closing brace, which each case adds itself.
  const std::string options =
      R"("options":[{"id":"accept","label":"Allow once","allow":true},{"id":"acceptForSession","label":"Allow for session","allow":true},{"id":"decline","label":"Deny","allow":false}])";
  // What matters is that the id is present, not its value: null makes a request whose requestId is
  // the text "null", and 0 is as good as 3. A blank question counts as unreadable, and when no
  // readable one is left the request gets an answer with 0 entries and no event. A question
  // without a header is shown with "Question".
  const std::vector<Case> cases = {
      {"a command approval",
       R"({"method":"item/commandExecution/requestApproval","id":0,"params":{"command":"/bin/bash -lc 'touch x'","reason":"r"}})",
       {R"(permission {"requestId":"0","title":"Command approval","detail":"/bin/bash -lc 'touch x'",)" + options + "}"},
       {}},
      {"a command approval without command",
       R"({"method":"item/commandExecution/requestApproval","id":"c","params":{}})",
       {R"(permission {"requestId":"c","title":"Command approval","detail":"Run a command",)" + options + "}"},
       {}},
      {"a file-change approval with its reason",
       R"({"method":"item/fileChange/requestApproval","id":3,"params":{"reason":"write a.txt"}})",
       {R"(permission {"requestId":"3","title":"File change approval","detail":"write a.txt",)" + options + "}"},
       {}},
      {"every other approval is shown as a file change",
       R"({"method":"item/permissions/requestApproval","id":null,"params":{"permissions":{}}})",
       {R"(permission {"requestId":"null","title":"File change approval","detail":"Apply the proposed file changes",)" +
        options + "}"},
       {}},
      {"an approval without id is a notification", R"({"method":"item/fileChange/requestApproval","params":{}})", {}, {}},
      {"an elicitation with a number id is refused",
       R"({"method":"mcpServer/elicitation/request","id":5,"params":{}})",
       {},
       {"refuse 5"}},
      {"an elicitation with a string id is refused under that id",
       R"({"method":"mcpServer/elicitation/request","id":"x","params":{}})",
       {},
       {R"(refuse "x")"}},
      {"an older-API approval is refused too", R"({"method":"execCommandApproval","id":{"a":1}})", {}, {R"(refuse {"a":1})"}},
      {"a question without a readable question gets the empty answer",
       R"({"method":"item/tool/requestUserInput","id":9,"params":{"questions":[{"question":"  ","id":"q"}]}})",
       {},
       {"respondUserInput 9 0"}},
      {"a question request without questions",
       R"({"method":"item/tool/requestUserInput","id":"u","params":{}})",
       {},
       {"respondUserInput u 0"}},
      {"two readable questions",
       R"({"method":"item/tool/requestUserInput","id":4,"params":{"questions":[{"id":"a","header":"H","question":"One?","options":[{"label":"Yes"}]},{"id":"b","question":"Two?"}]}})",
       {R"(userInputRequested {"requestId":"4","questions":[{"id":"a","header":"H","question":"One?","options":[{"label":"Yes"}],"multiSelect":false},{"id":"b","header":"Question","question":"Two?","options":[],"multiSelect":false}]})"},
       {}},
      {"a question request without id is dropped",
       R"({"method":"item/tool/requestUserInput","params":{"questions":[{"question":"One?"}]}})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    Reader reader;
    EXPECT_EQ(reader.feed(c.line), c.events) << c.name;
    // Checked for each case, so an approval that reaches the user must not also be refused behind
    // their back.
    EXPECT_EQ(reader.command_kinds(), c.commands) << c.name;
  }
}

// A goal answer carries nothing about what was asked. Its meaning comes from the pending entry
// stored under the request id, so the same empty result can mean a cleared goal or a set with
// nothing to report.
TEST(CodexMessages, GoalAnswers) {
  using namespace pending_goal;
  const std::string goal = R"({"objective":"Ship it","status":"active","tokensUsed":3,"timeUsedSeconds":4})";
  const std::string goal_event = R"(goalUpdated {"objective":"Ship it","status":"active","tokensUsed":3,"timeUsedSeconds":4})";
  struct Case {
    const char* name;
    // What is registered under id 20 before the answer arrives; it selects how that answer is
    // read.
    PendingGoalRequest pending;
    std::string answer;
    Lines events;
    Lines commands;
    // Expected value of the flag that marks goals as unsupported by the server.
    bool unsupported;
  };
  // Only a refused refresh sets the flag, and it goes by the message without regard to case:
  // "Method Not Found: thread/goal/get" and "UNSUPPORTED" match, "busy" does not. The quiet
  // refresh still sets it while hiding the error. For a replace, the stored objective and status
  // come back as a set command once the clear has succeeded; if the clear fails, the old goal is
  // left alone and no set follows.
  const std::vector<Case> cases = {
      {"a refresh reports the goal", Refresh{}, R"({"id":20,"result":{"goal":)" + goal + "}}", {goal_event}, {}, false},
      {"a refresh without a goal reports none", Refresh{}, R"({"id":20,"result":{"goal":null}})", {"goalUpdated"}, {},
       false},
      {"a refused refresh marks goals unsupported and says so", Refresh{},
       R"({"id":20,"error":{"code":-32601,"message":"Method Not Found: thread/goal/get"}})",
       {R"(error "Method Not Found: thread/goal/get")"}, {}, true},
      {"a quiet refresh says nothing", Refresh{true}, R"({"id":20,"error":{"message":"UNSUPPORTED"}})", {}, {}, true},
      {"another refresh error leaves the flag", Refresh{}, R"({"id":20,"error":{"message":"busy"}})",
       {R"(error "busy")"}, {}, false},
      {"a set reports its goal", Set{}, R"({"id":20,"result":{"goal":)" + goal + "}}", {goal_event}, {}, false},
      {"a set without a readable goal says nothing", Set{}, R"({"id":20,"result":{}})", {}, {}, false},
      {"a refused set does not mark the flag", Set{}, R"({"id":20,"error":{"message":"method not found"}})",
       {R"(error "method not found")"}, {}, false},
      {"a clear reports no goal", Clear{}, R"({"id":20,"result":{}})", {"goalUpdated"}, {}, false},
      {"the clear of a replace is followed by its set", ClearBeforeSet{"Ship it", protocol::ThreadGoalStatus::paused},
       R"({"id":20,"result":{}})", {"goalUpdated"},
       {R"(goal {"kind":"set","objective":"Ship it","status":"paused","replace":false})"}, false},
      {"a failed clear of a replace sets nothing", ClearBeforeSet{"Ship it", std::nullopt},
       R"({"id":20,"error":{"message":"no"}})", {R"(error "no")"}, {}, false},
  };
  for (const auto& c : cases) {
    Reader reader;
    // The key has to equal the id in the answers, or the line would go to the fallback.
    reader.context.shared->goal_requests.requests.emplace(20, c.pending);
    EXPECT_EQ(reader.feed(c.answer), c.events) << c.name;
    EXPECT_EQ(reader.command_kinds(), c.commands) << c.name;
    EXPECT_EQ(reader.context.shared->goal_requests.unsupported, c.unsupported) << c.name;
    // The entry is removed on success and on failure alike, so one request is settled by one
    // answer.
    EXPECT_TRUE(reader.context.shared->goal_requests.requests.empty()) << c.name;
  }
}

// Two kinds of request wait in one table: lists, known by id alone, and stops, which also keep the
// key of their process because the answer does not name it.
TEST(CodexMessages, BackgroundTerminalAnswers) {
  const std::string terminal = R"({"itemId":"i1","processId":"77","command":"sleep 9"})";
  struct Case {
    const char* name;
    bool list;  // else a stop of process "p"
    std::string answer;
    Lines events;
    bool unsupported;
  };
  // The stop answer holds no details, so the item is built from the stored key: an empty title,
  // null fields and the status "stopped".
  const std::string stopped =
      R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"p"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"startedAtMs":0,"updatedAtMs":0,"durationMs":null,"exitCode":null,"background":true,"canStop":false,"controlId":null,"originActivityId":null,"role":null,"model":null,"parentId":null,"status":"stopped"})";
  const std::string listed =
      R"(backgroundWork {"type":"reconcileProcesses","items":[{"key":{"kind":"process","providerId":"i1"},"title":"sleep 9","detail":null,"command":"sleep 9","cwd":null,"output":null,"outputTruncated":false,"startedAtMs":0,"updatedAtMs":0,"durationMs":null,"exitCode":null,"background":true,"canStop":true,"controlId":"77","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"}]})";
  // An empty reconcile list is a statement of its own, that no process is running, and so differs
  // from sending nothing.
  const std::string none = R"(backgroundWork {"type":"reconcileProcesses","items":[]})";
  // The list is looked for in result.data, then result.items, then result. The search ends at the
  // first that exists: with data as an object the valid items array beside it is ignored and the
  // list comes out empty. For a stop, only an explicit "terminated":false counts as a failure; a
  // missing member is read as stopped.
  const std::vector<Case> cases = {
      {"a list from result.data", true, R"({"id":30,"result":{"data":[)" + terminal + "]}}", {listed}, false},
      {"then result.items", true, R"({"id":30,"result":{"items":[)" + terminal + "]}}", {listed}, false},
      {"then result itself", true, R"({"id":30,"result":[)" + terminal + "]}", {listed}, false},
      {"the first that exists is used even when no array", true,
       R"({"id":30,"result":{"data":{},"items":[)" + terminal + "]}}", {none}, false},
      {"an empty list still reconciles", true, R"({"id":30,"result":{"data":[]}})", {none}, false},
      {"an unknown method marks the list unsupported, quietly", true,
       R"({"id":30,"error":{"message":"Unsupported method"}})", {}, true},
      {"another list error says nothing", true, R"({"id":30,"error":{"message":"busy"}})", {}, false},
      {"a stop that found nothing running", false, R"({"id":30,"result":{"terminated":false}})",
       {R"(backgroundWork {"type":"stopFailed","key":{"kind":"process","providerId":"p"},"message":"The process is no longer running."})"},
       false},
      {"a stop without word", false, R"({"id":30,"result":{}})", {stopped}, false},
      {"a stop answered true", false, R"({"id":30,"result":{"terminated":true}})", {stopped}, false},
      {"a failed stop", false, R"({"id":30,"error":{"message":"no such process"}})",
       {R"(backgroundWork {"type":"stopFailed","key":{"kind":"process","providerId":"p"},"message":"no such process"})"},
       false},
  };
  for (const auto& c : cases) {
    Reader reader;
    auto& table = reader.context.shared->background_requests;
    // Registers id 30 in just one of the two sets, as the lookup decides from membership whether
    // the answer is a list or a stop.
    if (c.list) table.list_requests.insert(30);
    else table.stop_requests.emplace(30, protocol::BackgroundWorkKey{protocol::BackgroundWorkKind::process, "p"});
    EXPECT_EQ(reader.feed(c.answer), c.events) << c.name;
    // Only the list request with an unknown method sets this flag; a failed stop leaves it as it
    // was.
    EXPECT_EQ(table.unsupported, c.unsupported) << c.name;
    EXPECT_TRUE(table.list_requests.empty() && table.stop_requests.empty()) << c.name;
  }
  // Goal and background tables come before the thread-open answer.
  Reader reader;
  // Id 1 would otherwise be read as the answer to opening the thread. Registered as a list request
  // it must be claimed by the table, which shows in the reconcile event and in the thread id
  // staying empty.
  reader.context.shared->background_requests.list_requests.insert(1);
  EXPECT_EQ(reader.feed(R"({"id":1,"result":{"data":[]}})"), Lines{none});
  EXPECT_EQ(reader.context.shared->thread_id, std::nullopt);
}

// ------------------------------------------------------------ over a pipe

// Everything the reader reports for `bytes` written to its pipe.
Lines read_bytes(const std::string& bytes, const std::shared_ptr<CodexShared>& shared = std::make_shared<CodexShared>()) {
  int fds[2];
  // The flag keeps both ends from being inherited by a program started through exec, where a
  // leftover write end would hold off the end of the stream.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
  // The descriptor is copied into the lambda and handed to a UniqueFd, so this function does not
  // close the read end itself. The senders, the shared state and the bytes are used by reference
  // or copied inside the threads, so both threads must be joined before this function returns.
  std::thread reader([&, fd = fds[0]]() mutable {
    read_codex_stdout(CodexReaderContext{event_sender, command_sender, shared}, platform::UniqueFd(fd));
  });
  // Writing needs its own thread because a pipe holds a limited amount: a large input blocks the
  // writer until the reader has taken some of it. Closing the write end after the loop is what
  // lets the reader see the end of the stream.
  std::thread writer([&, fd = fds[1]] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // A write may accept fewer bytes than offered, so the loop drops what was taken and offers
      // the rest. An error ends the loop, and the descriptor is still closed.
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
  // The writer finishes once its bytes are taken and then closes its end, after which the reader
  // can reach the end and finish too. Events are collected only after both joins, so a
  // non-blocking drain sees them all.
  writer.join();
  reader.join();
  Lines seen;
  while (auto event = event_receiver.try_recv()) seen.push_back(describe(*event));
  return seen;
}

TEST(CodexReader, LinesOverAPipe) {
  // A small valid line that marks in the results which parts of the stream were still being read.
  const std::string delta = R"({"method":"item/agentMessage/delta","params":{"delta":"x"}})";
  // Empty and blank lines are skipped, and the carriage return before a newline does no harm. The
  // lone brace is reported as invalid JSON, yet reading goes on. The last line has no newline and
  // still counts, as the end of the stream closes it.
  EXPECT_EQ(read_bytes("\n   \r\n" + delta + "\r\n{\n" + delta),
            (Lines{R"(textDelta "x")", R"(error "Codex sent invalid JSON: EOF while parsing an object at line 1 column 1")",
                   R"(textDelta "x")"}));
  // Bytes that are not UTF-8 end the use of the stream, which is still
  // drained to its end.
  std::string bad = delta + "\n\xff\xfe\n";
  // Each round adds 60 bytes, 120000 in all, which is more than the 65536 a Linux pipe holds by
  // default. A reader that stopped reading at the bad bytes would leave the writer blocked, or,
  // with the read end closed, make it fail with SIGPIPE.
  for (int i = 0; i < 2000; ++i) bad += delta + "\n";
  // Only the line before the bad bytes is reported, followed by one error; the 2000 valid lines
  // after it are drained without events.
  EXPECT_EQ(read_bytes(bad), (Lines{R"(textDelta "x")",
                                    R"(error "Codex transport read failed: stream did not contain valid UTF-8")"}));
}

TEST(CodexStderr, LinesThatReport) {
  struct Case {
    std::string line;
    // No value means the line is not worth a report. An empty string is a different outcome: the
    // last case is recognised as an error line with nothing after its prefix.
    std::optional<std::string> report;
  };
  // Terminal sequences are removed first, both colours and hyperlinks, whether the latter end in
  // BEL or in ESC and a backslash. Then the text after the marker is kept: "a warning: low" gives
  // "low", while colons inside the message survive, as in "server crashed: exit 1". The word
  // "error" within a sentence is not enough. When adding cases, mind that a C++ \x escape swallows
  // all hex digits that follow, so split the literal before a letter from a to f.
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00Z ERROR codex_core::mcp: server crashed: exit 1", "server crashed: exit 1"},
      {"\x1b[2m2026-12-15T23:55:04Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mcodex_app_server\x1b[0m\x1b[2m:\x1b[0m Codex could "
       "not find bubblewrap on PATH.",
       "Codex could not find bubblewrap on PATH."},
      {"\x1b]8;;https://x\x07link\x1b]8;;\x1b\\ fatal: gone", "gone"},
      {"Error: transport channel closed", std::nullopt},
      {"ERROR: something: Missing Authorization Header", std::nullopt},
      // Codex 0.172.0's log line for a command the user declined.
      {"\x1b[2m2026-12-17T05:29:45Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mcodex_core::tools::router\x1b[0m\x1b[2m:\x1b[0m "
       "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mexec_command failed: CreateProcess { message: \"Rejected(\\\"rejected by "
       "user\\\")\" }",
       std::nullopt},
      {"eRRor: bad config", "bad config"},
      {"mcp startup incomplete for docs", "mcp startup incomplete for docs"},
      {"\u26a0 heads up: disk", "disk"},
      {"a warning: low", "low"},
      {"open x: No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {"there was an error in the sentence", std::nullopt},
      {"INFO ready", std::nullopt},
      {"2026 ERROR codex_core::x: ", ""},
  };
  // The function gets one line without its newline and keeps no state between cases. The raw line
  // is printed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(codex_stderr_report(c.line), c.report) << c.line;
}

}  // namespace
}  // namespace orvo::providers::codex
