// Codex with Computer Use through the launcher table: the slot this module
// fills prepares the runtime, and the scripted fake_codex logs the command
// line, the Computer Use variables and what it was sent.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "computer_use/launch_slots.hpp"
#include "platform/signals.hpp"
#include "providers/codex/driver.hpp"
#include "providers/common/provider_transport.hpp"
#include "providers/launchers.hpp"
#include "tests/computer_use/fake_app.hpp"
#include "tests/support/driver_events.hpp"
#include "tests/support/fake_log.hpp"

namespace orvo::computer_use {
namespace {

using test_app::FakeApp;
using test_app::names_in;
using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// Opens Codex sessions through the production launcher table against fake_codex and checks what
// the launch passes on and leaves behind. The fixture cleans the process environment, start()
// opens a session whose events flow into events_, and the test reads the fake's log to compare
// arguments, variables and sent methods. The paths come from one FakeApp shared by the cases, so a
// folder below process_parent() shows that a launch prepared a runtime. A pass therefore has to
// release its handle and drain the events before the next one begins.
class CodexComputerUseLaunch : public ::testing::Test {
 protected:
  CodexComputerUseLaunch() {
    // A write to a child that has already exited would otherwise raise SIGPIPE and end the whole
    // test process.
    platform::ignore_sigpipe();
    // Values from the shell that runs the tests could reach the fake, while the case without
    // Computer Use expects an empty logged environment.
    for (const char* name : {"ORVO_COMPUTER_USE_SERVER", "ORVO_COMPUTER_USE_PROCESS_DIRECTORY", "FAKE_CODEX_SCRIPT"})
      ::unsetenv(name);
    ::setenv("FAKE_CODEX_HELP", "stdio", 1);
  }

  // Beside the app folder, not in it, so removing the helper folders leaves the log alone.
  fs::path log_path() const { return app_.app.parent_path() / "codex.log"; }
  fs::path process_parent() const { return app_.runtime_dir / "orvo-computer-use"; }

  // Returns the result unchecked, because one case expects the start to fail.
  Result<std::shared_ptr<providers::ProviderTransport>> start(bool computer_use) {
    ::setenv("FAKE_CODEX_LOG", log_path().c_str(), 1);
    providers::DriverStartOptions options;
    options.binary = fs::path(ORVO_FAKES_DIR) / "fake_codex";
    options.cwd = app_.temp;
    options.computer_use_enabled = computer_use;
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    events_.set(std::move(receiver));
    // The slots read FakeApp's map instead of the process environment, which keeps the install and
    // the process folder inside the temporary tree.
    const auto launchers = providers::production_launchers(computer_use_launch_slots(app_.env()));
    return providers::open_provider_session(launchers, protocol::ProviderKind::codex, std::move(options),
                                            std::move(sender));
  }

  // Declared before events_ and so destroyed after it: the temporary tree outlasts the event
  // reader.
  FakeApp app_;
  test_support::DriverEvents events_;
};

// Adds quotes but escapes nothing, so the path must not hold a quote or a backslash.
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

TEST_F(CodexComputerUseLaunch, ArgumentsEnvironmentSkillRootAndRelease) {
  struct Case {
    const char* name;
    bool computer_use;
    bool helper_shipped;
    std::string error;  // "" when the start succeeds
  };
  const std::vector<Case> cases = {
      {"with Computer Use", true, true, ""},
      {"without Computer Use", false, true, ""},
      {"Computer Use without a helper", true, false, "Computer Use helper is missing from this Orvo build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log from the previous case would satisfy the reader too early and would hide that no agent
    // was started.
    fs::remove(log_path());
    // The first case has installed a copy, so both bundles have to go. Nothing puts them back,
    // which is why this case stays last.
    if (!c.helper_shipped) {
      fs::remove_all(app_.shipped);
      fs::remove_all(app_.install_root());
    }
    auto handle = start(c.computer_use);
    if (!c.error.empty()) {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().message(), c.error);
      EXPECT_FALSE(fs::exists(log_path()));
      EXPECT_TRUE(names_in(process_parent()).empty());
      continue;
    }
    ASSERT_TRUE(handle) << handle.error().diagnostic();
    ASSERT_NE(events_.until("connected").back().find("connected"), std::string::npos);
    // Three is the number of methods in the plain case: initialize, initialized and thread/start.
    const auto entries = test_support::read_fake_log(log_path(), [](const auto& all) {
      std::size_t lines = 0;
      for (const auto& e : all) lines += e.find("stdin") != nullptr;
      return lines >= 3;
    });
    const json::Value* launch = nullptr;
    Lines sent;
    for (const auto& e : entries) {
      // Points into entries, which stays unchanged for the rest of the pass.
      if (e.find("argv")) launch = &e;
      if (const auto* line = e.find("stdin")) sent.push_back(json::parse(line->as_string())->find("method")->as_string());
    }
    // The quiet goal refresh follows the thread's opening at any time.
    std::erase(sent, "thread/goal/get");
    ASSERT_NE(launch, nullptr);
    Lines args;
    for (const auto& arg : launch->find("argv")->as_array()) args.push_back(arg.as_string());
    Env env;
    for (const auto& [name, value] : launch->find("env")->as_object()) env.emplace(name, value.as_string());

    // Listed while the session is open, since the process folder disappears with it.
    const auto dirs = names_in(process_parent());
    Lines expected = {"app-server", "--stdio"};
    for (auto& arg : providers::codex::codex_config_overrides()) expected.push_back(arg);
    if (!c.computer_use) {
      EXPECT_TRUE(dirs.empty());
      EXPECT_EQ(args, expected);
      EXPECT_EQ(env, Env{});
      EXPECT_EQ(sent, (Lines{"initialize", "initialized", "thread/start"}));
    } else {
      ASSERT_EQ(dirs.size(), 1u);
      const fs::path dir = process_parent() / dirs.front();
      const fs::path helper = app_.installed_helper();
      for (const std::string& arg : Lines{"plugins.computer-use@openai-bundled.enabled=false", R"(mcp_servers.computer-use.command="/usr/bin/true")",
            "mcp_servers.computer-use.enabled=false",
            R"(skills.config=[{name="computer-use:computer-use",enabled=false}])",
            "mcp_servers.node_repl.enabled=false", "mcp_servers.orvo_js_repl.command=" + quoted(app_.resources / "orvo_js_repl"),
            "mcp_servers.orvo_js_repl.args=[]",
            "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_SERVER=" + quoted(helper),
            "mcp_servers.orvo_js_repl.env.ORVO_COMPUTER_USE_PROCESS_DIRECTORY=" + quoted(dir)}) {
        expected.push_back("-c");
        expected.push_back(arg);
      }
      EXPECT_EQ(args, expected);
      // Nine settings with a -c each make 18, and the shared overrides make 8: 2 + 8 + 18 = 28.
      // The comparison above takes the overrides from the same function as the launch, so only
      // this number notices when their count changes.
      EXPECT_EQ(args.size(), 28u);  // the two of the help, then 26
      EXPECT_EQ(env, (Env{{"ORVO_COMPUTER_USE_SERVER", helper.string()},
                          {"ORVO_COMPUTER_USE_PROCESS_DIRECTORY", dir.string()}}));
      // The skill's folder is registered before the thread opens.
      EXPECT_EQ(sent, (Lines{"initialize", "initialized", "skills/extraRoots/set", "thread/start"}));
      // The method list above has already shown that the request was sent, so this loop cannot
      // pass by finding nothing.
      for (const auto& e : entries)
        if (const auto* line = e.find("stdin"); line && line->as_string().find("extraRoots") != std::string::npos) {
          EXPECT_EQ(line->as_string(),
                    R"({"method":"skills/extraRoots/set","id":"orvo-computer-use-skill","params":{"extraRoots":[")" +
                        (app_.resources / "skills").string() + R"("]}})");
        }
      // Cancelling Computer Use clears the helper's numbered files only.
      test_support::write_text(dir / "7", "");
      test_support::write_text(dir / "notes", "");
      (*handle)->cancel_computer_use();
      EXPECT_EQ(names_in(dir), Lines{"notes"});
    }
    // Releasing the session releases its process folder.
    handle->reset();
    // The stream is read to its end first, so the folder is checked after the session has
    // finished.
    events_.to_end();
    EXPECT_TRUE(names_in(process_parent()).empty());
  }
}

}  // namespace
}  // namespace orvo::computer_use
