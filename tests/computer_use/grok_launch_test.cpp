// Grok Build with Computer Use through the launcher table: the slot this
// module fills prepares the runtime and an isolated Grok home, and the
// scripted ACP agent logs the command line and environment it was given.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "computer_use/launch_slots.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/launchers.hpp"
#include "tests/computer_use/fake_app.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/fake_log.hpp"

namespace orvo::computer_use {
namespace {

using protocol::ProviderKind;
using test_app::FakeApp;
using test_app::names_in;
using test_support::read_text;
using test_support::write_text;
using Env = std::map<std::string, std::string>;

// Opens Grok sessions, and one Kimi session, through the production launcher table and checks both
// what the agent received and what remains on disk. The fixture plants a Grok home for the user
// next to the fake app and names it in the map that the slots read. The first test compares the
// logged arguments and variables case by case and then releases the session. The second makes the
// preparation fail and expects neither a process folder nor an agent. Both read the planted home
// again to show that it did not change.
constexpr const char* kUserConfig = "model = \"grok-4\"\n[mcp_servers.mine]\ncommand = \"mine\"\n";

// One FakeApp serves all cases of a test, so the loops have to reset the files, variables and log
// that a case depends on.
class GrokComputerUseLaunch : public ::testing::Test {
 protected:
  GrokComputerUseLaunch() {
    platform::ignore_sigpipe();
    // The agent inherits this process's environment: nothing of the
    // developer's Grok or Computer Use set-up may reach it.
    for (const char* name : {"GROK_HOME", "GROK_AUTH_PATH", "ORVO_COMPUTER_USE_SERVER",
                             "ORVO_COMPUTER_USE_PROCESS_DIRECTORY", "FAKE_ACP_SCRIPT"})
      ::unsetenv(name);
    ::setenv("FAKE_ACP_LOG", log_path().c_str(), 1);
    // Set only in the map and unset in the process, so a GROK_HOME in the agent's log can only
    // have come from the launch.
    app_.vars["GROK_HOME"] = user_home().string();
    write_text(user_home() / "config.toml", kUserConfig);
    // This file sits behind the sessions link of the isolated home. It would be lost if cleaning
    // up followed that link.
    write_text(user_home() / "sessions" / "g" / "s1" / "summary.json", R"({"generated_title":"kept"})");
  }

  fs::path user_home() const { return app_.app.parent_path() / "grok"; }
  fs::path log_path() const { return app_.app.parent_path() / "agent.log"; }
  fs::path process_parent() const { return app_.runtime_dir / "orvo-computer-use"; }

  Result<std::shared_ptr<providers::ProviderTransport>> start(ProviderKind kind, bool computer_use,
                                                              std::optional<std::string> effort = std::nullopt) {
    providers::DriverStartOptions options;
    // Grok and Kimi run the same fake, so differences in the command line come from the launchers.
    options.binary = fs::path(ORVO_FAKES_DIR) / "fake_acp_agent";
    options.cwd = app_.temp;
    options.reasoning_effort = std::move(effort);
    options.computer_use_enabled = computer_use;
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    events_.set(std::move(receiver));
    // Built anew for each start because env() copies the map, and the cases change GROK_AUTH_PATH
    // between starts.
    const auto launchers = providers::production_launchers(computer_use_launch_slots(app_.env()));
    return providers::open_provider_session(launchers, kind, std::move(options), std::move(sender));
  }

  // The user's Grok home is only ever read.
  void expect_user_home_untouched() {
    // Compares the two files the fixture plants; auth.json varies by case and is checked where it
    // is written.
    EXPECT_EQ(read_text(user_home() / "config.toml"), kUserConfig);
    EXPECT_EQ(read_text(user_home() / "sessions" / "g" / "s1" / "summary.json"), R"({"generated_title":"kept"})");
  }

  FakeApp app_;
  test_support::DriverEvents events_;
};

TEST_F(GrokComputerUseLaunch, CommandLineAndEnvironmentWithAndWithoutComputerUse) {
  struct Case {
    const char* name;
    ProviderKind kind;
    bool computer_use;
    std::optional<std::string> effort;
    bool user_auth_file;
    std::optional<std::string> given_auth_path;
    std::vector<std::string> args;
    // Entries of the Computer Use launch, beside GROK_OAUTH2_REFERRER.
    bool computer_use_entries;
    // The GROK_AUTH_PATH the agent should see; nullopt means the variable must be absent.
    std::optional<std::string> auth_entry;
  };
  // The text FakeApp writes to SKILL.md, line end included, passed as a single argument.
  const std::string rules = "--rules=# Computer Use\n";
  const std::string user_auth = (user_home() / "auth.json").string();
  // The cases fix an order for the credentials: a given GROK_AUTH_PATH wins even though auth.json
  // exists, then comes the user's auth.json, and with neither there is no entry. The Kimi case
  // asks for Computer Use and still gets no process folder.
  const std::vector<Case> cases = {
      {"grok without computer use", ProviderKind::grok, false, std::nullopt, true, std::nullopt,
       {"agent", "stdio"}, false, std::nullopt},
      {"grok with an effort and the user's credentials", ProviderKind::grok, true, "high", true, std::nullopt,
       {"agent", "--reasoning-effort", "high", "stdio", rules}, true, user_auth},
      {"grok without credentials", ProviderKind::grok, true, std::nullopt, false, std::nullopt,
       {"agent", "stdio", rules}, true, std::nullopt},
      {"grok with GROK_AUTH_PATH given", ProviderKind::grok, true, std::nullopt, true, "/elsewhere/auth.json",
       {"agent", "stdio", rules}, true, "/elsewhere/auth.json"},
      {"kimi never prepares computer use", ProviderKind::kimi, true, std::nullopt, true, std::nullopt, {"acp"},
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    // Both branches act, as the file and the variable may be left over from the previous case.
    if (c.user_auth_file)
      write_text(user_home() / "auth.json", "secret");
    else
      fs::remove(user_home() / "auth.json");
    if (c.given_auth_path)
      app_.vars["GROK_AUTH_PATH"] = *c.given_auth_path;
    else
      app_.vars.erase("GROK_AUTH_PATH");

    auto handle = start(c.kind, c.computer_use, c.effort);
    ASSERT_TRUE(handle) << handle.error().diagnostic();
    const auto entries = test_support::read_fake_log(log_path(), [](const auto& all) { return !all.empty(); });
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> args;
    for (const auto& arg : entries.front().find("argv")->as_array()) args.push_back(arg.as_string());
    EXPECT_EQ(args, c.args);
    Env seen;
    // PATH depends on the machine that runs the tests.
    for (const auto& [name, value] : entries.front().find("env")->as_object())
      if (name != "PATH") seen.emplace(name, value.as_string());

    const auto dirs = names_in(process_parent());
    Env expected;
    // Expected for Grok with or without Computer Use, but not for Kimi.
    if (c.kind == ProviderKind::grok) expected.emplace("GROK_OAUTH2_REFERRER", "orvo");
    fs::path dir;
    if (c.computer_use_entries) {
      ASSERT_EQ(dirs.size(), 1u);
      dir = process_parent() / dirs.front();
      expected.emplace("GROK_HOME", (dir / "grok-home").string());
      expected.emplace("ORVO_COMPUTER_USE_SERVER", app_.installed_helper().string());
      expected.emplace("ORVO_COMPUTER_USE_PROCESS_DIRECTORY", dir.string());
      // The agent's home is now the isolated one, so the credentials are named by their own path.
      if (c.auth_entry) expected.emplace("GROK_AUTH_PATH", *c.auth_entry);
      // The home the agent is pointed at is the prepared one.
      EXPECT_NE(read_text(dir / "grok-home" / "config.toml").find("orvo_js_repl"), std::string::npos);
      // Reads the link's target rather than what lies behind it, which proves that sessions is a
      // link and not a copy.
      EXPECT_EQ(fs::read_symlink(dir / "grok-home" / "sessions"), user_home() / "sessions");
    } else {
      EXPECT_TRUE(dirs.empty());
    }
    // Whole maps are compared, so a variable too many fails as well as a missing one.
    EXPECT_EQ(seen, expected);

    // Releasing the session releases the runtime and its folder with the
    // isolated home, through the links but never along them.
    handle->reset();
    events_.to_end();
    if (!dir.empty()) {
      // symlink_status does not follow links, so even a dangling link left at this path would
      // count as existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    }
    EXPECT_TRUE(names_in(process_parent()).empty());
    expect_user_home_untouched();
    // The credentials must outlive the removal of the isolated home.
    if (c.user_auth_file) {
      EXPECT_EQ(read_text(user_home() / "auth.json"), "secret");
    }
  }
}

TEST_F(GrokComputerUseLaunch, AFailedPreparationLeavesNothingAndStartsNoAgent) {
  const fs::path skill = app_.skill_file();
  struct Case {
    const char* name;
    // Runs after the loop has restored the config and the skill, so a case breaks just one thing.
    std::function<void()> arrange;
    std::string error;
  };
  // The first two cases fail at different steps: "a = " does not parse, while "mcp_servers = 3" is
  // valid TOML of the wrong type.
  const std::vector<Case> cases = {
      {"the user's config is not TOML", [&] { write_text(user_home() / "config.toml", "a = \n"); },
       "Grok config.toml is invalid TOML"},
      {"the user's MCP servers are not a table", [&] { write_text(user_home() / "config.toml", "mcp_servers = 3\n"); },
       "Grok config.toml mcp_servers must be a table"},
      // Read last, once the links and the config are in place.
      {"the skill is not UTF-8", [&] { write_text(skill, "\xff"); },
       "could not read Orvo Computer Use skill " + skill.string()},
      // Last: the helper stays gone. Nothing is made before it is found.
      {"no helper in the build", [&] { fs::remove_all(app_.shipped); },
       "Computer Use helper is missing from this Orvo build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the damage of the previous case; the shipped helper is not restored.
    write_text(user_home() / "config.toml", kUserConfig);
    write_text(skill, "# Computer Use\n");
    c.arrange();
    // Taken after arrange(), which may have rewritten the config. The file must keep these bytes,
    // not those of kUserConfig.
    const std::string user_config = read_text(user_home() / "config.toml");
    fs::remove(log_path());

    auto handle = start(ProviderKind::grok, true);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), c.error);
    // For the skill case this means that a folder already holding links and a config was removed
    // again.
    EXPECT_TRUE(names_in(process_parent()).empty());
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_EQ(read_text(user_home() / "config.toml"), user_config);
    EXPECT_EQ(read_text(user_home() / "sessions" / "g" / "s1" / "summary.json"), R"({"generated_title":"kept"})");
  }
}

}  // namespace
}  // namespace orvo::computer_use
