// The command line a Claude Code launch decides, and the stdin lines built
// for it, byte for byte.

#include <regex>

#include "providers/claude/driver.hpp"
#include "providers/claude/input.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include <gtest/gtest.h>

namespace orvo::providers::claude {
namespace {

using protocol::InteractionMode;
using protocol::RuntimeMode;

// Each launch in the table starts with these arguments. The list ends at "--permission-mode", so a
// tail has to begin with that option's value.
const std::vector<std::string> kHead = {"-p",
                                        "--input-format",
                                        "stream-json",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--include-partial-messages",
                                        "--thinking-display",
                                        "summarized",
                                        "--replay-user-messages",
                                        "--permission-prompt-tool",
                                        "stdio",
                                        "--permission-mode"};

constexpr const char* kSessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Upper-case hex is accepted: the resume row expects this id back in resume_at exactly as written.
constexpr const char* kMessageId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// Shows how the options combine. Plan interaction overrides the runtime mode, so full access
// planning gives "plan" and loses both the skip flag and auto_allow. A "1m" window becomes a
// suffix on the model, "opus" to "opus[1m]", but not when the suffix is there already, the window
// is spelled "1M" or no model is set. A resumed session takes "--resume" in place of
// "--session-id".
TEST(ClaudeLaunch, ArgumentTails) {
  const std::string kNew = "NEW";
  struct Case {
    const char* name;
    RuntimeMode mode;
    InteractionMode interaction;
    std::optional<std::string> model, context_window, effort;
    std::optional<protocol::ProviderResumeCursor> cursor;
    std::vector<std::string> tail;  // after "--permission-mode"; NEW is a fresh UUID
    bool auto_allow;
  };
  const auto build = InteractionMode::build;
  const auto plan = InteractionMode::plan;
  const std::vector<Case> cases = {
      {"ask", RuntimeMode::ask, build, {}, {}, {}, {}, {"default", "--session-id", kNew}, false},
      {"plan mode", RuntimeMode::plan, build, {}, {}, {}, {}, {"plan", "--session-id", kNew}, false},
      {"accept edits", RuntimeMode::auto_accept_edits, build, {}, {}, {}, {}, {"acceptEdits", "--session-id", kNew},
       false},
      {"auto", RuntimeMode::auto_, build, {}, {}, {}, {}, {"auto", "--session-id", kNew}, true},
      {"full access", RuntimeMode::full_access, build, {}, {}, {}, {},
       {"bypassPermissions", "--dangerously-skip-permissions", "--session-id", kNew}, true},
      {"full access planning", RuntimeMode::full_access, plan, {}, {}, {}, {}, {"plan", "--session-id", kNew}, false},
      {"auto planning", RuntimeMode::auto_, plan, {}, {}, {}, {}, {"plan", "--session-id", kNew}, false},
      {"ask planning", RuntimeMode::ask, plan, {}, {}, {}, {}, {"plan", "--session-id", kNew}, false},
      {"1m window", RuntimeMode::ask, build, "opus", "1m", {}, {},
       {"default", "--model", "opus[1m]", "--session-id", kNew}, false},
      {"already 1m", RuntimeMode::ask, build, "opus[1m]", "1m", {}, {},
       {"default", "--model", "opus[1m]", "--session-id", kNew}, false},
      {"upper-case window", RuntimeMode::ask, build, "opus", "1M", {}, {},
       {"default", "--model", "opus", "--session-id", kNew}, false},
      {"window without model", RuntimeMode::ask, build, {}, "1m", {}, {}, {"default", "--session-id", kNew}, false},
      {"model and effort", RuntimeMode::ask, build, "sonnet", {}, "high", {},
       {"default", "--model", "sonnet", "--effort", "high", "--session-id", kNew}, false},
      {"resume", RuntimeMode::ask, build, {}, {}, {}, protocol::ClaudeResumeCursor{kSessionId, kMessageId},
       {"default", "--resume", kSessionId}, false},
      {"resume without a message", RuntimeMode::ask, build, {}, {}, {},
       protocol::ClaudeResumeCursor{kSessionId, std::nullopt}, {"default", "--resume", kSessionId}, false},
      {"empty session id", RuntimeMode::ask, build, {}, {}, {}, protocol::ClaudeResumeCursor{"", kMessageId},
       {"default", "--session-id", kNew}, false},
  };
  // A version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b. Letters must be
  // lower case.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    providers::DriverStartOptions o;
    o.mode = c.mode;
    o.interaction_mode = c.interaction;
    o.model = c.model;
    o.context_window = c.context_window;
    o.reasoning_effort = c.effort;
    o.provider_cursor = c.cursor;
    auto launch = plan_claude_launch(o);
    ASSERT_TRUE(launch) << c.name;
    auto expected = kHead;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // The placeholder stands last in a tail or not at all, so one look at the end is enough. The
    // launch's own id then takes its place, which makes the comparison below prove that the
    // arguments and session_id carry the same random UUID.
    if (expected.back() == kNew) {
      EXPECT_TRUE(std::regex_match(launch->session_id, uuid)) << c.name;
      expected.back() = launch->session_id;
    }
    EXPECT_EQ(launch->args, expected) << c.name;
    EXPECT_EQ(launch->auto_allow, c.auto_allow) << c.name;
    // Null for a row without a cursor, so resume_at is then expected to be unset. The message id
    // is checked apart from the arguments because it is not among them: the resume row's tail ends
    // at the session id.
    const auto* cursor = c.cursor ? std::get_if<protocol::ClaudeResumeCursor>(&*c.cursor) : nullptr;
    EXPECT_EQ(launch->resume_at, cursor ? cursor->resume_at : std::nullopt) << c.name;
  }
}

// A cursor of another provider is an error and not a quiet start of a new session, and the message
// names the provider it came from.
TEST(ClaudeLaunch, CursorsOfOtherProvidersFail) {
  providers::DriverStartOptions o;
  o.provider_cursor = protocol::CodexResumeCursor{"t"};
  EXPECT_EQ(plan_claude_launch(o).error().message(), "cannot resume Claude Code from a Codex CLI cursor");
  o.provider_cursor = protocol::OhMyPiResumeCursor{"s", std::nullopt};
  EXPECT_EQ(plan_claude_launch(o).error().message(), "cannot resume Claude Code from a Oh My Pi cursor");
}

// A stored cursor's ids reach argv: anything but the UUIDs Claude Code
// writes fails the start before a process runs.
TEST(ClaudeLaunch, CursorIdsThatAreNotClaudeCodesFail) {
  const std::string bad_session = "invalid Claude Code resume cursor: its session ID is not a UUID";
  const std::string bad_message = "invalid Claude Code resume cursor: its message ID is not a UUID";
  // Near misses of the 8-4-4-4-12 form: one digit short, without dashes, in braces, with a "g" and
  // with a trailing newline. The braced and undashed spellings are UUIDs to some parsers, so the
  // check has to hold to the exact form.
  const std::vector<std::pair<protocol::ClaudeResumeCursor, std::string>> rows = {
      {{"--version", std::nullopt}, bad_session},
      {{"-", std::nullopt}, bad_session},
      {{"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt}, bad_session},
      {{"0f8fad5bd9cb469fa16570867728950e", std::nullopt}, bad_session},
      {{"{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt}, bad_session},
      {{"0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt}, bad_session},
      {{"0f8fad5b-d9cb-469f-a165-70867728950e\n", std::nullopt}, bad_session},
      {{"../0f8fad5b-d9cb-469f-a165-7086772895", std::nullopt}, bad_session},
      {{kSessionId, "--help"}, bad_message},
      {{kSessionId, ""}, bad_message},
      {{"", "msg_1"}, bad_message},
  };
  for (const auto& [cursor, message] : rows) {
    SCOPED_TRACE(cursor.session_id + " / " + cursor.resume_at.value_or("none"));
    providers::DriverStartOptions o;
    o.provider_cursor = cursor;
    auto launch = plan_claude_launch(o);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message(), message);
  }
}

TEST(ClaudeInput, LinesByteForByte) {
  struct Case {
    json::Value line;
    const char* text;
  };
  // Requests carry request_id at the top level, responses one level down. In a permission response
  // the outer "success" does not mean approval, as a denial is sent with it too; the decision is
  // the inner "behavior".
  const std::vector<Case> cases = {
      {build_claude_user_message(""),
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]},"parent_tool_use_id":null})"},
      {build_claude_interrupt(claude_request_id(1)),
       R"({"type":"control_request","request_id":"orvo-1","request":{"subtype":"interrupt"}})"},
      {build_claude_set_model("orvo-2", "opus[1m]"),
       R"({"type":"control_request","request_id":"orvo-2","request":{"subtype":"set_model","model":"opus[1m]"}})"},
      {build_claude_stop_task("orvo-3", "task7"),
       R"({"type":"control_request","request_id":"orvo-3","request":{"subtype":"stop_task","task_id":"task7"}})"},
      {build_claude_permission_response("c1", "allow"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"allow"}}})"},
      {build_claude_permission_response("c1", "deny"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"deny","message":"The user denied this tool call."}}})"},
      // Only "allow" allows: a mis-cased or unknown id fails closed.
      {build_claude_permission_response("c1", "Deny"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"deny","message":"The user denied this tool call."}}})"},
      {build_claude_permission_response("c1", "Allow"),
       R"({"type":"control_response","response":{"subtype":"success","request_id":"c1","response":{"behavior":"deny","message":"The user denied this tool call."}}})"},
  };
  // Comparing serialised text also fixes the order of the keys. The expected texts have no
  // newline, so the builders leave the line end to whoever sends the value.
  for (const auto& c : cases) EXPECT_EQ(json::to_string(c.line), c.text);
}

// Answers are keyed by question text, and the question's multiSelect decides the shape: a list if
// it is true, otherwise the first choice alone, or an empty string if there is none.
TEST(ClaudeInput, AnswersFollowTheQuestions) {
  const auto input = *json::parse(
      R"({"questions":[{"question":"Pick?","multiSelect":true},{"question":" Which? "},"odd"],"other":1})");
  // "Pick?" comes twice and the later answer wins without moving the key, so ["c"] stands in first
  // place. "Which?" is not multi-select: of x and y just "x" is sent, under the answer's spelling
  // without the question's spaces.
  const std::vector<protocol::UserInputAnswer> answers = {
      {"Pick?", {"a", "b"}}, {"Which?", {"x", "y"}}, {"Unknown", {}}, {"Pick?", {"c"}}};
  // "questions" goes back as it came, the non-object "odd" included, while "other" is left out.
  EXPECT_EQ(
      json::to_string(build_claude_answers_response("q1", answers, input)),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":{"behavior":"allow","updatedInput":{"questions":[{"question":"Pick?","multiSelect":true},{"question":" Which? "},"odd"],"answers":{"Pick?":["c"],"Which?":"x","Unknown":""}}}}})");
  // A null input has no questions, so the list is empty and "A" counts as single choice: "1" is
  // kept and "2" dropped.
  EXPECT_EQ(
      json::to_string(build_claude_answers_response("q2", {{"A", {"1", "2"}}}, json::Value(nullptr))),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"q2","response":{"behavior":"allow","updatedInput":{"questions":[],"answers":{"A":"1"}}}}})");
}

}  // namespace
}  // namespace orvo::providers::claude
