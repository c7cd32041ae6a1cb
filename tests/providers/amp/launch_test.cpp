// The command line an Amp launch decides, its refusals, and the stdin
// lines built for it, byte for byte.

#include "json/writer.hpp"
#include "providers/amp/driver.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;
using protocol::InteractionMode;
using protocol::RuntimeMode;

// Checks how start options become a command line, which options are refused, and the JSON lines
// sent to the child. plan_amp_launch decides without starting anything, so the table tests need no
// child; the launch tests show that a failed start leaves no process or events behind. A command
// line is the resume arguments, these four fixed options, then the model options. The last tests
// pin the message builders and the thread id pattern.
const std::vector<std::string> kFixed = {"--execute", "--stream-json-thinking", "--stream-json-input",
                                         "--dangerously-allow-all"};

TEST(AmpLaunch, Arguments) {
  struct Case {
    const char* name;
    std::optional<protocol::ProviderResumeCursor> cursor;
    std::optional<std::string> model, effort, tier;
    std::vector<std::string> head, tail;  // around the four fixed options
    std::optional<std::string> fork_context;
  };
  // A thread id puts threads, continue and the id in front; an empty id counts as a new thread but
  // keeps its fork context. Only the exact tier fast adds --fast: Fast, fast with a blank and
  // priority add nothing and are not refused. The case everything gives 3 + 4 + 5 = 12 arguments.
  const std::vector<Case> cases = {
      {"bare", {}, {}, {}, {}, {}, {}, {}},
      {"continued", protocol::AmpResumeCursor{"T-abc-1", std::nullopt}, {}, {}, {},
       {"threads", "continue", "T-abc-1"}, {}, {}},
      {"empty thread id is a new thread", protocol::AmpResumeCursor{"", "[]"}, {}, {}, {}, {}, {}, "[]"},
      {"fork context kept", protocol::AmpResumeCursor{"T-b", "[1]"}, {}, {}, {}, {"threads", "continue", "T-b"}, {},
       "[1]"},
      {"everything", protocol::AmpResumeCursor{"T-c", std::nullopt}, "smart", "high", "fast",
       {"threads", "continue", "T-c"}, {"--mode", "smart", "--effort", "high", "--fast"}, {}},
      {"effort alone", {}, {}, "low", {}, {}, {"--effort", "low"}, {}},
      {"Fast", {}, {}, {}, "Fast", {}, {}, {}},
      {"fast and a blank", {}, {}, {}, "fast ", {}, {}, {}},
      {"priority", {}, "rush", {}, "priority", {}, {"--mode", "rush"}, {}},
  };
  for (const auto& c : cases) {
    providers::DriverStartOptions o;
    o.mode = RuntimeMode::full_access;
    o.interaction_mode = InteractionMode::build;
    o.provider_cursor = c.cursor;
    o.model = c.model;
    o.reasoning_effort = c.effort;
    o.service_tier = c.tier;
    auto plan = plan_amp_launch(o);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().diagnostic();
    auto expected = c.head;
    expected.insert(expected.end(), kFixed.begin(), kFixed.end());
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(plan->args, expected) << c.name;
    // The fork context stays off the command line and is handed back beside it; the driver puts it
    // into the first prompt.
    EXPECT_EQ(plan->fork_context, c.fork_context) << c.name;
  }
}

TEST(AmpLaunch, Refusals) {
  struct Case {
    RuntimeMode mode;
    InteractionMode interaction;
    std::optional<protocol::ProviderResumeCursor> cursor;
    const char* error;
  };
  const auto full = RuntimeMode::full_access;
  const auto build = InteractionMode::build;
  // The mode error is the same whichever of the two modes is wrong. A cursor of another provider
  // is refused by that provider's name. An Amp id becomes an argument of its own, so -x could read
  // as an option, and T- has nothing after the dash.
  const std::vector<Case> cases = {
      {full, InteractionMode::plan, {}, "Amp currently supports Build with Full access only"},
      {RuntimeMode::auto_, build, {}, "Amp currently supports Build with Full access only"},
      // The mode is checked before the cursor.
      {RuntimeMode::ask, build, protocol::PiResumeCursor{"s", std::nullopt},
       "Amp currently supports Build with Full access only"},
      {full, build, protocol::GrokResumeCursor{"g"}, "cannot resume Amp from a Grok Build cursor"},
      {full, build, protocol::PiResumeCursor{"s", std::nullopt}, "cannot resume Amp from a Pi cursor"},
      {full, build, protocol::AmpResumeCursor{"-x", std::nullopt}, "invalid Amp thread ID"},
      {full, build, protocol::AmpResumeCursor{"T-../a", std::nullopt}, "invalid Amp thread ID"},
      {full, build, protocol::AmpResumeCursor{"T-1 2", std::nullopt}, "invalid Amp thread ID"},
      {full, build, protocol::AmpResumeCursor{"T-", std::nullopt}, "invalid Amp thread ID"},
  };
  for (const auto& c : cases) {
    providers::DriverStartOptions o;
    o.mode = c.mode;
    o.interaction_mode = c.interaction;
    o.provider_cursor = c.cursor;
    auto plan = plan_amp_launch(o);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

class AmpLaunchRun : public test_support::AmpFixture {};

TEST_F(AmpLaunchRun, ARefusedLaunchStartsNothing) {
  for (auto cursor : {protocol::ProviderResumeCursor{protocol::AmpResumeCursor{"-x", std::nullopt}},
                      protocol::ProviderResumeCursor{protocol::GrokResumeCursor{"g"}}}) {
    auto o = options();
    // Full access is set so that the cursor, not the mode, is what gets refused.
    o.mode = RuntimeMode::full_access;
    o.provider_cursor = cursor;
    auto handle = launch(o);
    EXPECT_FALSE(handle);
    // No process ever ran, and no event came: every sender is gone.
    EXPECT_EQ(events_to_end(), std::vector<std::string>{});
  }
  // The fake's log lives in this test's own directory, so a missing file means the fake never ran.
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(AmpLaunchRun, AMissingProgramFailsTheLaunch) {
  auto o = options();
  o.binary = home() / "no-such-amp";
  auto handle = launch(o);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "failed to start `amp` in streaming-input mode");
}

TEST(AmpInput, LinesByteForByte) {
  // The newline inside the text has to be escaped, since each message is one line on the child's
  // stdin; é goes out as it is.
  EXPECT_EQ(json::to_string(build_amp_user_message("héllo \"x\"\n")),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"héllo \"x\"\n"}]}})");
  EXPECT_EQ(json::to_string(build_amp_steer_message("")),
            R"({"type":"user","steer":true,"message":{"role":"user","content":[{"type":"text","text":""}]}})");
}

TEST(AmpThreadId, Pattern) {
  // T- needs at least one ASCII letter, digit or dash after it, and another dash will do: T--
  // passes, T- fails.
  for (const char* good : {"T-a", "T-abc-DEF-123", "T--"}) EXPECT_TRUE(is_amp_thread_id(good)) << good;
  for (const char* bad : {"", "T", "T-", "t-a", "-T-a", "T-a b", "T-a;b", "T-é", "T-a\n", "T-a/b", "X-a"})
    EXPECT_FALSE(is_amp_thread_id(bad)) << bad;
}

}  // namespace
}  // namespace orvo
