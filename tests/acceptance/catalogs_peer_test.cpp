// The slash-command catalog against the real agent programs, pinned by
// version: each is asked for its own commands directly, then the daemon
// discovers a project's commands over WebSocket. Nothing reaches a network:
// private HOME and configuration folders, no model is called.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "catalogs/command_probe.hpp"
#include "catalogs/skills_catalog.hpp"
#include "tests/acceptance/support/claude_peer.hpp"
#include "tests/acceptance/support/codex_peer.hpp"
#include "tests/acceptance/support/daemon_client.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::acceptance {
namespace {

namespace fs = std::filesystem;
using catalogs::list_cli_slash_commands;
using protocol::ProviderKind;
using protocol::SlashCommand;
using protocol::SlashCommandScope;
using test_support::write_text;

constexpr std::string_view kPiVersion = "0.73.1";

// Pi prints its version on standard error, so the pinned install is
// checked by its folder.
InstalledPeer find_pi() {
  const std::string folder = "pi-coding-agent-" + std::string(kPiVersion);
  InstalledPeer peer;
  const char* chosen = std::getenv("ORVO_PI_BINARY");
  peer.binary = chosen && *chosen ? fs::path(chosen) : peers_folder() / folder / "node_modules" / ".bin" / "pi";
  if (!fs::exists(peer.binary))
    peer.unavailable = "Pi " + std::string(kPiVersion) + " is not installed at " + peer.binary.string() +
                       "; scripts/setup.sh installs it";
  return peer;
}

const SlashCommand* find(const std::vector<SlashCommand>& commands, std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

std::size_t count(const std::vector<SlashCommand>& commands, std::string_view name) {
  std::size_t n = 0;
  for (const auto& c : commands) n += c.name == name;
  return n;
}

// One private home shared by the direct call (this process's environment,
// which the program inherits) and the daemon (its own environment). A marker
// in both finds any process of the test that outlives its call.
class CatalogPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    marker_ = "ORVO_CATALOG_PEER=" + e2e::new_uuid();
    for (const char* folder : {"project", "claude-config", "codex-home", "xdg-cache", "xdg-state", "tmp"})
      fs::create_directories(home_.root() / folder);
    fs::create_directories(home_.home());
    env_ = {"HOME=" + home_.home().string(),
            "XDG_DATA_HOME=" + home_.data().string(),
            "XDG_CONFIG_HOME=" + home_.config().string(),
            "XDG_CACHE_HOME=" + (home_.root() / "xdg-cache").string(),
            "XDG_STATE_HOME=" + (home_.root() / "xdg-state").string(),
            "TMPDIR=" + (home_.root() / "tmp").string(),
            "CLAUDE_CONFIG_DIR=" + (home_.root() / "claude-config").string(),
            "CODEX_HOME=" + (home_.root() / "codex-home").string(),
            "ANTHROPIC_API_KEY=sk-ant-fake-test-key",
            "ANTHROPIC_BASE_URL=http://127.0.0.1:9",
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "PI_OFFLINE=1",
            "NO_PROXY=127.0.0.1,localhost",
            marker_};
  }
  // Points this process, whose environment the program inherits, at the
  // private folders; after the peer was found in the real cache.
  void isolate() {
    for (const auto& entry : env_) {
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (const char* old = std::getenv(name.c_str())) saved_.emplace_back(name, std::string(old));
      else saved_.emplace_back(name, std::nullopt);
      ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  fs::path project() const { return home_.root() / "project"; }

  // `discoverSlashCommands` through the real daemon.
  std::vector<SlashCommand> discover_over_websocket(std::string_view provider, const fs::path& binary) {
    e2e::DaemonProcess daemon(home_, e2e::DaemonOptions{.env = env_});
    auto ready = daemon.wait_ready();
    EXPECT_TRUE(ready) << daemon.err().text();
    if (!ready) return {};
    DaemonClient client(*ready);
    const std::string command = R"({"type":"workspace","operation":{"type":"discoverSlashCommands","provider":")" +
                                std::string(provider) + R"(","project_root":)" + json::to_string(json::Value(project().string())) +
                                R"(,"binary_override":)" + json::to_string(json::Value(binary.string())) + "}}";
    auto response = client.respond(e2e::new_uuid(), e2e::new_uuid(), command);
    EXPECT_TRUE(response);
    if (!response) return {};
    const json::Value* result = member_at(*response, {"outcome", "payload", "result"});
    EXPECT_TRUE(result) << json::to_string(*response);
    if (!result) return {};
    EXPECT_EQ(text_at(*result, {"type"}), "slashCommands");
    auto commands = json::read_value<std::vector<SlashCommand>>(*result->find("commands"));
    EXPECT_TRUE(commands);
    expect_no_sanitizer_report(&daemon);
    return commands ? std::move(*commands) : std::vector<SlashCommand>{};
  }

  // Processes of this test other than itself, waited for briefly: a killed
  // child may take a moment to leave the process table.
  std::vector<pid_t> leftovers() const {
    std::vector<pid_t> found;
    for (auto deadline = e2e::Clock::now() + 5s; e2e::Clock::now() < deadline;) {
      found = processes_with_env(marker_);
      std::erase(found, ::getpid());
      if (found.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return found;
  }

  e2e::TempHome home_;
  std::vector<std::string> env_;
  std::string marker_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CatalogPeer, ClaudeCodeListsItsCommandsAndTheDaemonMergesThem) {
  const auto peer = find_claude_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  isolate();
  write_text(project() / ".claude/commands/review.md",
             "---\ndescription: Review the diff\nargument-hint: \"[file]\"\n---\nReview $ARGUMENTS\n");
  write_text(home_.root() / "claude-config/commands/hello.md", "Say hello\n");
  write_text(project() / ".claude/skills/lint/SKILL.md", "---\nname: code-lint\ndescription: Lint things\n---\nLint\n");

  const auto listed = list_cli_slash_commands(ProviderKind::claude, peer.binary, project());
  ASSERT_TRUE(listed);
  for (const char* name : {"code-lint", "hello", "review", "compact", "clear", "init", "model"})
    EXPECT_TRUE(find(*listed, name)) << name;
  EXPECT_EQ(find(*listed, "review")->description, "Review the diff (project)");
  EXPECT_EQ(find(*listed, "hello")->description, "Say hello (user)");
  EXPECT_EQ(find(*listed, "compact")->argument_hint, "<optional custom summarization instructions>");
  EXPECT_EQ(find(*listed, "model")->argument_hint, "<model>");
  for (const auto& c : *listed) EXPECT_EQ(c.scope, SlashCommandScope::builtin) << c.name;
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});

  const auto merged = discover_over_websocket("claude", peer.binary);
  ASSERT_EQ(count(merged, "review"), 1u);
  const SlashCommand* review = find(merged, "review");
  EXPECT_EQ(review->scope, SlashCommandScope::project);
  EXPECT_EQ(review->description, "Review the diff");
  EXPECT_EQ(review->argument_hint, "[file]");
  EXPECT_EQ(review->template_text, std::nullopt);
  ASSERT_TRUE(find(merged, "hello"));
  EXPECT_EQ(find(merged, "hello")->scope, SlashCommandScope::user);
  ASSERT_TRUE(find(merged, "code-lint"));
  EXPECT_EQ(find(merged, "code-lint")->scope, SlashCommandScope::skill);
  ASSERT_TRUE(find(merged, "compact"));
  // Display order: every Builtin first, names byte for byte within a group.
  std::size_t builtins = 0;
  while (builtins < merged.size() && merged[builtins].scope == SlashCommandScope::builtin) ++builtins;
  EXPECT_GT(builtins, 3u);
  for (std::size_t i = builtins; i < merged.size(); ++i) EXPECT_NE(merged[i].scope, SlashCommandScope::builtin);
  for (std::size_t i = 1; i < builtins; ++i) EXPECT_LT(merged[i - 1].name, merged[i].name);
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});

  fs::rename(project() / ".claude/skills/lint/SKILL.md", project() / ".claude/skills/lint/SKILL.md.disabled");
  const auto without = list_cli_slash_commands(ProviderKind::claude, peer.binary, project());
  ASSERT_TRUE(without);
  EXPECT_FALSE(find(*without, "code-lint"));
  EXPECT_FALSE(find(discover_over_websocket("claude", peer.binary), "code-lint"));
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

TEST_F(CatalogPeer, CodexListsFeaturesThenSkills) {
  const auto peer = find_codex_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  isolate();
  write_text(project() / ".codex/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint code\n---\nLint\n");
  write_text(project() / ".agents/skills/shared/SKILL.md",
             "---\nname: shared\ndescription: Shared one\nmetadata:\n  short-description: Short shared\n---\nx\n");

  const auto listed = catalogs::list_codex_commands(peer.binary, project());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& c : *listed) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"goal", "fast", "lint", "shared", "create-statusline", "imagegen",
                                             "openai-docs", "review-agent", "skill-creator", "skill-installer"}));
  ASSERT_GE(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].argument_hint, "[<objective>|clear|edit|pause|resume]");
  EXPECT_EQ((*listed)[0].description, "Set a goal this task keeps pursuing");
  EXPECT_EQ((*listed)[1].description, "Toggle fast mode");
  EXPECT_EQ((*listed)[2].description, "Lint code");
  EXPECT_EQ((*listed)[3].description, "Short shared");
  if (const auto* imagegen = find(*listed, "imagegen")) {
    EXPECT_EQ(imagegen->description, "Generate or edit images for websites, games, and more");
  }
  if (const auto* creator = find(*listed, "skill-creator")) {
    EXPECT_EQ(creator->description, "Create or update a skill");
  }
  // The app server is a grandchild of the npm wrapper: the whole group goes.
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});

  const auto merged = discover_over_websocket("codex", peer.binary);
  EXPECT_EQ(count(merged, "lint"), 1u);
  ASSERT_TRUE(find(merged, "goal"));
  EXPECT_EQ(find(merged, "goal")->scope, SlashCommandScope::builtin);
  ASSERT_TRUE(find(merged, "shared"));
  EXPECT_EQ(find(merged, "shared")->scope, SlashCommandScope::skill);
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

TEST_F(CatalogPeer, PiListsPromptsAndSkills) {
  const auto peer = find_pi();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  isolate();
  write_text(project() / ".pi/prompts/review.md", "---\ndescription: Review it\n---\nReview\n");
  write_text(home_.home() / ".pi/agent/prompts/mine.md", "Mine\n");
  write_text(project() / ".pi/skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint code\n---\nx\n");

  const auto listed = list_cli_slash_commands(ProviderKind::pi, peer.binary, project());
  ASSERT_TRUE(listed);
  ASSERT_TRUE(find(*listed, "review"));
  EXPECT_EQ(find(*listed, "review")->scope, SlashCommandScope::project);
  EXPECT_EQ(find(*listed, "review")->description, "Review it");
  ASSERT_TRUE(find(*listed, "mine"));
  EXPECT_EQ(find(*listed, "mine")->scope, SlashCommandScope::user);
  ASSERT_TRUE(find(*listed, "lint"));
  EXPECT_EQ(find(*listed, "lint")->scope, SlashCommandScope::skill);
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});

  const auto merged = discover_over_websocket("pi", peer.binary);
  ASSERT_TRUE(find(merged, "review"));
  EXPECT_EQ(find(merged, "review")->template_text, "Review");
  EXPECT_EQ(count(merged, "lint"), 1u);
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

constexpr std::string_view kSkillAck = R"({"status":"ok","payload":{"type":"ack"}})";

// The skills catalogue beside the real programs: its switches are honoured
// by Claude Code and Codex, and it names the folders they read. CODEX_HOME
// is the profile's .codex here, the folder the catalogue lists for Codex.
class SkillPeer : public CatalogPeer {
 protected:
  void SetUp() override {
    CatalogPeer::SetUp();
    for (auto& entry : env_)
      if (entry.starts_with("CODEX_HOME=")) entry = "CODEX_HOME=" + (home_.home() / ".codex").string();
    fs::create_directories(home_.home() / ".codex");
  }
  void TearDown() override {
    stop_daemon();
    CatalogPeer::TearDown();
  }
  // The daemon carries the test's marker too.
  void stop_daemon() {
    client_.reset();
    daemon_.reset();
  }

  json::Value call(const std::string& command) {
    if (!client_) {
      daemon_ = std::make_unique<e2e::DaemonProcess>(home_, e2e::DaemonOptions{.env = env_});
      auto ready = daemon_->wait_ready();
      EXPECT_TRUE(ready) << daemon_->err().text();
      if (!ready) return {};
      client_ = std::make_unique<DaemonClient>(*ready);
    }
    auto response = client_->respond(e2e::new_uuid(), e2e::new_uuid(), command);
    EXPECT_TRUE(response);
    const json::Value* outcome = response ? member_at(*response, {"outcome"}) : nullptr;
    return outcome ? *outcome : json::Value();
  }
  // The catalogue's rows over WebSocket.
  json::Array load_skills() {
    const json::Value outcome = call(R"({"type":"loadSkills","projects":[["p",)" +
                                     json::to_string(json::Value(project().string())) + "]]}");
    const json::Value* rows = member_at(outcome, {"payload", "catalog", "skills"});
    EXPECT_TRUE(rows) << json::to_string(outcome);
    return rows ? rows->as_array() : json::Array{};
  }
  // The `dir` of the install of `name` whose source is `source`.
  std::string install_dir(std::string_view name, std::string_view source) {
    for (const auto& row : load_skills()) {
      if (row.find("name")->as_string() != name) continue;
      for (const auto& install : row.find("installs")->as_array())
        if (json::to_string(*install.find("source")) == source) return install.find("dir")->as_string();
    }
    ADD_FAILURE() << "no " << source << " install of " << name;
    return {};
  }
  std::string switch_skill(const std::string& dir, bool enabled) {
    return json::to_string(call(R"({"type":"setSkillsEnabled","dirs":[)" + json::to_string(json::Value(dir)) +
                                R"(],"enabled":)" + (enabled ? "true" : "false") + "}"));
  }

  // Switches the catalogue's install of `name` from `source` off and on
  // over WebSocket; `lists` says whether the program lists the skill.
  void expect_switch_honoured(std::string_view name, std::string_view source, const fs::path& folder,
                              const std::function<bool()>& lists) {
    EXPECT_TRUE(lists());
    const std::string dir = install_dir(name, source);
    EXPECT_EQ(dir, folder.string());
    EXPECT_EQ(switch_skill(dir, false), kSkillAck);
    EXPECT_FALSE(lists());
    EXPECT_EQ(switch_skill(dir, true), kSkillAck);
    EXPECT_TRUE(lists());
    stop_daemon();
    EXPECT_EQ(leftovers(), std::vector<pid_t>{});
  }

  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
};

TEST_F(SkillPeer, ClaudeCodeHonoursTheSwitch) {
  const auto peer = find_claude_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  isolate();
  const fs::path folder = project() / ".claude/skills/lint";
  write_text(folder / "SKILL.md", "---\nname: code-lint\ndescription: Lint things\n---\nLint\n");
  expect_switch_honoured("code-lint", R"({"provider":"claude"})", folder, [&] {
    const auto listed = list_cli_slash_commands(ProviderKind::claude, peer.binary, project());
    EXPECT_TRUE(listed);
    return listed && find(*listed, "code-lint") != nullptr;
  });
}

TEST_F(SkillPeer, CodexHonoursTheSwitch) {
  const auto peer = find_codex_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  isolate();
  const fs::path folder = project() / ".codex/skills/lint";
  write_text(folder / "SKILL.md", "---\nname: lint\ndescription: Lint code\n---\nLint\n");
  expect_switch_honoured("lint", R"({"provider":"codex"})", folder, [&] {
    const auto listed = catalogs::list_codex_commands(peer.binary, project());
    EXPECT_TRUE(listed);
    return listed && find(*listed, "lint") != nullptr;
  });
}

// One skill in each folder the catalogue reads for the user and a project,
// named by its place: each program lists exactly the skills whose folder
// the catalogue gives its provider (or shares).
TEST_F(SkillPeer, TheProgramsReadTheFoldersTheCatalogueNames) {
  const auto claude = find_claude_peer();
  const auto codex = find_codex_peer();
  if (!claude.unavailable.empty()) GTEST_SKIP() << claude.unavailable;
  if (!codex.unavailable.empty()) GTEST_SKIP() << codex.unavailable;
  isolate();
  std::vector<catalogs::SkillRoot> roots = catalogs::collect_skill_roots({{"p", project()}});
  std::map<std::string, std::string> source_of;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const std::string name = "place" + std::to_string(i);
    write_text(roots[i].path / name / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\nx\n");
    source_of[name] = json::to_string(json::to_value(roots[i].source).value());
  }
  const auto names_listed = [](const std::optional<std::vector<SlashCommand>>& listed) {
    std::set<std::string> names;
    if (listed)
      for (const auto& c : *listed)
        if (c.name.starts_with("place")) names.insert(c.name);
    return names;
  };
  const auto claude_names = names_listed(list_cli_slash_commands(ProviderKind::claude, claude.binary, project()));
  const auto codex_names = names_listed(catalogs::list_codex_commands(codex.binary, project()));
  std::set<std::string> claude_expected, codex_expected;
  for (const auto& [name, source] : source_of) {
    if (source == R"({"provider":"claude"})") claude_expected.insert(name);
    if (source == R"({"provider":"codex"})" || source == R"("shared")") codex_expected.insert(name);
  }
  std::string sources;
  for (const auto& [name, source] : source_of) sources += name + "=" + source + " ";
  EXPECT_EQ(claude_names, claude_expected) << sources;
  EXPECT_EQ(codex_names, codex_expected) << sources;
  EXPECT_EQ(leftovers(), std::vector<pid_t>{});
}

// The provider probe against the real programs: probeProvider over
// WebSocket, the reply's probe and version, and the model cache it leaves.
class ModelCatalogPeer : public CatalogPeer {
 protected:
  // The reply's payload, or null on an error or no answer.
  json::Value probe_over_websocket(std::string_view fields) {
    if (!daemon_) {
      daemon_ = std::make_unique<e2e::DaemonProcess>(home_, e2e::DaemonOptions{.env = env_});
      auto ready = daemon_->wait_ready();
      EXPECT_TRUE(ready) << daemon_->err().text();
      if (!ready) return {};
      daemon_pid_ = static_cast<pid_t>(ready->pid);
      client_ = std::make_unique<DaemonClient>(*ready);
    }
    auto response = client_->respond(e2e::new_uuid(), e2e::new_uuid(),
                                     R"({"type":"probeProvider",)" + std::string(fields) + "}");
    EXPECT_TRUE(response);
    if (!response) return {};
    const json::Value* payload = member_at(*response, {"outcome", "payload"});
    EXPECT_TRUE(payload) << json::to_string(*response);
    expect_no_sanitizer_report(daemon_.get());
    return payload ? *payload : json::Value();
  }
  static std::string override_fields(std::string_view provider, const fs::path& binary, bool discover, bool version) {
    return R"("provider":")" + std::string(provider) + R"(","binaryOverride":)" +
           json::to_string(json::Value(binary.string())) + R"(,"discoverModels":)" + (discover ? "true" : "false") +
           R"(,"probeVersion":)" + (version ? "true" : "false");
  }
  fs::path cache(std::string_view name) const {
    return home_.data() / "Tindlewharf" / "models" / (std::string(name) + ".json");
  }
  // A shell script that logs its arguments, then runs `program`.
  fs::path logged(const fs::path& program, const std::string& name) const {
    const fs::path script = home_.root() / (name + "-logged");
    write_text(script, "#!/bin/sh\necho \"$*\" >> '" + (home_.root() / (name + ".runs")).string() + "'\nexec '" +
                           program.string() + "' \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::string runs(const std::string& name) const {
    const fs::path log = home_.root() / (name + ".runs");
    return fs::exists(log) ? test_support::read_text(log) : "";
  }

  // What of the test is left besides the daemon, which carries the marker too.
  std::vector<pid_t> children_left() const {
    auto found = leftovers();
    std::erase(found, daemon_pid_);
    return found;
  }

  std::unique_ptr<e2e::DaemonProcess> daemon_;
  std::unique_ptr<DaemonClient> client_;
  pid_t daemon_pid_ = 0;
};

const json::Value* model_of(const json::Value& reply, std::string_view id) {
  for (const auto& model : member_at(reply, {"probe", "models"})->as_array())
    if (text_at(model, {"id"}) == id) return &model;
  return nullptr;
}

TEST_F(ModelCatalogPeer, CodexListsItsModelsThroughTheAppServer) {
  const auto peer = find_codex_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  const fs::path codex = logged(peer.binary, "codex");

  const json::Value reply = probe_over_websocket(override_fields("codex", codex, true, true));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(text_at(reply, {"version"}), "0.172.0");
  EXPECT_EQ(json::to_string(*member_at(reply, {"probe", "agent_presets"})), "[]");
  const auto& models = member_at(reply, {"probe", "models"})->as_array();
  ASSERT_EQ(models.size(), 11u) << json::to_string(reply);
  EXPECT_EQ(json::to_string(models[0]),
            R"({"id":"gpt-6.2-sol","name":"GPT-6.2-Sol","is_default":true,"reasoning_efforts":[)"
            R"({"id":"low","label":"Low","description":"Fast responses with lighter reasoning"},)"
            R"({"id":"medium","label":"Medium","description":"Balances speed and reasoning depth for everyday tasks"},)"
            R"({"id":"high","label":"High","description":"Greater reasoning depth for complex problems"},)"
            R"({"id":"xhigh","label":"Extra High","description":"Extra high reasoning depth for complex problems"},)"
            R"({"id":"max","label":"Max","description":"Maximum reasoning depth for the hardest problems"},)"
            R"({"id":"ultra","label":"Ultra","description":"Maximum reasoning with automatic task delegation"}],)"
            R"("default_reasoning_effort":"low",)"
            R"("service_tiers":[{"id":"priority","label":"Fast","description":"2x speed, increased usage"}],)"
            R"("default_service_tier":"default","context_windows":[]})");
  for (std::size_t i = 1; i < models.size(); ++i) EXPECT_EQ(json::to_string(*models[i].find("is_default")), "false");
  ASSERT_TRUE(model_of(reply, "gpt-6-sol"));
  EXPECT_EQ(text_at(*model_of(reply, "gpt-6-sol"), {"default_service_tier"}), "priority");
  ASSERT_TRUE(model_of(reply, "gpt-6.1-terra"));
  EXPECT_EQ(text_at(*model_of(reply, "gpt-6.1-terra"), {"name"}), "GPT-6.1 Terra");
  // The cache holds the same list, written compact.
  EXPECT_EQ(test_support::read_text(cache("codex")), json::to_string(*member_at(reply, {"probe", "models"})));
  EXPECT_EQ(runs("codex"), "--version\napp-server --stdio\n");
  EXPECT_EQ(children_left(), std::vector<pid_t>{});

  // Neither flag: the cached list, and no codex started.
  const json::Value cached = probe_over_websocket(override_fields("codex", codex, false, false));
  EXPECT_EQ(json::to_string(*member_at(cached, {"probe", "models"})), json::to_string(*member_at(reply, {"probe", "models"})));
  EXPECT_EQ(json::to_string(*member_at(cached, {"version"})), "null");
  EXPECT_EQ(runs("codex"), "--version\napp-server --stdio\n");
  EXPECT_EQ(children_left(), std::vector<pid_t>{});
}

TEST_F(ModelCatalogPeer, ClaudeCodeKeepsItsBuiltInModels) {
  const auto peer = find_claude_peer();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  const json::Value reply = probe_over_websocket(override_fields("claude", peer.binary, true, true));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(text_at(reply, {"version"}), "2.1.346");
  std::string ids;
  for (const auto& model : member_at(reply, {"probe", "models"})->as_array()) ids += text_at(model, {"id"}) + " ";
  EXPECT_EQ(ids,
            "claude-fable-5 claude-opus-5 claude-opus-4-8 claude-opus-4-7 claude-opus-4-6 claude-opus-4-5 "
            "claude-sonnet-5 claude-sonnet-4-6 claude-haiku-4-5 ");
  EXPECT_FALSE(fs::exists(cache("claude")));
  EXPECT_EQ(children_left(), std::vector<pid_t>{});
}

TEST_F(ModelCatalogPeer, PiListsItsConfiguredModel) {
  const auto peer = find_pi();
  if (!peer.unavailable.empty()) GTEST_SKIP() << peer.unavailable;
  // With a key for Anthropic, Pi would offer its built-in Anthropic models too.
  std::erase_if(env_, [](const std::string& entry) { return entry.starts_with("ANTHROPIC_"); });
  write_text(home_.home() / ".pi/agent/models.json",
             R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","api":"openai-completions","apiKey":"fake-key",)"
             R"("models":[{"id":"fake-model","contextWindow":100000}]}}})");
  const json::Value reply = probe_over_websocket(override_fields("pi", peer.binary, true, false));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(json::to_string(*member_at(reply, {"version"})), "null");
  const auto& models = member_at(reply, {"probe", "models"})->as_array();
  ASSERT_EQ(models.size(), 1u) << json::to_string(reply);
  EXPECT_EQ(text_at(models[0], {"id"}), "fake/fake-model");
  EXPECT_EQ(text_at(models[0], {"sub_provider"}), "Fake");
  EXPECT_EQ(json::to_string(*models[0].find("is_default")), "true");
  EXPECT_EQ(test_support::read_text(cache("pi")), json::to_string(*member_at(reply, {"probe", "models"})));
  EXPECT_EQ(children_left(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace orvo::acceptance
