// Session updates as the front end sees them: each notification's event,
// the tool-call memory between updates, Fx's start-of-turn notices, and a
// session load's replay kept out of sight.

#include "providers/acp/update.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;

// A tool-call item as its main fields; the id is fresh each time.
std::string describe_update_event(protocol::RuntimeEvent& event) {
  // Events other than tool calls keep the plain form of describe, which is the event's name
  // followed by its JSON payload.
  auto text = test_support::describe(event);
  const auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&event);
  if (!rich) return text;
  // The id cannot be part of an expected string because it changes on each run, so all that is
  // checked is that there is one.
  EXPECT_FALSE(rich->item.id.is_nil());
  // The payload starts after the first blank. If there is no blank, find gives npos, adding 1
  // wraps to 0 and the whole text is parsed; text that does not parse is returned unchanged.
  auto payload = json::parse(text.substr(text.find(' ') + 1));
  if (!payload) return text;
  std::string out = "rich";
  // The fields come in this fixed order, and the expected strings depend on it. A missing key
  // prints as "-" and a key with a null value as null, so a call without output reads: rich "t1"
  // "command" "Run tests" - false false.
  for (const char* key : {"source_id", "kind", "title", "output", "failed", "complete"}) {
    const auto* value = payload->find(key);
    out += " " + (value ? json::to_string(*value) : std::string("-"));
  }
  return out;
}

// Takes what is already queued and does not wait, which is enough because
// handle_acp_session_update has returned by then.
std::vector<std::string> drain_events(protocol::RuntimeEventReceiver& receiver) {
  std::vector<std::string> seen;
  while (auto event = receiver.try_recv()) seen.push_back(describe_update_event(*event));
  return seen;
}

// The state lives as long as the object, while each feed opens a new channel. Remembered tool
// calls and the output flag therefore carry over from one feed to the next, but a feed returns
// only the events of its own updates.
struct Updates {
  AcpUpdateState state;
  std::vector<std::string> feed(std::initializer_list<const char*> updates, ProviderKind kind = ProviderKind::cursor) {
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    for (const char* update : updates) {
      // The tables hold only the inner update; here it gets the envelope with the session id that
      // the handler expects.
      auto parsed = json::parse(std::string(R"({"sessionId":"s","update":)") + update + "}");
      EXPECT_TRUE(parsed) << update;
      // An update that does not parse is reported as a failure and left out, and the remaining
      // ones are still fed.
      if (parsed) handle_acp_session_update(*parsed, state, events, kind);
    }
    return drain_events(receiver);
  }
};

TEST(AcpSessionUpdate, OneNotificationOneEvent) {
  struct Case {
    const char* name;
    const char* update;
    std::vector<std::string> events;
  };
  // An empty list means that the update is swallowed. A title that is empty or null is still
  // passed on, and only a missing title key gives no event. Commands without a string name are
  // dropped one by one, and if none is left there is no event. For usage, zero, negative and
  // fractional numbers count as absent: used 0 with size 200000 reports only the window, and if
  // both are absent nothing is sent.
  const std::vector<Case> cases = {
      {"message chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})",
       {R"(textDelta "Hi")"}},
      {"thought chunk", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
       {R"(reasoningDelta "hmm")"}},
      {"image chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA=="}})", {}},
      {"empty text", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", {}},
      {"text of another type", R"({"sessionUpdate":"agent_message_chunk","content":{"text":7}})", {}},
      {"plan", R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})",
       {R"(activity {"id":"acp-plan","kind":"plan","title":"Plan updated","detail":null,"complete":false})"}},
      {"title", R"({"sessionUpdate":"session_info_update","title":"Fix the build"})",
       {R"(autoTitleUpdated "Fix the build")"}},
      {"empty title", R"({"sessionUpdate":"session_info_update","title":""})", {R"(autoTitleUpdated "")"}},
      {"null title", R"({"sessionUpdate":"session_info_update","title":null})", {"autoTitleUpdated"}},
      {"no title", R"({"sessionUpdate":"session_info_update","updatedAt":"x"})", {}},
      {"commands",
       R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"Set up"},
           {"name":"compact"},{"description":"nameless"},{"name":3},"x"]})",
       {R"(availableCommands [{"name":"init","description":"Set up"},{"name":"compact"}])"}},
      {"no usable command", R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":null}]})", {}},
      {"empty command list", R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", {}},
      {"usage", R"({"sessionUpdate":"usage_update","used":5000,"size":200000,"cost":{"amount":1}})",
       {R"(usageUpdated {"contextTokens":5000,"contextWindow":200000})"}},
      {"usage: zero used is absent", R"({"sessionUpdate":"usage_update","used":0,"size":200000})",
       {R"(usageUpdated {"contextTokens":null,"contextWindow":200000})"}},
      {"usage: zero size is absent", R"({"sessionUpdate":"usage_update","used":5000,"size":0})",
       {R"(usageUpdated {"contextTokens":5000,"contextWindow":null})"}},
      {"usage: both zero", R"({"sessionUpdate":"usage_update","used":0,"size":0})", {}},
      {"usage: negative and fractional", R"({"sessionUpdate":"usage_update","used":-1,"size":2.5})", {}},
      {"current mode", R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})", {}},
      {"user chunk", R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}})", {}},
      {"no kind", R"({"content":{"type":"text","text":"x"}})", {}},
      {"kind not a string", R"({"sessionUpdate":1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New state for each case, so that no output flag or remembered call from an earlier row
    // affects the next.
    Updates updates;
    EXPECT_EQ(updates.feed({c.update}), c.events);
  }
}

// Each case feeds its updates in order into one state and then also checks how many tool calls are
// still remembered.
TEST(AcpSessionUpdate, ToolCalls) {
  struct Case {
    const char* name;
    std::vector<const char*> updates;
    std::vector<std::string> events;
    std::size_t remembered;
  };
  // A call with an id is remembered until its status is completed or failed. In the first case the
  // completion names neither kind nor title and takes both from the opening update, after which
  // nothing is remembered. In the second case t1 is forgotten after "failed", so the third update
  // gets the defaults and is remembered anew, which leaves 1. A title can refine the kinds other
  // and search, as "ls" turns a search into fileList, but "bash" does not change a read. An empty
  // content array suppresses rawOutput, while a null one lets it through.
  const std::vector<Case> cases = {
      {"execute, then a completion that inherits kind and title",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"Run tests","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"ok"})"},
       {R"(rich "t1" "command" "Run tests" - false false)", R"(rich "t1" "command" "Run tests" "ok" false true)"},
       0},
      {"an update after the final one starts from the defaults",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","title":"Read a.txt"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"denied"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1"})"},
       {R"(rich "t1" "fileRead" "Read a.txt" - false false)",
        R"(rich "t1" "fileRead" "Read a.txt" "denied" true true)", R"(rich "t1" "tool" "Tool" - false false)"},
       1},
      {"kind other with a title that names a tool",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"other","title":"grep"})"},
       {R"(rich "t2" "fileSearch" "grep" - false false)"},
       1},
      {"kind search refined, kind read not",
       {R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"search","title":"ls"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"b","kind":"read","title":"bash"})"},
       {R"(rich "a" "fileList" "ls" - false false)", R"(rich "b" "fileRead" "bash" - false false)"},
       2},
      {"nothing known: tool and Tool, no id remembered",
       {R"({"sessionUpdate":"tool_call"})"},
       {R"(rich null "tool" "Tool" - false false)"},
       0},
      {"a title in rawInput wins",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t3","kind":"edit","title":"Edit","rawInput":{"title":" From input "}})"},
       {R"(rich "t3" "fileChange" "From input" - false false)"},
       1},
      {"the earlier title stands in for an empty one",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t4","kind":"think","title":"Think"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t4","title":"","status":"in_progress"})"},
       {R"(rich "t4" "reasoning" "Think" - false false)", R"(rich "t4" "reasoning" "Think" - false false)"},
       1},
      {"content wins over rawOutput, even empty",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t5","kind":"fetch","status":"completed","content":[],"rawOutput":"raw"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t6","kind":"fetch","status":"completed","content":null,"rawOutput":"raw"})"},
       {R"(rich "t5" "search" "Tool" - false true)", R"(rich "t6" "search" "Tool" "raw" false true)"},
       0},
      {"values of the wrong type count as absent",
       {R"({"sessionUpdate":"tool_call","toolCallId":7,"kind":1,"title":["x"],"status":"completed"})"},
       {R"(rich null "tool" "Tool" - false true)"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updates updates;
    std::vector<std::string> events;
    for (const char* update : c.updates)
      for (auto& e : updates.feed({update})) events.push_back(std::move(e));
    EXPECT_EQ(events, c.events);
    // Finished calls and calls without an id must not stay behind. Two open calls with different
    // ids, as in the case with a and b, leave 2.
    EXPECT_EQ(updates.state.tool_calls.size(), c.remembered);
  }
}

// A tool call's `content` as the agents send it: content blocks wrapped in
// {"type":"content"} entries, beside diff and terminal entries. The output
// is the wrapped text, not the wrapper; a failed call's detail is its first
// line.
TEST(AcpSessionUpdate, ToolCallContent) {
  const auto wrapped = [](const std::string& block) { return R"({"type":"content","content":)" + block + "}"; };
  // The text is pasted into JSON source without escaping, so a line break has to be passed as a
  // backslash and an n; the parser turns it into the real one.
  const auto text = [&](const std::string& t) { return wrapped(R"({"type":"text","text":")" + t + "\"}"); };
  const std::string image = wrapped(R"({"type":"image","data":"QUJD","mimeType":"image/jpeg"})");
  const std::string diff = R"({"type":"diff","path":"/w/a.txt","oldText":"x","newText":"y"})";
  // Blocks that are not text or images are shown as indented JSON with two spaces per level and
  // the keys in the order they arrived.
  const std::string diff_text =
      "{\n  \"type\": \"diff\",\n  \"path\": \"/w/a.txt\",\n  \"oldText\": \"x\",\n  \"newText\": \"y\"\n}";
  const std::string terminal = R"({"type":"terminal","terminalId":"term-1"})";
  const std::string terminal_text = "{\n  \"type\": \"terminal\",\n  \"terminalId\": \"term-1\"\n}";
  const std::string rejected = "The user rejected permission to use this specific tool call.";
  struct Case {
    const char* name;
    std::string status;
    std::string content;
    std::optional<std::string> output;
    std::optional<std::string> detail;
    std::vector<std::string> images;
  };
  // Text pieces are joined with a blank line between them and the ends are trimmed: a line break,
  // "  exit 2  " and "more" become output that starts at "exit 2". Images go into their own list
  // as data URLs and leave no gap in the text, so in the mixed case the diff is followed directly
  // by the terminal. Detail is set only for failed calls that have output; there it is the first
  // non-blank line, trimmed, hence "exit 2" without the trailing blanks.
  const std::vector<Case> cases = {
      {"text, as a command's output", "completed", "[" + text("fake-tool-ran\\n") + "]", "fake-tool-ran", {}, {}},
      {"text of a denied call", "failed", "[" + text(rejected) + "]", rejected, rejected, {}},
      {"a failed call's detail is its first non-blank line", "failed", "[" + text("\\n  exit 2  \\nmore") + "]",
       "exit 2  \nmore", "exit 2", {}},
      {"texts joined", "completed", "[" + text("one") + "," + text("two") + "]", "one\n\ntwo", {}, {}},
      {"an image inside content", "completed", "[" + text("a") + "," + image + "]", "a", {},
       {"data:image/jpeg;base64,QUJD"}},
      {"only an image", "completed", "[" + image + "]", std::nullopt, {}, {"data:image/jpeg;base64,QUJD"}},
      {"a block other than text shows as itself", "completed",
       "[" + wrapped(R"({"type":"resource_link","uri":"file:///w/a.txt","name":"a.txt"})") + "]",
       "{\n  \"type\": \"resource_link\",\n  \"uri\": \"file:///w/a.txt\",\n  \"name\": \"a.txt\"\n}", {}, {}},
      {"a diff", "completed", "[" + diff + "]", diff_text, {}, {}},
      {"a terminal", "completed", "[" + terminal + "]", terminal_text, {}, {}},
      {"mixed, in order", "failed", "[" + text("ran") + "," + diff + "," + image + "," + terminal + "," + text("done") + "]",
       "ran\n\n" + diff_text + "\n\n" + terminal_text + "\n\ndone", "ran", {"data:image/jpeg;base64,QUJD"}},
      {"empty", "failed", "[]", std::nullopt, std::nullopt, {}},
      {"a wrapper without a block stays as it is", "completed", R"([{"type":"content","content":"bare"}])",
       "{\n  \"type\": \"content\",\n  \"content\": \"bare\"\n}", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each update also carries a rawOutput. The rows with only an image or an empty array expect
    // no output, which shows that content takes precedence even when it yields no text.
    const std::string update = R"({"sessionUpdate":"tool_call_update","toolCallId":"t","kind":"execute","status":")" +
                               c.status + R"(","content":)" + c.content + R"(,"rawOutput":{"output":"raw"}})";
    auto parsed = json::parse(R"({"sessionId":"s","update":)" + update + "}");
    ASSERT_TRUE(parsed) << update;
    AcpUpdateState state;
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    handle_acp_session_update(*parsed, state, events, ProviderKind::kimi);
    // The handler has already returned, so the event must be there without waiting. The two
    // assertions stop the test before a missing event or one of another type is dereferenced.
    auto event = receiver.try_recv();
    ASSERT_TRUE(event);
    const auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&*event);
    ASSERT_TRUE(rich) << test_support::describe(*event);
    EXPECT_EQ(rich->item.output, c.output);
    EXPECT_EQ(rich->item.detail, c.detail);
    EXPECT_EQ(rich->item.image_urls, c.images);
    EXPECT_EQ(rich->item.failed, c.status == "failed");
  }
}

// The flag follows from the kind of update, not from whether something is shown: an image chunk or
// an empty thought produces no event and still counts as output. For Kimi this flag decides
// whether a finished turn looks into the wire log.
TEST(AcpSessionUpdate, OutputMarksTheTurnBeforeItsContentIsRead) {
  for (const char* update : {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})",
                             R"({"sessionUpdate":"plan","entries":[]})", R"({"sessionUpdate":"tool_call"})",
                             R"({"sessionUpdate":"agent_thought_chunk","content":{"text":""}})"}) {
    Updates updates;
    updates.feed({update});
    EXPECT_TRUE(updates.state.turn_has_output) << update;
  }
  // Usage and title updates say nothing about an answer, so they leave the flag unset even though
  // both produce events.
  for (const char* update : {R"({"sessionUpdate":"usage_update","used":1})",
                             R"({"sessionUpdate":"session_info_update","title":"t"})"}) {
    Updates updates;
    updates.feed({update});
    EXPECT_FALSE(updates.state.turn_has_output) << update;
  }
}

TEST(AcpSessionUpdate, FxStartOfTurnNotices) {
  // Pastes the text into the JSON as it is, so it must not contain quotes or backslashes.
  const auto message = [](const char* text) {
    return std::string(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + text + "\"}}";
  };
  const auto context = message("[context] loaded 3 files");
  const auto skills = message("skill discovery warning: none found");
  // Lacks the blank after the bracket. That blank is part of the prefix, so this message is not
  // taken for a notice.
  const auto bare = message("[context]");
  const auto thought = std::string(R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"t"}})");
  struct Case {
    const char* name;
    ProviderKind kind;
    std::vector<std::string> updates;
    std::vector<std::string> events;
  };
  // Notices are dropped only for Fx and only while the turn has no output. In the second case the
  // first context message is dropped, the thought sets the output flag, and the same context
  // message is then shown as text.
  const std::vector<Case> cases = {
      {"both notices dropped before the first output", ProviderKind::fx, {context, skills}, {}},
      {"after a thought, a notice is text",
       ProviderKind::fx,
       {context, thought, context},
       {R"(reasoningDelta "t")", R"(textDelta "[context] loaded 3 files")"}},
      {"the prefix without its blank is text", ProviderKind::fx, {bare}, {R"(textDelta "[context]")"}},
      {"other agents show the notices",
       ProviderKind::kimi,
       {context, skills},
       {R"(textDelta "[context] loaded 3 files")", R"(textDelta "skill discovery warning: none found")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updates updates;
    std::vector<std::string> events;
    // The updates of a case go through one state, one feed at a time, because the output flag left
    // by one decides how the next is treated.
    for (const auto& update : c.updates)
      for (auto& e : updates.feed({update.c_str()}, c.kind)) events.push_back(std::move(e));
    EXPECT_EQ(events, c.events);
  }
  // A dropped notice does not count as output. If it did, the context notice would end the
  // filtering and the skill warning after it would be shown.
  Updates dropped;
  dropped.feed({context.c_str()}, ProviderKind::fx);
  EXPECT_FALSE(dropped.state.turn_has_output);
}

class AcpUpdatesThroughTheDriver : public test_support::AcpFixture {};

// The load's replay is not shown again, and nothing of it is remembered:
// a tool call replayed with a kind does not lend it to the live turn.
TEST_F(AcpUpdatesThroughTheDriver, ALoadReplayLeavesNoTrace) {
  // The replay describes t1 as an execute call titled "Old run" and leaves it unfinished. The live
  // turn then completes the same id without a kind or title, so anything remembered from the
  // replay would show up in that event.
  script(R"({"initialize":{"agentCapabilities":{"loadSession":true}},
             "load_updates":[{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}},
                             {"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"Old run"}],
             "prompts":[{"updates":[{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"},
                                    {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"new"}}]}]})");
  auto o = options();
  // The resume cursor makes the launch load an earlier session instead of opening a new one, and
  // the scripted replay comes with that load.
  o.provider_cursor = protocol::CursorResumeCursor{"old", std::nullopt};
  auto handle = launch(ProviderKind::cursor, std::move(o));
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("go");
  auto events = events_until("turnFinished");
  // The four events are turnStarted, the tool call, the text and turnFinished. The count is
  // asserted first because the checks below go by index.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "turnStarted");
  // Looks for a fragment because the item also has an id that changes on each run. The defaults
  // "tool" and "Tool", in place of a command titled "Old run", show that the replayed call was not
  // remembered.
  EXPECT_NE(events[1].find(R"("source_id":"t1","kind":"tool","title":"Tool")"), std::string::npos) << events[1];
  EXPECT_EQ(events[2], R"(textDelta "new")");
}

}  // namespace
}  // namespace orvo::providers::acp
