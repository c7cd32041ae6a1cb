// The agent's command line and environment by kind, and the launch's
// refusals, which start nothing.

#include "providers/acp/launch.hpp"

#include <gtest/gtest.h>

#include "providers/common/login_environment.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;
using Env = std::map<std::string, std::string>;

// A preparation that hands out fixed paths, counting its calls.
AcpServices computer_use_services(int* calls, bool with_auth) {
  // Starts from the default services and swaps a single one, so the rest of the plan runs as it
  // normally would.
  auto services = default_acp_services();
  // The counter is captured by pointer, so the caller's `calls` must outlive the services returned
  // here.
  services.prepare_grok_computer_use = [calls, with_auth](protocol::RuntimeEventSender) -> Result<AcpComputerUse> {
    ++*calls;
    AcpComputerUse use;
    use.helper = "/cu/helper";
    use.process_directory = "/cu/processes";
    use.grok_home = "/cu/home";
    // The line break checks that the rules reach the agent as one argument, unsplit and unescaped.
    use.rules = "Use the computer.\nCarefully.";
    if (with_auth) use.auth_path = "/cu/auth.json";
    return use;
  };
  return services;
}

// The planned environment also holds whatever the process or the captured shell brought along.
// Keeping these two prefixes leaves a set that can be compared exactly.
Env agent_entries(const Env& env) {
  Env out;
  for (const auto& [name, value] : env)
    if (name.starts_with("GROK_") || name.starts_with("ORVO_")) out.emplace(name, value);
  return out;
}

// Checks plans without starting a process. The captured environment is shared by the whole test
// program, so it is cleared before a test and again after it. Otherwise the PATH set by one test
// would leak into the plans of the next.
class AcpLaunchPlanTest : public ::testing::Test {
 protected:
  AcpLaunchPlanTest() { replace_captured_environment_for_testing(std::nullopt); }
  ~AcpLaunchPlanTest() override { replace_captured_environment_for_testing(std::nullopt); }

  // The paths need not exist, because planning only reads their text. With the defaults there is
  // no cursor, no effort and no computer use.
  static DriverStartOptions options(std::optional<std::string> effort = std::nullopt, bool computer_use = false) {
    DriverStartOptions o;
    o.binary = "/opt/agents/bin/agent";
    o.cwd = "/work/task";
    o.reasoning_effort = std::move(effort);
    o.computer_use_enabled = computer_use;
    return o;
  }
};

// A row gives the inputs of one plan and the exact arguments, the agent's own variables and the
// number of preparations expected from it.
TEST_F(AcpLaunchPlanTest, ArgumentsAndAgentEntriesByKindEffortAndComputerUse) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::optional<std::string> effort;
    bool computer_use;
    bool with_auth;
    std::vector<std::string> args;
    Env entries;
    int preparations;
  };
  // Grok gets this entry with or without computer use; the other kinds in the table expect no
  // entry with either prefix.
  const Env grok_only{{"GROK_OAUTH2_REFERRER", "orvo"}};
  const Env grok_computer_use{{"GROK_HOME", "/cu/home"},
                              {"GROK_OAUTH2_REFERRER", "orvo"},
                              {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY", "/cu/processes"},
                              {"ORVO_COMPUTER_USE_SERVER", "/cu/helper"}};
  // An auth file adds one variable and changes nothing else. Without it the variable is absent,
  // not empty.
  Env with_auth = grok_computer_use;
  with_auth.emplace("GROK_AUTH_PATH", "/cu/auth.json");
  // Cursor and fx are given an effort here and still get just "acp". For grok an empty effort
  // counts as none, so "" and no value both give "agent", "stdio". The effort goes before "stdio"
  // and the rules after it, joined to their flag with "=".
  const std::vector<Case> cases = {
      {"cursor", ProviderKind::cursor, "high", false, false, {"acp"}, {}, 0},
      {"cursor ignores computer use", ProviderKind::cursor, std::nullopt, true, false, {"acp"}, {}, 0},
      {"fx ignores computer use", ProviderKind::fx, "low", true, false, {"acp"}, {}, 0},
      {"kimi ignores computer use", ProviderKind::kimi, std::nullopt, true, false, {"acp"}, {}, 0},
      {"grok with an effort",
       ProviderKind::grok,
       "high",
       false,
       false,
       {"agent", "--reasoning-effort", "high", "stdio"},
       grok_only,
       0},
      {"grok with an empty effort", ProviderKind::grok, "", false, false, {"agent", "stdio"}, grok_only, 0},
      {"grok without an effort", ProviderKind::grok, std::nullopt, false, false, {"agent", "stdio"}, grok_only, 0},
      {"grok with computer use",
       ProviderKind::grok,
       "low",
       true,
       false,
       {"agent", "--reasoning-effort", "low", "stdio", "--rules=Use the computer.\nCarefully."},
       grok_computer_use,
       1},
      {"grok with computer use and an auth file",
       ProviderKind::grok,
       std::nullopt,
       true,
       true,
       {"agent", "stdio", "--rules=Use the computer.\nCarefully."},
       with_auth,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted afresh for each row; the services made below write through its address.
    int calls = 0;
    auto services = computer_use_services(&calls, c.with_auth);
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    auto plan = plan_acp_launch(c.kind, options(c.effort, c.computer_use), services, events);
    ASSERT_TRUE(plan) << plan.error().diagnostic();
    EXPECT_EQ(plan->process.program, "/opt/agents/bin/agent");
    EXPECT_EQ(plan->process.args, c.args);
    EXPECT_EQ(agent_entries(plan->process.env), c.entries);
    EXPECT_EQ(calls, c.preparations);
    // `preparations` is 0 or 1, so comparing with 1 tells whether this row expects computer use.
    // Both the plan and its session must agree with that.
    EXPECT_EQ(plan->computer_use.has_value(), c.preparations == 1);
    EXPECT_EQ(plan->session.grok_home.has_value(), c.preparations == 1);
    EXPECT_EQ(plan->session.cwd, "/work/task");
  }
}

// Several rows are wrong in two ways, and the message shows which check came first: the cursor,
// then the kind, then computer use, then the binary path, then the working folder.
TEST_F(AcpLaunchPlanTest, RefusalsInTheirOrder) {
  // The byte 0xFF cannot occur in valid UTF-8, so a path holding it has no text form to hand on.
  const std::string bad_bytes("/opt/\xff/agent");
  struct Case {
    const char* name;
    ProviderKind kind;
    std::optional<protocol::ProviderResumeCursor> cursor;
    bool computer_use;
    std::string binary;
    std::string cwd;
    const char* error;
  };
  // Codex with a Cursor cursor is refused for the cursor, although Codex would be refused anyway.
  // Amp with its own cursor passes that check and then fails on the kind. The fx row with two bad
  // paths names the binary.
  const std::vector<Case> cases = {
      {"a kimi task with a grok cursor", ProviderKind::kimi, protocol::GrokResumeCursor{"g1"}, false, "/a", "/w",
       "cannot resume Kimi Code from a Grok Build cursor"},
      {"a cursor task with a claude cursor", ProviderKind::cursor, protocol::ClaudeResumeCursor{"c", std::nullopt},
       false, "/a", "/w", "cannot resume Cursor CLI from a Claude Code cursor"},
      {"the cursor is checked before the kind", ProviderKind::codex, protocol::CursorResumeCursor{"s", std::nullopt},
       false, "/a", "/w", "cannot resume Codex CLI from a Cursor CLI cursor"},
      {"a kind that does not speak the protocol", ProviderKind::open_code, std::nullopt, false, "/a", "/w",
       "OpenCode does not speak the Agent Client Protocol"},
      {"its own cursor does not make it speak it", ProviderKind::amp, protocol::AmpResumeCursor{"t", std::nullopt},
       false, "/a", "/w", "Amp does not speak the Agent Client Protocol"},
      {"computer use is prepared before the paths are read", ProviderKind::grok, std::nullopt, true, bad_bytes, "/w",
       "Computer Use helper is missing from this Orvo build"},
      {"the binary before the cwd", ProviderKind::fx, std::nullopt, false, bad_bytes, bad_bytes,
       "the ACP executable path is not valid UTF-8"},
      {"the cwd", ProviderKind::fx, std::nullopt, false, "/a", bad_bytes,
       "the ACP working directory is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(std::nullopt, c.computer_use);
    o.provider_cursor = c.cursor;
    o.binary = c.binary;
    o.cwd = c.cwd;
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    // Uses the default services on purpose: the grok row needs the real preparation, which fails
    // here because the helper is missing.
    auto plan = plan_acp_launch(c.kind, o, default_acp_services(), events);
    // Stops the test before `error()` is read from a plan that succeeded.
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().diagnostic(), c.error);
  }
}

TEST_F(AcpLaunchPlanTest, CursorsGiveTheStoredSessionAndForkContext) {
  auto o = options();
  // The second field is context for a forked conversation. It is JSON, but must come through as
  // the same text, neither parsed nor rewritten.
  o.provider_cursor = protocol::CursorResumeCursor{"cur-1", "[{\"role\":\"user\"}]"};
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  auto plan = plan_acp_launch(ProviderKind::cursor, o, default_acp_services(), events);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->session.resume_session_id, "cur-1");
  EXPECT_EQ(plan->session.branch_context, "[{\"role\":\"user\"}]");

  // The new cursor replaces the old one in the same options. The missing context must stay missing
  // and not turn into an empty string.
  o.provider_cursor = protocol::CursorResumeCursor{"cur-2", std::nullopt};
  plan = plan_acp_launch(ProviderKind::cursor, o, default_acp_services(), events);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->session.resume_session_id, "cur-2");
  EXPECT_FALSE(plan->session.branch_context);

  o.provider_cursor = protocol::KimiResumeCursor{"k-1"};
  plan = plan_acp_launch(ProviderKind::kimi, o, default_acp_services(), events);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->session.resume_session_id, "k-1");
}

TEST_F(AcpLaunchPlanTest, CapturedEnvironmentThenBuiltPathThenAgentEntries) {
  // One entry for each rule checked below: PATH is replaced by a built one, the referrer is
  // overwritten by the agent's entry, and FNM_DIR holds a byte that is not UTF-8.
  replace_captured_environment_for_testing(EnvPairs{
      {"PATH", "/captured/bin"}, {"GROK_OAUTH2_REFERRER", "someone-else"}, {"FNM_DIR", std::string("/fnm/\xff")}});
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  auto plan = plan_acp_launch(ProviderKind::grok, options(), default_acp_services(), events);
  ASSERT_TRUE(plan);
  const auto& env = plan->process.env;
  // The built PATH replaces the captured one and starts with the agent's folder.
  ASSERT_TRUE(env.contains("PATH"));
  EXPECT_NE(env.at("PATH"), "/captured/bin");
  EXPECT_TRUE(env.at("PATH").find("/opt/agents/bin") != std::string::npos) << env.at("PATH");
  // The agent's own entries are applied last, so a value from the user's shell cannot win over
  // them.
  EXPECT_EQ(env.at("GROK_OAUTH2_REFERRER"), "orvo");
  // The bad byte becomes U+FFFD, written EF BF BD in UTF-8. The variable is kept, unlike a bad
  // binary path, which refuses the launch.
  EXPECT_EQ(env.at("FNM_DIR"), "/fnm/\xEF\xBF\xBD");

  // A folder with ":" cannot stand in a PATH: the captured PATH stays.
  auto o = options();
  // ":" separates folders in PATH, so this one would be read as "/opt/odd" and "folder".
  o.binary = "/opt/odd:folder/agent";
  plan = plan_acp_launch(ProviderKind::cursor, o, default_acp_services(), events);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->process.env.at("PATH"), "/captured/bin");
}

// Goes through the real launch with the fake agent, where the tests above stop at the plan.
class AcpLaunchTest : public test_support::AcpFixture {};

// Each change spoils one field of options that would otherwise start the fake, so the refusal can
// come from that field alone.
TEST_F(AcpLaunchTest, RefusedLaunchesStartNothing) {
  const std::string bad_bytes("/tmp/\xff");
  struct Case {
    const char* name;
    std::function<void(DriverStartOptions&)> change;
  };
  // The fx cursor is well formed; it is bad because the launch below is for cursor.
  const std::vector<Case> cases = {
      {"a bad cursor", [](DriverStartOptions& o) { o.provider_cursor = protocol::FxResumeCursor{"f"}; }},
      {"a bad binary", [&](DriverStartOptions& o) { o.binary = bad_bytes; }},
      {"a bad cwd", [&](DriverStartOptions& o) { o.cwd = bad_bytes; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    c.change(o);
    auto handle = launch(ProviderKind::cursor, std::move(o));
    EXPECT_FALSE(handle);
    // The event sender was released with nothing sent.
    EXPECT_TRUE(events_to_end().empty());
  }
  // The fake logs its start, so a missing log shows that it did not run. One check after the loop
  // covers all rows, as nothing in between removes the file.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(AcpLaunchTest, TheAgentGetsItsArgumentsEnvironmentAndNoWorkingFolder) {
  auto o = options();
  o.reasoning_effort = "medium";
  // A folder other than the fixture's default, so the two checks on it below can tell where it
  // went.
  o.cwd = home() / "task";
  std::filesystem::create_directories(o.cwd);
  auto handle = launch(ProviderKind::grok, std::move(o));
  ASSERT_TRUE(handle) << handle.error().diagnostic();
  // Waits for the fake's first log entry, which records its arguments, environment and working
  // folder.
  const auto start = start_entry();
  EXPECT_EQ(json::to_string(*start.find("argv")), R"(["agent","--reasoning-effort","medium","stdio"])");
  EXPECT_EQ(json::to_string(*start.find("env")->find("GROK_OAUTH2_REFERRER")), "\"orvo\"");
  // The task folder reaches the agent only through the session requests.
  EXPECT_NE(start.find("cwd")->as_string(), (home() / "task").string());
  // `session/new` is among the first two messages the fake reads, so waiting for two is enough to
  // find it.
  auto sent = received(2);
  EXPECT_EQ(*first_with(sent, "session/new").find("params")->find("cwd"), json::Value((home() / "task").string()));
}

}  // namespace
}  // namespace orvo::providers::acp
