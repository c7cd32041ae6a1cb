// The functions this module puts in the launcher table's Computer Use slots.

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "computer_use/launch_slots.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;
using test_app::names_in;

// Checks the launch functions that computer_use_launch_slots returns, with a FakeApp as the
// installation and a new event channel for each call, whose sender is moved into the slot. A
// successful launch is compared with the paths or the configuration its provider needs, and the
// field meant for the other provider must be empty. A refused launch must give its exact message.
// Two tests also look on disk, since the process folder has to go away when the launch fails or
// its runtime is dropped.
TEST(LaunchSlots, PiGetsTheRuntimeAndItsExtension) {
  FakeApp app;
  auto slots = computer_use_launch_slots(app.env());
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto launch = slots.pi(std::move(sender));
  ASSERT_TRUE(launch) << launch.error().message();
  EXPECT_EQ(launch->pi_extension, app.resources / "computer-use" / "pi-extension.ts");
  EXPECT_EQ(launch->helper_executable, app.installed_helper());
  EXPECT_EQ(launch->skill_file, app.skill_file());
  EXPECT_TRUE(launch->opencode_config.empty());
  const fs::path dir = launch->process_directory;
  EXPECT_TRUE(fs::is_directory(dir));
  // The session's share of the runtime is the last: dropping it cleans up.
  launch->runtime.reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST(LaunchSlots, PiWithoutItsExtensionReleasesThePreparedRuntime) {
  FakeApp app;
  fs::remove(app.resources / "computer-use" / "pi-extension.ts");
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto launch = computer_use_launch_slots(app.env()).pi(std::move(sender));
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), "Orvo Pi Computer Use extension is missing from this Orvo build");
  // Nothing may be left under the parent folder, at whatever step the launch gave up.
  EXPECT_TRUE(names_in(app.runtime_dir / "orvo-computer-use").empty());
}

TEST(LaunchSlots, OpenCodeGetsItsConfiguration) {
  FakeApp app;
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto launch = computer_use_launch_slots(app.env()).opencode(std::move(sender));
  ASSERT_TRUE(launch) << launch.error().message();
  // Only the start is compared, because the environment further on holds a process folder whose
  // name differs on each run.
  EXPECT_TRUE(launch->opencode_config.starts_with(R"({"mcp":{"orvo_js_repl":{"type":"local")"))
      << launch->opencode_config;
  EXPECT_TRUE(launch->pi_extension.empty());
}

TEST(LaunchSlots, WithoutAHelperEveryLaunchFailsAlike) {
  FakeApp app;
  fs::remove_all(app.shipped);
  auto slots = computer_use_launch_slots(app.env());
  // The slots share one environment, but the channel is made inside the loop because each call
  // consumes its sender.
  for (auto* slot : {&slots.pi, &slots.opencode, &slots.grok}) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    auto launch = (*slot)(std::move(sender));
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error().message(), "Computer Use helper is missing from this Orvo build");
  }
}

}  // namespace
}  // namespace orvo::computer_use
