// Computer Use in OpenCode's inline configuration, and the Grok branch.

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "computer_use/opencode_config.hpp"
#include "tests/computer_use/fake_app.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;
using test_app::names_in;

// Covers the merge of the Computer Use server and skill into a user's OpenCode JSON, and the
// function that prepares a runtime and then sets up OpenCode or Grok with it. The merge tests
// compare text against kPaths, whose paths are just strings here, with server() giving the entry
// expected for them. The apply tests work on a FakeApp because a real process folder is created;
// they pass a preparer for the Grok branch, and its GrokHome is the alternative to the
// configuration string in the returned setup.
const ComputerUsePaths kPaths{"/h/helper", "/r/repl", "/s/SKILL.md", "/p/proc\xff"};
// The invalid byte of the process folder's name becomes U+FFFD.
std::string server() {
  // The replacement character sits in an ordinary literal between two raw ones, since a raw string
  // would keep \xef as four plain characters.
  return R"({"type":"local","command":["/r/repl"],"enabled":true,"environment":{"ORVO_COMPUTER_USE_SERVER":"/h/helper",)"
         R"("ORVO_COMPUTER_USE_PROCESS_DIRECTORY":"/p/proc)" "\xef\xbf\xbd" R"("}})";
}

// Folds both outcomes into one string so that a table row needs a single expected value.
std::string outcome(const Result<std::string>& result) {
  return result ? *result : "error " + result.error().message();
}

// Whole texts are compared, so the order of keys counts too. New keys go to the end, as mcp does
// after theme, while an existing orvo_js_repl entry is replaced where it stands and its {"old":1}
// is lost. A skill path already listed as a string is not added again; the object
// {"x":"/s/SKILL.md"} does not count as that string, so the path is appended after it.
TEST(OpenCodeConfigMerge, AddsTheServerAndTheSkillKeepingTheUsersKeys) {
  struct Case {
    std::optional<std::string> user;
    std::string expected;
  };
  // An unset variable starts from an empty object, whereas one set to "" is an error. Encoding is
  // judged before syntax: "\xff" is reported as bad UTF-8, not as bad JSON.
  const Case cases[] = {
      {std::nullopt, R"({"mcp":{"orvo_js_repl":)" + server() + R"(},"instructions":["/s/SKILL.md"]})"},
      {R"({"instructions":["mine.md"],"theme":"dark"})",
       R"({"instructions":["mine.md","/s/SKILL.md"],"theme":"dark","mcp":{"orvo_js_repl":)" + server() + "}}"},
      {R"({"mcp":{"a":{"type":"remote"},"orvo_js_repl":{"old":1},"b":{}},"instructions":[{"x":"/s/SKILL.md"}]})",
       R"({"mcp":{"a":{"type":"remote"},"orvo_js_repl":)" + server() + R"(,"b":{}},"instructions":[{"x":"/s/SKILL.md"},"/s/SKILL.md"]})"},
      {R"({"mcp":{"a":{}},"instructions":["/s/SKILL.md","z"]})",
       R"({"mcp":{"a":{},"orvo_js_repl":)" + server() + R"(},"instructions":["/s/SKILL.md","z"]})"},
      // A repeated key keeps its first place and its last value.
      {R"({"mcp":{"x":1},"k":1,"mcp":{"y":2}})", R"({"mcp":{"y":2,"orvo_js_repl":)" + server() + R"(},"k":1,"instructions":["/s/SKILL.md"]})"},
      {"", "error OPENCODE_CONFIG_CONTENT is invalid JSON"},
      {"{", "error OPENCODE_CONFIG_CONTENT is invalid JSON"},
      {"\xff", "error OPENCODE_CONFIG_CONTENT is not valid UTF-8"},
      {"[]", "error OPENCODE_CONFIG_CONTENT must contain a JSON object"},
      {R"({"mcp":null})", "error OPENCODE_CONFIG_CONTENT.mcp must be a JSON object"},
      {R"({"instructions":"one.md"})", "error OPENCODE_CONFIG_CONTENT.instructions must be a JSON array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(merge_opencode_computer_use_config(c.user, kPaths)), c.expected) << c.user.value_or("(unset)");
  }
}

// The second merge meets its own server entry and skill path. Comparing the texts also catches a
// key that moved.
TEST(OpenCodeConfigMerge, MergingItsOwnOutputAddsNothing) {
  auto once = merge_opencode_computer_use_config(R"({"mcp":{"a":{}},"other":[1,2]})", kPaths);
  ASSERT_TRUE(once);
  auto twice = merge_opencode_computer_use_config(*once, kPaths);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
}

// Keeps the paths the preparer received so that the Grok test can compare them afterwards.
struct GrokHome {
  ComputerUsePaths paths;
};

TEST(ApplyComputerUseConfig, OpenCodeGetsTheRuntimeAndItsConfiguration) {
  FakeApp app;
  app.vars["OPENCODE_CONFIG_CONTENT"] = R"({"theme":"dark"})";
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  // The preparer fails on purpose: if its result were used for OpenCode, the launch could not
  // succeed.
  auto setup = apply_opencode_computer_use_config(
      protocol::ProviderKind::open_code, std::move(sender),
      [](const ComputerUsePaths&) -> Result<GrokHome> { return fail("not for OpenCode"); }, app.env());
  ASSERT_TRUE(setup) << setup.error().message();
  const auto& config = std::get<std::string>(setup->setup);
  EXPECT_TRUE(config.starts_with(R"({"theme":"dark","mcp":{"orvo_js_repl":)")) << config;
  // The configuration must name the folder of the very runtime returned with it, or the server
  // would write where no monitor looks.
  EXPECT_NE(config.find(setup->runtime.paths().process_directory.string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(setup->runtime.paths().process_directory));
}

TEST(ApplyComputerUseConfig, GrokGetsTheHomeItsPreparerMadeFromTheFourPaths) {
  FakeApp app;
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto setup = apply_opencode_computer_use_config(
      protocol::ProviderKind::grok, std::move(sender),
      [](const ComputerUsePaths& paths) -> Result<GrokHome> { return GrokHome{paths}; }, app.env());
  ASSERT_TRUE(setup) << setup.error().message();
  const auto& home = std::get<GrokHome>(setup->setup);
  EXPECT_EQ(home.paths.helper_executable, app.installed_helper());
  EXPECT_EQ(home.paths.js_repl, app.resources / "orvo_js_repl");
  EXPECT_EQ(home.paths.skill_file, app.skill_file());
  EXPECT_EQ(home.paths.process_directory, setup->runtime.paths().process_directory);
}

// The installation is complete in each case, so the failure comes from the configuration step: the
// preparer for Grok, the merge for OpenCode.
TEST(ApplyComputerUseConfig, AFailureAfterThePreparationLeavesNoProcessFolder) {
  struct Case {
    protocol::ProviderKind kind;
    std::optional<std::string> config;
    std::string expected;
  };
  const Case cases[] = {
      {protocol::ProviderKind::grok, std::nullopt, "Grok config.toml is invalid TOML"},
      {protocol::ProviderKind::open_code, R"({"mcp":[]})", "OPENCODE_CONFIG_CONTENT.mcp must be a JSON object"},
      {protocol::ProviderKind::open_code, "nope", "OPENCODE_CONFIG_CONTENT is invalid JSON"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (c.config) app.vars["OPENCODE_CONFIG_CONTENT"] = *c.config;
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    auto setup = apply_opencode_computer_use_config(
        c.kind, std::move(sender),
        [](const ComputerUsePaths&) -> Result<GrokHome> { return fail("Grok config.toml is invalid TOML"); },
        app.env());
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().message(), c.expected);
    // Checked while the failed setup is still in scope, so the cleanup cannot be left to its
    // destruction.
    EXPECT_TRUE(names_in(app.runtime_dir / "orvo-computer-use").empty());
  }
}

}  // namespace
}  // namespace orvo::computer_use
