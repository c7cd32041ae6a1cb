// Bringing a harness session in line with the task's options, seen as the
// calls the fake logged.

#include <gtest/gtest.h>

#include "providers/deepseek/options.hpp"
#include "tests/providers/deepseek/session_fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using DeepSeekOptions = DeepSeekSessionFixture;
using protocol::InteractionMode;
using protocol::RuntimeMode;

const char* const kPermWrite = R"(commands/execute {"args":{"agentId":"s1","line":"/permission workspace-write","images":[]}})";
const char* const kPermFull = R"(commands/execute {"args":{"agentId":"s1","line":"/permission danger-full-access","images":[]}})";
const char* const kPlanOn = R"(commands/execute {"args":{"agentId":"s1","line":"/plan","images":[]}})";
const char* const kPlanOff = R"(commands/execute {"args":{"agentId":"s1","line":"/plan off","images":[]}})";

TEST_F(DeepSeekOptions, EachCaseGivesItsCalls) {
  struct Case {
    const char* name;
    SessionOptions options;
    const char* projections;  // empty: none
    bool plan_listed;
    std::vector<std::string> calls;
    const char* error;
    std::string script = {};
  };
  const Case cases[] = {
      {"no model, effort alone is not sent",
       {.mode = RuntimeMode::ask, .reasoning_effort = "high"}, "", false, {kPermWrite}, ""},
      {"model with two slashes skips the model list",
       {.mode = RuntimeMode::full_access, .model = "deepseek/chat/v3"}, "", false,
       {R"(session.selectModel {"sessionId":"s1","provider":"deepseek","model":"chat/v3"})", kPermFull}, ""},
      {"model without slash asks for the provider",
       {.mode = RuntimeMode::ask, .model = "v3", .reasoning_effort = "low"}, "", false,
       {R"(session.models {"sessionId":"s1"})",
        R"(session.selectModel {"sessionId":"s1","provider":"deepseek","model":"v3","reasoningEffort":"low"})", kPermWrite},
       ""},
      {"no current provider fails before selecting", {.mode = RuntimeMode::ask, .model = "v3"}, "", false,
       {R"(session.models {"sessionId":"s1"})"}, "DeepSeek Harness returned no current model provider",
       R"({"rpc": {"session.models": [)" + value_answer(R"({"current": {"provider": 1}})") + "]}}"},
      {"permission already in force", {.mode = RuntimeMode::auto_accept_edits},
       R"({"permissions": {"currentValue": "workspace-write"}})", false, {}, ""},
      {"permission differs", {.mode = RuntimeMode::full_access},
       R"({"permissions": {"currentValue": "workspace-write"}})", false, {kPermFull}, ""},
      {"plan active and wanted", {.mode = RuntimeMode::plan},
       R"({"permissions": {"currentValue": "workspace-write"}, "plan": {"active": true, "pending": false}})", true, {}, ""},
      {"plan pending runs it again", {.mode = RuntimeMode::plan},
       R"({"permissions": {"currentValue": "workspace-write"}, "plan": {"active": true, "pending": true}})", true, {kPlanOn},
       ""},
      {"plan listed, active unknown", {.mode = RuntimeMode::ask, .interaction_mode = InteractionMode::plan}, "", true,
       {kPermWrite, kPlanOn}, ""},
      {"plan listed, active but not wanted", {.mode = RuntimeMode::ask},
       R"({"permissions": {"currentValue": "workspace-write"}, "plan": {"active": true}})", true, {kPlanOff}, ""},
      {"no plan command, not wanted, nothing known", {.mode = RuntimeMode::ask}, "", false, {kPermWrite}, ""},
      {"no plan command, wanted", {.mode = RuntimeMode::ask, .interaction_mode = InteractionMode::plan}, "", false,
       {kPermWrite}, "the selected Harness agent preset does not support Plan mode"},
      {"no plan command, runtime plan", {.mode = RuntimeMode::plan}, "", false, {kPermWrite},
       "the selected Harness agent preset does not support Plan mode"},
      {"no plan command, active, not wanted still turns it off", {.mode = RuntimeMode::ask},
       R"({"permissions": {"currentValue": "workspace-write"}, "plan": {"active": true}})", false, {kPlanOff}, ""},
      {"no plan command, active and wanted", {.mode = RuntimeMode::plan},
       R"({"permissions": {"currentValue": "workspace-write"}, "plan": {"active": true}})", false, {}, ""},
      {"a failed permission command stops before plan, the model stays",
       {.mode = RuntimeMode::plan, .model = "a/b"}, "", true,
       {R"(session.selectModel {"sessionId":"s1","provider":"a","model":"b"})", kPermWrite},
       "permission command failed: denied",
       R"({"rpc": {"commands/execute": [)" + value_answer(R"({"result": {"kind": "error", "text": "denied"}})") + "]}}"},
      {"a failed plan command", {.mode = RuntimeMode::plan}, "", true, {kPermWrite, kPlanOn},
       "plan command failed: DeepSeek Harness command failed",
       R"({"rpc": {"commands/execute": [)" + value_answer(R"({"result": {"kind": "success"}})") + "," +
           value_answer(R"({"result": {"kind": "error"}})") + "]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_case(c.script);
    const auto projections = *c.projections ? std::optional(parsed(c.projections)) : std::nullopt;
    std::unordered_set<std::string> names{"compact"};
    if (c.plan_listed) names.insert("plan");
    auto applied = apply_deepseek_session_options(port(), "s1", c.options, projections ? &*projections : nullptr, names);
    EXPECT_EQ(applied ? "" : applied.error().message(), c.error);
    EXPECT_EQ(calls(), c.calls);
  }
}

}  // namespace
}  // namespace orvo::providers::deepseek
