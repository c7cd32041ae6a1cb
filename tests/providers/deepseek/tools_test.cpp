/*
 * Runs tables of raw DeepSeek tool events through translate_deepseek_event and compares the
 * activities that come out as lines of text. translate_tool_steps numbers its events on from the
 * state's last_seq, so one state can be fed in several goes; the test of remembered calls uses
 * this to look at the stored arguments between a call and its result. A separate table hands job
 * lists to read_deepseek_jobs with a fixed time and compares the items as describe_job words them.
 * The job rows use no translation state.
 */
#include "providers/deepseek/tools.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "providers/deepseek/events.hpp"
#include "tests/providers/deepseek/translation.hpp"

namespace orvo::providers::deepseek {
namespace {

// One "tool/call" or "tool/result" event: its data and the view sent beside it.
struct ToolStep {
  const char* type;
  const char* data;
  // Null sends the event with no view at all. That is a different case from a view whose JSON
  // lacks the member "view", which has a row of its own.
  const char* view = nullptr;
};

// Builds an event from each step, translates it, and returns the lines for what was sent. The
// final s.sent() drains the channel, so a second call on the same state returns just its own
// lines.
std::vector<std::string> translate_tool_steps(DeepSeekTranslationState& s, const std::vector<ToolStep>& steps) {
  // An event whose seq is not above last_seq is dropped, so numbering starts one past it. The sum
  // is done signed, before the cast: a last_seq of -1 gives 0.
  auto seq = static_cast<std::uint64_t>(s.state.last_seq + 1);
  for (const auto& step : steps) {
    json::Value event{json::Object{}};
    event.insert("seq", seq++);
    event.insert("type", step.type);
    event.insert("data", test_support::parse(step.data));
    // Kept in a named local because the next line passes its address. Without a view it holds null
    // and a null pointer goes out instead.
    const auto view = step.view ? test_support::parse(step.view) : json::Value{};
    translate_deepseek_event(event, step.view ? &view : nullptr, s.events(), s.state);
  }
  return s.sent();
}

// A call gives a running activity and its result a complete one with the same source id. The
// result's event carries neither name nor arguments; these come from the remembered call, which is
// why a repeated result, arriving after the call is forgotten, shows as tool with the title
// "tool".
TEST(DeepSeekToolTranslation, CallsAndResultsGiveOneActivityEach) {
  struct Row {
    const char* name;
    std::vector<ToolStep> steps;
    // One line for each activity sent, in order. A dropped event shows as a missing line, as with
    // the call whose id is the number 5.
    std::vector<std::string> expected;
  };
  // The card outranks the name when the kind is chosen: read_file with a terminal card is a
  // command, while the unknown card chart leaves it a fileRead. A generic card goes by its own
  // kind, and without one gives tool even for bash. For arguments, a command is shown bare, as in
  // ls -la, and other objects are printed indented. A title in the arguments is trimmed for
  // display but keeps its spaces in args. A result fails when its error member is neither absent
  // nor null, or when a content block has isError as a true boolean; the text "yes" does not
  // count.
  const std::vector<Row> rows = {
      {"arguments as JSON text, then the result",
       {{"tool/call", R"({"callId":"c1","name":"bash","arguments":"{\"command\":\"ls -la\"}"})"},
        {"tool/result", R"({"message":{"source":{"callId":"c1"},"content":[{"type":"text","text":"a.txt"}]}})"}},
       {R"(richActivity command c1 "bash" args=ls -la running)",
        R"(richActivity command c1 "bash" args=ls -la out=a.txt complete)"}},
      {"arguments as plain text stay text",
       {{"tool/call", R"({"callId":"c1","name":"bash","arguments":"ls -la"})"}},
       {R"(richActivity command c1 "bash" args=ls -la running)"}},
      {"a title in the arguments",
       {{"tool/call", R"({"callId":"c1","name":"mcp__x__lookup","arguments":{"title":"  Look it up "}})"}},
       {"richActivity tool c1 \"Look it up\" args={\n  \"title\": \"  Look it up \"\n} running"}},
      {"card terminal whatever the name",
       {{"tool/call", R"({"callId":"c1","name":"read_file"})", R"({"view":{"card":"terminal","title":"Run"}})"}},
       {R"(richActivity command c1 "Run" running)"}},
      {"an unknown card falls back to the name",
       {{"tool/call", R"({"callId":"c1","name":"read_file"})", R"({"view":{"card":"chart"}})"}},
       {R"(richActivity fileRead c1 "read_file" running)"}},
      {"a view without view is no presentation",
       {{"tool/call", R"({"callId":"c1","name":"grep","arguments":{"title":"t"}})",
         R"({"card":"terminal","title":"Run"})"}},
       {"richActivity fileSearch c1 \"t\" args={\n  \"title\": \"t\"\n} running"}},
      {"a presentation that is not an object",
       {{"tool/call", R"({"callId":"c1","name":"grep"})", R"({"view":"terminal"})"}},
       {R"(richActivity fileSearch c1 "grep" running)"}},
      {"generic cards by their kind",
       {{"tool/call", R"({"callId":"c1","name":"bash"})", R"({"view":{"card":"generic"}})"},
        {"tool/call", R"({"callId":"c2","name":"bash"})", R"({"view":{"card":"generic","kind":"move"}})"},
        {"tool/call", R"({"callId":"c3","name":"x"})", R"({"view":{"card":"generic","kind":"fetch"}})"},
        {"tool/call", R"({"callId":"c4","name":"x"})", R"({"view":{"card":"search-matches"}})"}},
       {R"(richActivity tool c1 "bash" running)", R"(richActivity fileChange c2 "bash" running)",
        R"(richActivity search c3 "x" running)", R"(richActivity fileSearch c4 "x" running)"}},
      {"a call without a text call id is dropped; one without a name is a tool",
       {{"tool/call", R"({"callId":5,"name":"bash"})"}, {"tool/call", R"({"callId":"c1"})"}},
       {R"(richActivity tool c1 "tool" running)"}},
      {"a result is remembered once; its repeat falls back to tool",
       {{"tool/call", R"({"callId":"c1","name":"bash","arguments":{"command":"make"}})",
         R"({"view":{"card":"terminal","title":"make"}})"},
        {"tool/result", R"({"message":{"content":[{"toolCallId":"c1","type":"text","text":"ok"}]}})"},
        {"tool/result", R"({"message":{"content":[{"toolCallId":"c1","type":"text","text":"ok"}]}})"}},
       {R"(richActivity command c1 "make" args=make running)",
        R"(richActivity command c1 "make" args=make out=ok complete)", R"(richActivity tool c1 "tool" out=ok complete)"}},
      {"the result's presentation brings its title",
       {{"tool/call", R"({"callId":"c1","name":"read"})"},
        {"tool/result", R"({"message":{"source":{"callId":"c1"}}})", R"({"view":{"title":"Read a.txt","card":"diff"}})"}},
       {R"(richActivity fileRead c1 "read" running)", R"(richActivity fileRead c1 "Read a.txt" complete)"}},
      {"an unknown call takes its kind from the result's card",
       {{"tool/result", R"({"message":{"source":{"callId":"c9"}}})", R"({"view":{"card":"terminal"}})"}},
       {R"(richActivity command c9 "tool" complete)"}},
      {"a source call id that is not text names no call",
       {{"tool/call", R"({"callId":"c1","name":"bash"})"},
        {"tool/result", R"({"message":{"source":{"callId":1},"content":[{"toolCallId":"c1","type":"text","text":"x"}]}})"}},
       {R"(richActivity command c1 "bash" running)", R"(richActivity tool - "tool" out=x complete)"}},
      {"failures",
       {{"tool/result", R"({"error":null,"message":{"source":{"callId":"a"},"content":[{"isError":true,"type":"text","text":"x"}]}})"},
        {"tool/result", R"({"error":"boom","message":{"source":{"callId":"b"},"content":[{"isError":false,"type":"text","text":"x"}]}})"},
        {"tool/result", R"({"message":{"source":{"callId":"c"},"content":[{"isError":"yes","type":"text","text":"x"}]}})"},
        {"tool/result", R"({"error":{},"message":{"content":[{"toolCallId":"d","type":"text","text":"x"}]}})"}},
       {R"(richActivity tool a "tool" out=x failed complete)", R"(richActivity tool b "tool" out=x failed complete)",
        R"(richActivity tool c "tool" out=x complete)", R"(richActivity tool d "tool" out=x failed complete)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Many rows reuse the id c1, so a call left open by one row would be picked up by a result in
    // a later one if the state were shared.
    DeepSeekTranslationState s;
    EXPECT_EQ(translate_tool_steps(s, row.steps), row.expected);
  }
}

// Arguments are stored as values, not as the text that came in: c1's text parses and becomes an
// object, "ls -" does not parse and stays a string, and a call without arguments stores null.
TEST(DeepSeekToolTranslation, CallsAreRememberedWithTheirArgumentsUntilTheirResult) {
  DeepSeekTranslationState s;
  translate_tool_steps(s, {{"tool/call", R"({"callId":"c1","name":"bash","arguments":"{\"command\":\"ls\"}"})"},
                           {"tool/call", R"({"callId":"c2","name":"bash","arguments":"ls -"})"},
                           {"tool/call", R"({"callId":"c3","name":"bash"})"}});
  // Asserted, because at() below throws when an id is missing.
  ASSERT_EQ(s.state.tool_calls.size(), 3u);
  EXPECT_EQ(s.state.tool_calls.at("c1").arguments, test_support::parse(R"({"command":"ls"})"));
  EXPECT_EQ(s.state.tool_calls.at("c2").arguments, json::Value("ls -"));
  EXPECT_TRUE(s.state.tool_calls.at("c3").arguments.is_null());
  // This goes on from the seq of the third call. Numbered from the start again, the result would
  // be dropped as a repeat and c2 would stay in the map.
  translate_tool_steps(s, {{"tool/result", R"({"message":{"source":{"callId":"c2"}}})"}});
  EXPECT_FALSE(s.state.tool_calls.contains("c2"));
  EXPECT_EQ(s.state.tool_calls.size(), 2u);
}

// An item as "kind:id title [command=…] [detail=…] status started updated duration".
std::string describe_job(const protocol::BackgroundWorkItem& item) {
  // The enum's JSON text keeps its quotes, hence "process":j1 and "running" with quotes in the
  // expected lines.
  auto kind = json::to_string(item.key.kind);
  auto status = json::to_string(item.status);
  std::string text = (kind ? *kind : "?") + ":" + item.key.provider_id + " \"" + item.title + "\"";
  if (item.command) text += " command=" + *item.command;
  if (item.detail) text += " detail=" + *item.detail;
  // A dash means no duration, which must stay distinct from 0, the duration of a job that finished
  // before it started.
  text += " " + (status ? *status : "?") + " " + std::to_string(item.started_at_ms) + " " +
          std::to_string(item.updated_at_ms) + " " +
          (item.duration_ms ? std::to_string(*item.duration_ms) : std::string("-"));
  // These fields have the same expected setting for every job in the table. A deviation adds text
  // that no expected line contains, so the row fails without each line having to spell the fields
  // out.
  if (!item.background || item.can_stop || item.output_truncated || item.cwd || item.exit_code)
    text += " unexpected flags";
  return text;
}

// With a finish time, the duration is finish minus start and the updated time is the finish: 1000
// to 4000 gives 3000. A finish of 2000 before a start of 3000 gives 0 and does not wrap. Without a
// finish, the updated time is now and there is no duration.
TEST(DeepSeekJobs, JobListsBecomeTheLiveWork) {
  struct Row {
    const char* name;
    const char* body;
    std::vector<std::string> expected;
  };
  // Replaces a missing or negative start. Job b has no start, so it begins at 5000, and its finish
  // at 6000 makes the duration 1000.
  constexpr std::uint64_t now = 5000;
  // A job needs a text id, so the monitor without one, the bare 7 and the id 4 give no item. The
  // kinds bash and pwsh become process with a command, taken from the label or else the kind
  // itself; the kind process has no command. A missing kind reads as process, the unknown status
  // queued as running, and killed as stopped. A label that is not text is ignored, so job c is
  // titled by its kind.
  const std::vector<Row> rows = {
      {"no jobs", R"({"type":"session/jobs"})", {}},
      {"jobs that are not an array", R"({"jobs":{"id":"j"}})", {}},
      {"a running bash job",
       R"({"jobs":[{"id":"j1","kind":"bash","status":"running","label":"npm test","startedAt":1000}]})",
       {R"("process":j1 "npm test" command=npm test "running" 1000 5000 -)"}},
      {"a finished job, and one that finished before it started",
       R"({"jobs":[{"id":"j1","kind":"pwsh","status":"completed","startedAt":1000,"finishedAt":4000,"detail":"d"},
                   {"id":"j2","kind":"process","status":"failed","startedAt":3000,"finishedAt":2000}]})",
       {R"("process":j1 "pwsh" command=pwsh detail=d "completed" 1000 4000 3000)",
        R"("process":j2 "process" "failed" 3000 2000 0)"}},
      {"kinds, statuses and skipped jobs",
       R"({"jobs":[{"id":"a","kind":"subagent","status":"killed","label":"review"},
                   {"kind":"monitor"}, 7, {"id":4},
                   {"id":"b","kind":"monitor","status":"stopping","finishedAt":6000},
                   {"id":"c","status":"queued","startedAt":-1,"label":5}]})",
       {R"("subagent":a "review" "stopped" 5000 5000 -)", R"("monitor":b "monitor" "stopping" 5000 6000 1000)",
        R"("process":c "process" "running" 5000 5000 -)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> items;
    for (const auto& item : read_deepseek_jobs(test_support::parse(row.body), now).items)
      items.push_back(describe_job(item));
    EXPECT_EQ(items, row.expected);
  }
}

}  // namespace
}  // namespace orvo::providers::deepseek
