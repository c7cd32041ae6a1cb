// Codex thread items as activities and background work, the texts and
// titles they are shown with, rate limits and goals.

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "providers/codex/account.hpp"
#include "providers/codex/items.hpp"
#include "providers/codex/texts.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::codex {
namespace {

using protocol::ActivityKind;
using protocol::BackgroundWorkStatus;

using test_support::parse;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(CodexTexts, LimitActivityText) {
  const std::string marker = "\n\n\u2026 output truncated";
  // Two line breaks, three bytes for the ellipsis in UTF-8 and 17 ASCII bytes make 22. A compiler
  // with another literal encoding would fail here first, before the comparisons below mislead.
  EXPECT_EQ(marker.size(), 22u);
  // Only the outer whitespace goes; the space between the words stays.
  EXPECT_EQ(limit_activity_text("  a b \n"), "a b");
  // Text that is blank after trimming becomes no text at all, not an empty string, so callers need
  // to test for a value only.
  EXPECT_EQ(limit_activity_text(" \n\t "), std::nullopt);
  // Exactly 16000 characters pass unchanged although they take 32000 bytes, so the limit counts
  // characters.
  const std::string full = repeat("\u00e9", 16000);
  EXPECT_EQ(limit_activity_text(full), full);
  // One character more and the first 16000 are kept with the marker added after them. The result
  // is therefore longer than the limit itself, by the length of the marker.
  EXPECT_EQ(limit_activity_text(full + "x"), full + marker);
}

TEST(CodexTexts, WebSearchTitles) {
  struct Case {
    const char* item;
    std::string title;
  };
  // Blank strings count as missing. In the second row the query is blank, so the list is searched,
  // its two blank entries are skipped and "  real query " is trimmed and used; the later "x" is
  // ignored. An action type without a wording of its own falls back to the number of results: 3
  // gives "3 pages", 1 gives the singular, and an empty list gives no number.
  const std::vector<Case> cases = {
      {R"({"type":"webSearch"})", "Searched the web"},
      {R"({"type":"webSearch","action":{"type":"search","query":"  ","queries":[""," ","  real query ","x"]}})",
       "Search for real query"},
      {R"({"type":"webSearch","action":{"type":"search"}})", "Searched the web"},
      {R"({"type":"webSearch","action":{"type":"openPage","url":" https://a.example "}})", "Open https://a.example"},
      {R"({"type":"webSearch","action":{"type":"openPage","url":" "}})", "Opened a web page"},
      {R"({"type":"webSearch","action":{"type":"findInPage","pattern":"p","url":"u"}})", "Find p in u"},
      {R"({"type":"webSearch","action":{"type":"findInPage","pattern":"p","url":" "}})", "Find p on the page"},
      {R"({"type":"webSearch","action":{"type":"findInPage","url":"u"}})", "Search within u"},
      {R"({"type":"webSearch","action":{"type":"findInPage"}})", "Searched within a web page"},
      {R"({"type":"webSearch","action":{"type":"other"},"results":[1,2,3]})", "Browsed 3 pages"},
      {R"({"type":"webSearch","action":{"type":"other"},"results":[1]})", "Browsed 1 page"},
      {R"({"type":"webSearch","action":{},"results":[]})", "Browsed the web"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_web_search_title(parse(c.item)), c.title) << c.item;
}

TEST(CodexTexts, CommandActionsAndScalars) {
  // A command is shown as something more specific only when it has a single action of a known
  // type.
  EXPECT_EQ(codex_command_action_activity(parse(
                R"({"type":"commandExecution","commandActions":[{"type":"read","path":"a"}]})")),
            (std::pair{ActivityKind::file_read, std::string("Read file")}));
  // Two actions give no override even if they agree, so such a command keeps its own title and
  // kind.
  EXPECT_EQ(codex_command_action_activity(parse(
                R"({"type":"commandExecution","commandActions":[{"type":"read"},{"type":"read"}]})")),
            std::nullopt);
  EXPECT_EQ(codex_command_action_activity(parse(R"({"type":"commandExecution","commandActions":[{"type":"unknown"}]})")),
            std::nullopt);
  // The function takes pointers, so the values need names that outlive the calls. Strings lose
  // their quotes and numbers keep their digits, which makes "123" and 123 come out the same; a
  // boolean counts as no text.
  const auto t = parse("true"), s = parse(R"("123")"), n = parse("123"), neg = parse("-1");
  EXPECT_EQ(codex_json_scalar_text(&t), std::nullopt);
  EXPECT_EQ(codex_json_scalar_text(&s), "123");
  EXPECT_EQ(codex_json_scalar_text(&n), "123");
  EXPECT_EQ(codex_json_scalar_text(&neg), "-1");
}

TEST(CodexTexts, CleanTitle) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  // A fence is removed together with its language line, but the JSON inside is then kept as text:
  // the second row stays an object and does not become "Inner". The "Title:" prefix is matched by
  // case, so "TITLE:" stays. Only the last unbroken run of full stops goes: "a . ." loses one and
  // is trimmed to "a .", while "..." leaves nothing and gives no title. In the last row the spaces
  // collapse, leaving 82 characters; the cut keeps the 79 letters without a trailing space.
  const std::vector<Case> cases = {
      {R"({"title":"Fix the build."})", "Fix the build"},
      {"```\njson\n{\"title\":\"Inner\"}\n```", R"({"title":"Inner"})"},
      {"```\njson\nPlain title\n```", "Plain title"},
      {"Title: **Fix   the    login**", "Fix the login"},
      {"TITLE: kept", "TITLE: kept"},
      {R"("quoted")", "quoted"},
      {"a . .", "a ."},
      {"```\n\n```", std::nullopt},
      {"...", std::nullopt},
      {repeat("x", 79) + "  yz", repeat("x", 79)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_codex_title(c.answer), c.title) << c.answer;
}

TEST(CodexItems, Humanize) {
  // A capital inside the word starts a new word and keeps its case, while words after a separator,
  // as in the next case, stay in lower case.
  EXPECT_EQ(humanize_codex_identifier("webSearch"), "Web Search");
  EXPECT_EQ(humanize_codex_identifier("mcp_tool_call"), "Mcp tool call");
  // A run of separators becomes one space, not one for each character.
  EXPECT_EQ(humanize_codex_identifier("spawn-agent--task"), "Spawn agent task");
  EXPECT_EQ(humanize_codex_identifier(""), "Activity");
  // The separator is turned into a space before the first character is capitalised. The capital is
  // thus spent on the space, and the x stays small.
  EXPECT_EQ(humanize_codex_identifier("_x"), " x");
  // The full mapping may give more than one character.
  EXPECT_EQ(humanize_codex_identifier("\u00dfig"), "SSig");
  // Capitalising works on the whole first character, not its first byte, and leaves the last one
  // alone.
  EXPECT_EQ(humanize_codex_identifier("\u00e9t\u00e9"), "\u00c9t\u00e9");
}

TEST(CodexItems, Activities) {
  struct Case {
    const char* name;
    const char* item;
    bool completed;
    // No value means that the item must give no activity; the remaining fields of such a row are
    // not compared.
    std::optional<ActivityKind> kind;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> output;
    bool failed;
  };
  // An exit code is added to command output after a blank line, or stands alone when there is
  // none. The detail is the folder on success and the output on failure. 4294967296 is 2^32 and
  // would wrap to 0, a success, if narrowed to 32 bits. 1.5 is not taken as a code, so nothing is
  // appended and nothing fails. For MCP calls a null structuredContent gives way to the text
  // blocks. A tool key of the wrong type hides the name key, so the title comes from the item
  // type.
  const std::vector<Case> cases = {
      {"a command that succeeded without output", R"({"type":"commandExecution","id":"c","command":"ls","cwd":"/w","exitCode":0})",
       true, ActivityKind::command, "ls", "/w", "Exit code: 0", false},
      {"a failed command", R"({"type":"commandExecution","id":"c","command":"ls","cwd":"/w","aggregatedOutput":"\n boom\n","exitCode":1})",
       true, ActivityKind::command, "ls", "boom", "boom\n\nExit code: 1", true},
      {"an exit code past 32 bits fails", R"({"type":"commandExecution","command":"x","exitCode":4294967296})", true,
       ActivityKind::command, "x", "Exit code: 4294967296", "Exit code: 4294967296", true},
      {"a fractional exit code is none", R"({"type":"commandExecution","command":"x","exitCode":1.5,"aggregatedOutput":"o  "})",
       true, ActivityKind::command, "x", std::nullopt, "o", false},
      {"a single read action", R"({"type":"commandExecution","command":"cat a","commandActions":[{"type":"read","path":"a"}]})",
       false, ActivityKind::file_read, "Read file", std::nullopt, std::nullopt, false},
      {"a file change", R"({"type":"fileChange","id":"f","status":"completed","changes":[]})", true,
       ActivityKind::file_change, "File Change", std::nullopt, std::nullopt, false},
      {"a web search with a query", R"({"type":"webSearch","query":" rust ","status":"s"})", true, ActivityKind::search,
       "Search for rust", "s", std::nullopt, false},
      {"a web search without one", R"({"type":"webSearch","action":{"type":"openPage","url":"u"}})", true,
       ActivityKind::search, "Open u", std::nullopt, std::nullopt, false},
      {"an MCP call with content blocks",
       R"({"type":"mcpToolCall","tool":"read_thing","arguments":{"title":" Look "},"result":{"structuredContent":null,"content":[{"type":"text","text":"ok"},{"type":"image","data":"AA","mimeType":"image/png"}]}})",
       true, ActivityKind::tool, "Look", std::nullopt, "ok", false},
      {"an MCP call with an error", R"({"type":"mcpToolCall","tool":"t","error":{"message":"denied"}})", true,
       ActivityKind::tool, "T", "denied", "denied", true},
      {"an MCP call with structured content", R"({"type":"mcpToolCall","tool":"t","result":{"structuredContent":{"a":1}}})",
       true, ActivityKind::tool, "T", std::nullopt, "{\n  \"a\": 1\n}", false},
      {"a sub-agent call", R"({"type":"collabAgentToolCall","tool":"spawnAgent"})", false, ActivityKind::tool,
       "Spawn Agent", std::nullopt, std::nullopt, false},
      {"a plan", R"({"type":"todoList"})", false, ActivityKind::plan, "Todo List", std::nullopt, std::nullopt, false},
      {"a tool type naming a known tool", R"({"type":"dynamicToolCall","tool":"bash"})", false, ActivityKind::command,
       "Bash", std::nullopt, std::nullopt, false},
      {"a present tool that is no text", R"({"type":"dynamicToolCall","tool":5,"name":"bash"})", false,
       ActivityKind::tool, "Dynamic Tool Call", std::nullopt, std::nullopt, false},
      {"reasoning is no activity", R"({"type":"reasoning","id":"r"})", true, std::nullopt, "", std::nullopt,
       std::nullopt, false},
      {"nor an item without type", R"({"id":"r"})", true, std::nullopt, "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto item = parse(c.item);
    const auto activity = codex_activity_item(item, c.completed);
    // Comparing presence first keeps the loop from dereferencing an empty kind or activity; the
    // two are empty together once this has passed.
    ASSERT_EQ(activity.has_value(), c.kind.has_value()) << c.name;
    if (!activity) continue;
    EXPECT_EQ(activity->kind, *c.kind) << c.name;
    EXPECT_EQ(activity->title, c.title) << c.name;
    EXPECT_EQ(activity->detail, c.detail) << c.name;
    EXPECT_EQ(activity->output, c.output) << c.name;
    EXPECT_EQ(activity->failed, c.failed) << c.name;
    EXPECT_EQ(activity->complete, c.completed) << c.name;
  }
  // The started and completed forms share only their source id.
  const auto item = parse(R"({"type":"commandExecution","id":"c","command":"ls"})");
  // The ids must differ, or the completed form could not be told from the started one; source_id
  // is what links the two.
  const auto first = codex_activity_item(item, false), second = codex_activity_item(item, true);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->source_id, "c");
  EXPECT_EQ(second->source_id, "c");
  // MCP images come from the result content.
  const auto mcp = codex_activity_item(parse(cases[8].item), true);
  // Index 8 is the row with MCP content blocks. A row inserted above it shifts the index, so new
  // rows belong after it. The image block becomes a data URL built from its mimeType and data, and
  // stays out of the text output.
  EXPECT_EQ(mcp->image_urls, std::vector<std::string>{"data:image/png;base64,AA"});
  // The arguments keep the spaces around "Look"; only the title made from them was trimmed.
  EXPECT_EQ(mcp->arguments, "{\n  \"title\": \" Look \"\n}");
  // Long output is cut.
  const auto long_output = codex_activity_item(
      parse(R"({"type":"commandExecution","command":"x","aggregatedOutput":")" + repeat("a", 16001) + R"("})"), true);
  // The item has no exit code, so nothing follows the marker. The input is a single character over
  // the limit.
  EXPECT_EQ(long_output->output, repeat("a", 16000) + "\n\n\u2026 output truncated");
}

TEST(CodexItems, CommandArguments) {
  // Values are passed through whatever their type, here a list as command and a number as cwd. The
  // only entry of commandActions appears under the key action. The text is compact, unlike the
  // indented arguments of MCP calls.
  EXPECT_EQ(codex_activity_arguments(parse(R"({"type":"commandExecution","command":["a"],"cwd":5,"commandActions":[{"type":"search","query":"q"}]})")),
            R"({"command":["a"],"cwd":5,"action":{"type":"search","query":"q"}})");
  // With none of the known keys the answer is no value, not an empty object.
  EXPECT_EQ(codex_activity_arguments(parse(R"({"type":"commandExecution"})")), std::nullopt);
  EXPECT_EQ(codex_activity_arguments(parse(R"({"type":"fileChange","changes":[{"path":"a"}]})")), R"([{"path":"a"}])");
}

TEST(CodexItems, CommandBackgroundWork) {
  struct Case {
    const char* name;
    const char* item;
    bool completed;
    // No value means that the item must give no background work.
    std::optional<BackgroundWorkStatus> status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint64_t> duration;
  };
  // The completed flag decides first: an unfinished command is running even with exit code 3,
  // which is still passed on. A finished one fails on a non-zero code or on a status such as
  // failed or declined. 4294967296 does not fit the 32-bit field, so the work fails and the code
  // is left out. A present but invalid durationMs of -1 is not replaced by the duration_ms of 6.
  const std::vector<Case> cases = {
      {"running", R"({"type":"commandExecution","id":"c","exitCode":3})", false, BackgroundWorkStatus::running, 3,
       std::nullopt},
      {"completed", R"({"type":"commandExecution","id":"c","exitCode":0,"durationMs":5})", true,
       BackgroundWorkStatus::completed, 0, 5},
      {"failed by its code", R"({"type":"commandExecution","id":"c","exitCode":-1,"duration_ms":6})", true,
       BackgroundWorkStatus::failed, -1, 6},
      {"an exit code past 32 bits fails without a code", R"({"type":"commandExecution","id":"c","exitCode":4294967296})",
       true, BackgroundWorkStatus::failed, std::nullopt, std::nullopt},
      {"a durationMs that is no count hides duration_ms",
       R"({"type":"commandExecution","id":"c","durationMs":-1,"duration_ms":6,"status":"failed"})", true,
       BackgroundWorkStatus::failed, std::nullopt, std::nullopt},
      {"a command the user declined ends failed, never completed",
       R"({"type":"commandExecution","id":"c","status":"declined","exitCode":null,"aggregatedOutput":null})", true,
       BackgroundWorkStatus::failed, std::nullopt, std::nullopt},
      {"no id, no work", R"({"type":"commandExecution","id":5})", true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto work = codex_command_background_work(parse(c.item), c.completed);
    ASSERT_EQ(work.has_value(), c.status.has_value()) << c.name;
    if (!work) continue;
    EXPECT_EQ(work->status, *c.status) << c.name;
    EXPECT_EQ(work->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(work->duration_ms, c.duration) << c.name;
    // None of the rows has a command text, so this is the title for a command that cannot be
    // named.
    EXPECT_EQ(work->title, "Command") << c.name;
    EXPECT_EQ(work->key.provider_id, "c") << c.name;
  }
}

TEST(CodexItems, SubagentWork) {
  // These are 96 characters in 192 bytes, so a title limit that counted bytes would cut them.
  const std::string ninety_six = repeat("\u00e9", 96);
  // The prompt is pasted into raw JSON text. A line break must therefore reach it as a backslash
  // and an n, and an unescaped quote would break the item.
  const auto title_of = [](const std::string& prompt) {
    auto work = codex_subagent_background_work(parse(
        R"({"type":"collabAgentToolCall","id":"call","prompt":")" + prompt + R"(","agentsStates":{"t1":{"status":"pendingInit"}}})"));
    return work.empty() ? std::string("<none>") : work[0].title;
  };
  // The title is the first line that is not blank, trimmed: two blank lines are passed over and
  // "rest" is dropped. Exactly 96 characters stay uncut.
  EXPECT_EQ(title_of("\\n  \\n  " + ninety_six + "  \\nrest"), ninety_six);
  // At 97 characters the first 96 are kept and the ellipsis is added beyond the limit.
  EXPECT_EQ(title_of(ninety_six + "x"), ninety_six + "\u2026");
  EXPECT_EQ(title_of("   "), "Subagent");

  // One call can stand for several agents: each key of agentsStates becomes one entry, with that
  // key as its provider id. Status and message are the agent's own, while role, model, parent and
  // origin come from the call.
  const auto work = codex_subagent_background_work(parse(
      R"({"type":"collabAgentToolCall","id":"call","tool":"spawn_agent","agentType":"code-reviewer","model":"m","senderThreadId":"p",
          "agentsStates":{"t1":{"status":"running","message":"busy"},"t2":{"status":"errored"},"t3":{}}})"));
  ASSERT_EQ(work.size(), 3u);
  EXPECT_EQ(work[0].key.provider_id, "t1");
  EXPECT_EQ(work[0].detail, "busy");
  // The role goes through the same kind of rewording as other identifiers: the dash becomes a
  // space and the first letter a capital.
  EXPECT_EQ(work[0].role, "Code reviewer");
  EXPECT_EQ(work[0].model, "m");
  EXPECT_EQ(work[0].parent_id, "p");
  EXPECT_EQ(work[0].origin_activity_id, "call");
  EXPECT_EQ(work[1].status, BackgroundWorkStatus::failed);
  // An agent whose state has no status yet counts as running, not as finished.
  EXPECT_EQ(work[2].status, BackgroundWorkStatus::running);
  // A present role key that is no text gives no role.
  const auto no_role = codex_subagent_background_work(
      parse(R"({"type":"collabAgentToolCall","agentType":5,"role":"x","agentsStates":{"t":{}}})"));
  // The lookup stops at the first role key that is present. The 5 under agentType hides the usable
  // "x" under role, like the tool key above.
  EXPECT_EQ(no_role.at(0).role, std::nullopt);
  EXPECT_TRUE(codex_subagent_background_work(parse(R"({"type":"collabAgentToolCall"})")).empty());
}

TEST(CodexAccount, RateLimits) {
  struct Case {
    const char* snapshot;
    std::optional<protocol::PlanUsage> usage;
  };
  using W = protocol::PlanUsageWindow;
  // Windows are named by their length in minutes: 300 is 5 hours, and 10080 is 7 days, called
  // weekly. Partial units round up, so 59 gives 1 hour and 1441, one minute over a day, gives 2
  // days. A length of 0 or 1.5 gets the general name. Percentages are clamped: 130 becomes 100 and
  // -5 becomes 0. A reset time of -3 is kept, but 2^64-1 is dropped. A window without a numeric
  // percentage is skipped, and with no window left there is no usage, even if the plan is known.
  const std::vector<Case> cases = {
      {R"({"primary":{"usedPercent":42.5,"windowDurationMins":300,"resetsAt":1800},"planType":"plus"})",
       protocol::PlanUsage{"Plus", {W{"5-hour limit", 42.5, 1800}}}},
      {R"({"primary":{"usedPercent":130,"windowDurationMins":10080},"secondary":{"usedPercent":-5,"windowDurationMins":1441,"resetsAt":-3}})",
       protocol::PlanUsage{std::nullopt, {W{"Weekly limit", 100, std::nullopt}, W{"2-day limit", 0, -3}}}},
      {R"({"primary":{"usedPercent":1,"windowDurationMins":59},"secondary":{"usedPercent":2,"windowDurationMins":0},"planType":"mystery"})",
       protocol::PlanUsage{std::nullopt, {W{"1-hour limit", 1, std::nullopt}, W{"Usage limit", 2, std::nullopt}}}},
      {R"({"primary":{"usedPercent":1,"windowDurationMins":1.5,"resetsAt":18446744073709551615}})",
       protocol::PlanUsage{std::nullopt, {W{"Usage limit", 1, std::nullopt}}}},
      {R"({"primary":{"windowDurationMins":300},"secondary":{"usedPercent":"5"},"planType":"pro"})", std::nullopt},
      {R"({"planType":"pro"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto snapshot = parse(c.snapshot);
    EXPECT_EQ(codex_rate_limits_to_plan_usage(&snapshot), c.usage) << c.snapshot;
  }
  // A missing snapshot may be passed as a null pointer and means no usage.
  EXPECT_EQ(codex_rate_limits_to_plan_usage(nullptr), std::nullopt);
}

TEST(CodexAccount, Goals) {
  using protocol::ThreadGoal;
  using protocol::ThreadGoalStatus;
  struct Case {
    const char* value;
    std::optional<ThreadGoal> goal;
  };
  // A goal may be an object or a list in the order objective, status, token budget, tokens used,
  // seconds used. The list may stop early, and the missing counters become 0, but a sixth entry
  // refuses it. In an object an unknown key is ignored, while a repeated one refuses the whole
  // goal. 9223372036854775808 is 2^63, one past the largest signed 64-bit number, and is refused
  // rather than wrapped.
  const std::vector<Case> cases = {
      {R"({"objective":"Ship","status":"active"})", ThreadGoal{"Ship", ThreadGoalStatus::active, std::nullopt, 0, 0}},
      {R"({"objective":"Ship","status":"budgetLimited","tokenBudget":null,"tokensUsed":4,"timeUsedSeconds":5,"x":1})",
       ThreadGoal{"Ship", ThreadGoalStatus::budget_limited, std::nullopt, 4, 5}},
      {R"(["Ship","usageLimited",10,2])", ThreadGoal{"Ship", ThreadGoalStatus::usage_limited, 10, 2, 0}},
      {R"(["Ship","paused",null,1,2,3])", std::nullopt},
      {R"({"objective":"Ship","status":"sleepy"})", std::nullopt},
      {R"({"objective":"Ship"})", std::nullopt},
      {R"({"objective":"Ship","status":"active","tokensUsed":1.5})", std::nullopt},
      {R"({"objective":"Ship","status":"active","tokensUsed":9223372036854775808})", std::nullopt},
      {R"({"objective":"Ship","status":"active","objective":"Twice"})", std::nullopt},
      {R"("Ship")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.value);
    EXPECT_EQ(read_codex_goal(&value), c.goal) << c.value;
  }
}

}  // namespace
}  // namespace orvo::providers::codex
