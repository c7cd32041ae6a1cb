#include "providers/common/driver_factory.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "providers/common/login_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ProviderKind;
using protocol::RuntimeEvent;

// A transport that does nothing: the factory only has to hand it through.
class InertTransport final : public ProviderTransport {
 public:
  void prompt(std::string) override {}
  void steer(std::string) override {}
  void cancel() override {}
  bool apply_options(SessionOptions) override { return false; }
};

constexpr ProviderKind all_kinds[] = {ProviderKind::amp,       ProviderKind::claude,    ProviderKind::codex,
                                      ProviderKind::cursor,    ProviderKind::deep_seek, ProviderKind::fx,
                                      ProviderKind::open_code, ProviderKind::grok,      ProviderKind::kimi,
                                      ProviderKind::oh_my_pi,  ProviderKind::pi};

Result<std::shared_ptr<ProviderTransport>> open(const ProviderLaunchers& launchers, ProviderKind kind,
                                                protocol::RuntimeEventReceiver* events_out = nullptr,
                                                DriverStartOptions options = {}) {
  auto [sender, receiver] = channel<RuntimeEvent>();
  auto result = open_provider_session(launchers, kind, std::move(options), std::move(sender));
  if (events_out != nullptr) *events_out = std::move(receiver);
  return result;
}

TEST(OpenProviderSession, AnEmptyRowFailsByTheProvidersDisplayNameAndReleasesTheEventSender) {
  const std::map<ProviderKind, std::string> expected = {
      {ProviderKind::amp, "no launcher is installed for Amp"},
      {ProviderKind::claude, "no launcher is installed for Claude Code"},
      {ProviderKind::codex, "no launcher is installed for Codex CLI"},
      {ProviderKind::cursor, "no launcher is installed for Cursor CLI"},
      {ProviderKind::deep_seek, "no launcher is installed for DeepSeek Harness"},
      {ProviderKind::fx, "no launcher is installed for Fx"},
      {ProviderKind::open_code, "no launcher is installed for OpenCode"},
      {ProviderKind::grok, "no launcher is installed for Grok Build"},
      {ProviderKind::kimi, "no launcher is installed for Kimi Code"},
      {ProviderKind::oh_my_pi, "no launcher is installed for Oh My Pi"},
      {ProviderKind::pi, "no launcher is installed for Pi"},
  };
  ProviderLaunchers empty;
  for (auto kind : all_kinds) {
    protocol::RuntimeEventReceiver events = channel<RuntimeEvent>().second;
    auto result = open(empty, kind, &events);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{expected.at(kind)});
    // Nobody may keep the runtime's sender after a failed start: its events
    // thread waits for the last sender to go.
    EXPECT_EQ(events.recv_for(0ms).error(), RecvError::disconnected) << expected.at(kind);
  }
}

TEST(OpenProviderSession, HandsTheOptionsAndEventsToTheKindsOwnLauncherAndItsResultBackUnchanged) {
  auto transport = std::make_shared<InertTransport>();
  std::optional<DriverStartOptions> seen;
  ProviderLaunchers launchers;
  launchers.rows[static_cast<std::size_t>(ProviderKind::codex)] =
      [&](DriverStartOptions options, protocol::RuntimeEventSender events) -> Result<std::shared_ptr<ProviderTransport>> {
    seen = std::move(options);
    (void)events.send(protocol::runtime_event::TurnStarted{});
    return transport;
  };
  launchers.rows[static_cast<std::size_t>(ProviderKind::claude)] =
      [](DriverStartOptions, protocol::RuntimeEventSender) -> Result<std::shared_ptr<ProviderTransport>> {
    return fail(Error("could not start claude").context("outer layer"));
  };

  DriverStartOptions options;
  options.binary = "/bin/codex";
  options.cwd = "/work/project";
  options.agent_preset = "reviewer";
  protocol::RuntimeEventReceiver events = channel<RuntimeEvent>().second;
  auto opened = open(launchers, ProviderKind::codex, &events, options);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->get(), transport.get());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->binary, options.binary);
  EXPECT_EQ(seen->cwd, options.cwd);
  EXPECT_EQ(seen->agent_preset, options.agent_preset);
  EXPECT_EQ(events.recv_for(0ms).value(), RuntimeEvent(protocol::runtime_event::TurnStarted{}));

  // A launcher's error is the start's error, with no layer of our own.
  auto failed = open(launchers, ProviderKind::claude);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"outer layer", "could not start claude"}));
}

TEST(OpenProviderSession, SharedLaunchersLearnWhichProviderTheyStart) {
  std::vector<ProviderKind> agent_kinds;
  std::vector<bool> pi_flags;
  ProviderLaunchers launchers;
  install_agent_protocol_launcher(launchers, [&](ProviderKind kind, DriverStartOptions, protocol::RuntimeEventSender)
                                                 -> Result<std::shared_ptr<ProviderTransport>> {
    agent_kinds.push_back(kind);
    return std::make_shared<InertTransport>();
  });
  install_pi_launcher(launchers, [&](bool oh_my_pi, DriverStartOptions, protocol::RuntimeEventSender)
                                     -> Result<std::shared_ptr<ProviderTransport>> {
    pi_flags.push_back(oh_my_pi);
    return std::make_shared<InertTransport>();
  });

  std::vector<ProviderKind> unfilled;
  for (auto kind : all_kinds) {
    if (!open(launchers, kind)) unfilled.push_back(kind);
  }
  EXPECT_EQ(agent_kinds,
            (std::vector<ProviderKind>{ProviderKind::cursor, ProviderKind::fx, ProviderKind::grok, ProviderKind::kimi}));
  EXPECT_EQ(pi_flags, (std::vector<bool>{true, false}));  // ohMyPi, then pi
  EXPECT_EQ(unfilled, (std::vector<ProviderKind>{ProviderKind::amp, ProviderKind::claude, ProviderKind::codex,
                                                 ProviderKind::deep_seek, ProviderKind::open_code}));
}

void make_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A fake HOME and a PATH of our own, with no captured login environment.
class ResolveProviderBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    replace_captured_environment_for_testing(std::nullopt);
    fs::create_directories(home());
    make_executable(bin() / "claude");
    make_executable(bin() / "cursor-agent");
    make_executable(bin() / "my-claude");
    make_executable(home() / "agents" / "claude-dev");
    fs::create_directories(home() / "agents" / "folder");
  }
  void TearDown() override { replace_captured_environment_for_testing(std::nullopt); }

  fs::path home() const { return root_.path() / "home"; }
  fs::path bin() const { return root_.path() / "bin"; }
  platform::EnvLookup env() const {
    std::map<std::string, std::string> vars = {{"HOME", home().string()}, {"PATH", bin().string()}};
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  test_support::TempDir root_;
};

TEST_F(ResolveProviderBinary, TakesTheOverrideAsFinalElseSearchesTheProvidersCommand) {
  struct Case {
    std::string name;
    ProviderKind kind;
    std::optional<std::string> override_text;
    std::string expected;  // a path under the temporary root (after "=") or the error
  };
  const std::vector<Case> cases = {
      {"command on the PATH", ProviderKind::claude, std::nullopt, "=bin/claude"},
      {"the table's command name", ProviderKind::cursor, std::nullopt, "=bin/cursor-agent"},
      {"override by name", ProviderKind::claude, "  my-claude ", "=bin/my-claude"},
      {"override under the home folder", ProviderKind::claude, "~/agents/claude-dev", "=home/agents/claude-dev"},
      {"override that does not resolve, though claude is on the PATH", ProviderKind::claude, "/nowhere/claude",
       "Claude Code is not installed on the daemon"},
      {"blank override", ProviderKind::claude, "   ", "Claude Code is not installed on the daemon"},
      {"override naming a folder", ProviderKind::claude, "~/agents/folder",
       "Claude Code is not installed on the daemon"},
      {"command nowhere", ProviderKind::open_code, std::nullopt, "OpenCode is not installed on the daemon"},
      {"another provider's override does not count", ProviderKind::codex, std::nullopt,
       "Codex CLI is not installed on the daemon"},
  };
  for (const auto& c : cases) {
    protocol::DaemonSettings settings;
    if (c.override_text) settings.provider_binary_overrides[c.kind] = *c.override_text;
    // A bystander: only the asked provider's own entry may count.
    settings.provider_binary_overrides[ProviderKind::amp] = (bin() / "claude").string();
    auto found = resolve_provider_binary(settings, c.kind, env());
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      EXPECT_EQ(*found, root_.path() / c.expected.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name << ": " << *found;
      EXPECT_EQ(found.error().chain(), std::vector<std::string>{c.expected}) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvo::providers
