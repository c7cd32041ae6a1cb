// The Claude Code driver end to end against the scripted fake_claude.

#include <signal.h>

#include <regex>

#include "core/driver/claude_driver.hpp"
#include "core/driver/launchers.hpp"
#include "tests/core/claude_fixture.hpp"

namespace orvo {
namespace {

using namespace core::driver;
using test_support::ClaudeFixture;

class ClaudeDriverTest : public ClaudeFixture {};

TEST_F(ClaudeDriverTest, ProductionTableRunsAPromptToAFinishedTurn) {
  auto launchers = core::driver::production_launchers();
  auto& row = launchers.rows[static_cast<std::size_t>(protocol::ProviderKind::claude)];
  ASSERT_TRUE(row);
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  set_events(std::move(receiver));
  auto session = row(options(), std::move(sender));
  ASSERT_TRUE(session) << session.error().diagnostic();
  const auto connected = events_until("connected");
  ASSERT_EQ(connected.size(), 1u);
  (*session)->prompt("hello");
  const auto turn = events_until(R"(turnFinished {"success":true)");
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[0], "turnStarted");
  EXPECT_NE(std::find(turn.begin(), turn.end(), R"(textDelta "echo: hello")"), turn.end());
  // The reply streamed, so the final message's text is not shown again.
  EXPECT_EQ(std::count(turn.begin(), turn.end(), R"(textDelta "echo: hello")"), 1);
  session->reset();
  // The title thread may outlive the child; the exit is still reported.
  const auto rest = events_until("processExited");
  EXPECT_EQ(rest.back(), "processExited");
}

}  // namespace
}  // namespace orvo
