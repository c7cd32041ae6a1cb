/*
 * Starts a fake agent through PiFixture and checks what it was given and what came back: refused
 * options, command line, environment, launch errors, exit events and leftover processes. A test
 * that needs certain behaviour first writes a JSON script for the agent, then adjusts the options,
 * launches, and reads either the log the agent left or the events on the channel. The script has
 * to be in place before the launch, which already probes the agent's help text. Tests that look at
 * later events wait for "connected" first.
 */
#include <signal.h>

#include <functional>

#include "tests/providers/pi/fixture.hpp"

namespace orvo::providers::pi::test {
namespace {

struct RefusalCase {
  const char* name;
  bool oh_my_pi;
  std::function<void(DriverStartOptions&)> change;
  const char* error;
};

class PiLaunchRefusals : public PiFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PiLaunchRefusals, StartNothing) {
  auto o = options();
  GetParam().change(o);
  auto handle = launch(GetParam().oh_my_pi, std::move(o));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().diagnostic(), GetParam().error);
  // Not even the help probe ran.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// The model is quoted as received: ` gpt-5 ` keeps its blanks in the message. A slash alone is not
// enough either, as `openai/` has no id after it. A Pi cursor needs its session file as well as
// its session id, and it does not carry over to Oh My Pi.
INSTANTIATE_TEST_SUITE_P(
    Options, PiLaunchRefusals,
    ::testing::Values(
        // The access check comes before the cursor and the model.
        RefusalCase{"ask_mode", false,
                    [](auto& o) {
                      o.mode = protocol::RuntimeMode::auto_;
                      o.provider_cursor = protocol::ClaudeResumeCursor{"c", std::nullopt};
                      o.model = "nope";
                    },
                    "Pi currently supports Build with Full access only"},
        RefusalCase{"plan_interaction", true,
                    [](auto& o) { o.interaction_mode = protocol::InteractionMode::plan; },
                    "Oh My Pi currently supports Build with Full access only"},
        RefusalCase{"claude_cursor", false,
                    [](auto& o) {
                      // Both the cursor and the model are at fault, and the cursor's message is
                      // the one expected. With the row above that has three faults, this fixes the
                      // order access, cursor, model.
                      o.provider_cursor = protocol::ClaudeResumeCursor{"c", std::nullopt};
                      o.model = "nope";
                    },
                    "cannot resume Pi from a Claude Code cursor"},
        RefusalCase{"pi_cursor_to_oh_my_pi", true,
                    [](auto& o) { o.provider_cursor = protocol::PiResumeCursor{"s", "/s.jsonl"}; },
                    "cannot resume Oh My Pi from a Pi cursor"},
        RefusalCase{"cursor_without_file", false,
                    [](auto& o) { o.provider_cursor = protocol::PiResumeCursor{"s", std::nullopt}; },
                    "cannot resume Pi because its native session file is missing"},
        RefusalCase{"model_without_slash", false, [](auto& o) { o.model = " gpt-5 "; },
                    "models must use provider/model format; received ` gpt-5 `"},
        RefusalCase{"model_without_id", true, [](auto& o) { o.model = "openai/"; },
                    "models must use provider/model format; received `openai/`"}),
    [](const auto& row) { return std::string(row.param.name); });

struct ArgumentCase {
  const char* name;
  bool oh_my_pi;
  const char* script;
  bool computer_use;
  std::vector<std::string> argv;
  const char* env;  // null: checked on its own below
};

class PiLaunchArguments : public PiFixture, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PiLaunchArguments, StartTheAgentSo) {
  script(GetParam().script);
  auto o = options();
  o.computer_use_enabled = GetParam().computer_use;
  // Neither the model nor the effort shows up in an expected argv below, so a launch that put them
  // on the command line would fail the rows.
  o.model = "fake/a-model";
  o.reasoning_effort = "high";
  PiLaunchHooks hooks{.computer_use = {}, .timings = quick_timings()};
  bool prepared = false;
  hooks.computer_use = [&](protocol::RuntimeEventSender) -> Result<PiComputerUse> {
    prepared = true;
    return PiComputerUse{"/cu/pi-extension.ts", "/cu/orvo-computer-use/SKILL.md", "/cu/js-repl", "/cu/helper",
                         home() / "process", nullptr};
  };
  auto handle = start(GetParam().oh_my_pi, std::move(o), std::move(hooks));
  ASSERT_TRUE(handle);
  EXPECT_EQ(argv(), GetParam().argv);
  // The row with computer use has a process directory under the fixture's home, which is not known
  // when the table is built, so it gives no text to compare.
  if (GetParam().env) {
    EXPECT_EQ(env(), GetParam().env);
  }
  EXPECT_EQ(prepared, GetParam().computer_use && !GetParam().oh_my_pi);
}

// The first two rows differ in the stream that carries the help text and expect the same argv. Oh
// My Pi gets --yolo even though its help lists --approve, and it goes without
// PI_SKIP_VERSION_CHECK, hence the empty environment object.
INSTANTIATE_TEST_SUITE_P(
    Rows, PiLaunchArguments,
    ::testing::Values(
        ArgumentCase{"pi_that_approves", false, R"({"help":{"approve":true}})", false,
                     {"--mode", "rpc", "--approve"}, R"({"PI_SKIP_VERSION_CHECK":"1"})"},
        ArgumentCase{"pi_that_approves_on_stdout", false, R"({"help":{"approve":true,"stream":"stdout"}})", false,
                     {"--mode", "rpc", "--approve"}, R"({"PI_SKIP_VERSION_CHECK":"1"})"},
        // "--approve" inside a longer option is not the option.
        ArgumentCase{"published_pi", false, R"({"help":{"text":"  --approve-all  x\n  --no-approve  y\n"}})", false,
                     {"--mode", "rpc"}, R"({"PI_SKIP_VERSION_CHECK":"1"})"},
        ArgumentCase{"pi_with_computer_use", false, R"({"help":{"approve":true}})", true,
                     {"--mode", "rpc", "--approve", "--extension", "/cu/pi-extension.ts", "--skill",
                      "/cu/orvo-computer-use/SKILL.md"},
                     nullptr},
        ArgumentCase{"oh_my_pi_never_gets_computer_use", true, R"({"help":{"approve":true}})", true,
                     {"--mode", "rpc", "--yolo"}, "{}"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PiFixture, ComputerUseVariablesReachPi) {
  script(R"({"help":{"approve":true}})");
  auto o = options();
  o.computer_use_enabled = true;
  PiLaunchHooks hooks{.computer_use = {}, .timings = quick_timings()};
  hooks.computer_use = [&](protocol::RuntimeEventSender) -> Result<PiComputerUse> {
    // The values go by position: the third path must arrive as ORVO_JS_REPL_SERVER, the fourth as
    // ORVO_COMPUTER_USE_SERVER and the fifth as the process directory.
    return PiComputerUse{"/cu/ext.ts", "/cu/SKILL.md", "/cu/repl", "/cu/helper", "/cu/process", nullptr};
  };
  ASSERT_TRUE(start(false, std::move(o), std::move(hooks)));
  EXPECT_EQ(env(), R"({"ORVO_COMPUTER_USE_PROCESS_DIRECTORY":"/cu/process","ORVO_COMPUTER_USE_SERVER":"/cu/helper",)"
                   R"("ORVO_JS_REPL_SERVER":"/cu/repl","PI_SKIP_VERSION_CHECK":"1"})");
}

TEST_F(PiFixture, ComputerUseFailureIsTheLaunchError) {
  auto o = options();
  o.computer_use_enabled = true;
  PiLaunchHooks hooks{.computer_use = {}, .timings = quick_timings()};
  hooks.computer_use = [](protocol::RuntimeEventSender) -> Result<PiComputerUse> {
    return fail("Orvo Pi Computer Use extension is missing from this Orvo build");
  };
  auto handle = launch(false, std::move(o), std::move(hooks));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().diagnostic(), "Orvo Pi Computer Use extension is missing from this Orvo build");
}

TEST_F(PiFixture, MissingProgramNamesTheCommand) {
  auto o = options();
  o.binary = home() / "no-such-pi";
  auto handle = launch(true, std::move(o));
  ASSERT_FALSE(handle);
  // The command is quoted without --yolo, and the system's own reason follows the colon. That
  // reason varies, so the check stops before it.
  EXPECT_TRUE(handle.error().diagnostic().starts_with("failed to start `" + (home() / "no-such-pi").string() +
                                                      " --mode rpc`: "))
      << handle.error().diagnostic();
}

// A Pi whose --approve makes it exit at once, as every published release
// does: probed first, it is started without the option and runs.
TEST_F(PiFixture, PublishedPiStartsWithoutApprove) {
  script(R"({"start":[],"help":{"text":"  --mode <mode>\n"}})");
  ASSERT_TRUE(start(false, options()));
  auto seen = events_until("connected");
  EXPECT_TRUE(seen.back().starts_with(R"(connected {"provider":"pi","sessionId":")")) << seen.back();
}

struct ExitCase {
  const char* name;
  const char* prompt_actions;
  std::vector<std::string> tail;  // the events after the prompt's rejection
};

class PiExits : public PiFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(PiExits, ReportTheExitLast) {
  // The actions are spliced in as JSON, not as a string. For "clean" the script reads
  // {"help":{"approve":true},"prompt":{"*":[{"exit":0}]}}.
  script(std::string(R"({"help":{"approve":true},"prompt":{"*":)") + GetParam().prompt_actions + "}}");
  auto handle = start(false, options());
  ASSERT_TRUE(handle);
  events_until("connected");
  handle->prompt("go");
  auto seen = events_until("processExited");
  // The prompt's own failure may come before or after the exit's events.
  std::erase_if(seen, [](const std::string& e) {
    return e.starts_with("error \"Pi rejected the prompt") || e.starts_with("turnFinished") ||
           e.starts_with("usageUpdated");
  });
  EXPECT_EQ(seen, GetParam().tail);
}

// A clean exit adds no error. Otherwise a stderr line with "error" in it, in upper or lower case,
// explains the exit: "  Error: boom  " is chosen over the warning and loses its blanks. "bye" has
// no such word, so the exit code is reported instead.
INSTANTIATE_TEST_SUITE_P(
    Codes, PiExits,
    ::testing::Values(ExitCase{"clean", R"([{"exit":0}])", {"processExited"}},
                      ExitCase{"stderr_error_explains",
                               R"([{"err":"warning: slow"},{"err":"  Error: boom  "},{"exit":1}])",
                               {R"(error "Pi: Error: boom")", "processExited"}},
                      ExitCase{"capital_error", R"([{"err":"FATAL ERROR"},{"exit":3}])",
                               {R"(error "Pi: FATAL ERROR")", "processExited"}},
                      ExitCase{"code_only", R"([{"err":"bye"},{"exit":1}])",
                               {R"(error "Pi RPC exited with exit code: 1")", "processExited"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Signal 0 delivers nothing and just tests that the process exists. One that has ended but was not
// yet waited for still counts as alive, so for a child this turns false only after it has been
// reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// An agent that ignores the end of its input and keeps a tool shell in a
// session of its own is stopped, shell and all, once the task lets go.
TEST_F(PiFixture, ReleasedHandleLeavesNoProcess) {
  // setsid puts the shell in a process group of its own as well, so a signal to the agent's group
  // would not reach it.
  script(R"({"help":{"approve":true},"eof":"ignore","start":[{"setsid_child":true}]})");
  auto timings = quick_timings();
  timings.term_after = 300ms;
  auto handle = launch(false, options(), {.computer_use = {}, .timings = timings});
  ASSERT_TRUE(handle);
  events_until("connected");
  auto entries = log_entries([](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const auto& e) { return e.find("setsid_child") != nullptr; });
  });
  pid_t agent = 0, shell = 0;
  for (const auto& e : entries) {
    // The log holds other runs too, such as the help probe. The agent is the one with three
    // arguments, --mode rpc --approve.
    if (const auto* pid = e.find("pid"); pid && e.find("argv")->as_array().size() == 3)
      agent = static_cast<pid_t>(pid->as_u64());
    if (const auto* pid = e.find("setsid_child")) shell = static_cast<pid_t>(pid->as_u64());
  }
  // kill with pid 0 addresses the test's own process group and would succeed, so a pid that was
  // not found must end the test before alive is asked.
  ASSERT_NE(agent, 0);
  ASSERT_NE(shell, 0);
  handle->reset();
  auto seen = events_to_end();
  EXPECT_EQ(seen.back(), "processExited");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((alive(agent) || alive(shell)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(agent));
  EXPECT_FALSE(alive(shell));
}

}  // namespace
}  // namespace orvo::providers::pi::test
