// Slash-command discovery end to end: the real daemon over WebSocket, with
// fixture folders in a private home and fake agent programs.

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "protocol/workspace_result.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/fake_command_lister.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::FakeLister;
using test_support::write_text;

// There is no SetUp: a test writes its folders and fake programs first and then calls start(),
// because the tests need different values of CLAUDE_CONFIG_DIR.
class SlashCommandsEndToEnd : public ::testing::Test {
 protected:
  fs::path project() const { return home_.root() / "project"; }
  fs::path bin() const { return home_.root() / "bin"; }
  fs::path claude_config() const { return home_.root() / "claude-config"; }

  void start(const std::string& claude_config_dir) {
    // The project folder must exist even if a test puts nothing in it, as the agent programs are
    // run with it as their working directory.
    fs::create_directories(project());
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.env = {"CLAUDE_CONFIG_DIR=" + claude_config_dir,
                                     "PATH=" + bin().string() + ":/usr/bin:/bin"}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ws_ = WsClient::connect(*ready);
    ASSERT_TRUE(ws_ && ws_->hello().is_text(kDaemonHello));
  }

  // "name:Scope" for each command of the answer, in its order.
  std::string discover(std::string_view provider, std::optional<std::string> binary_override = std::nullopt) {
    const std::string id = new_uuid();
    std::string operation = R"({"type":"discoverSlashCommands","provider":")" + std::string(provider) +
                            R"(","project_root":)" + json::to_string(json::Value(project().string()));
    if (binary_override) operation += R"(,"binary_override":)" + json::to_string(json::Value(*binary_override));
    operation += "}";
    ws_->send_text(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + new_uuid() +
                   R"(","runtimeId":")" + new_uuid() + R"(","command":{"type":"workspace","operation":)" +
                   operation + "}}");
    while (auto message = read_json_message(*ws_)) {
      if (message->type() != "response" || message->field("requestId") != id) continue;
      const json::Value* outcome = message->value.find("outcome");
      const json::Value* payload = outcome ? outcome->find("payload") : nullptr;
      const json::Value* result = payload ? payload->find("result") : nullptr;
      if (!result || !result->find("commands")) return "unexpected: " + json::to_string(message->value);
      // Kept for checks on whole records; the next successful discover() replaces it.
      last_ = json::to_string(*result);
      std::string out;
      // A name may hold colons itself: "git:commit:Project" is the command git:commit with scope
      // Project.
      for (const auto& command : result->find("commands")->as_array())
        out += command.find("name")->as_string() + ":" + command.find("scope")->as_string() + " ";
      return out;
    }
    return "no answer; the daemon said: " + daemon_->err().text();
  }

  // Declared first so that it is destroyed last, after the daemon that works in it.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<WsClient> ws_;
  std::string last_;
};

// Names collide on purpose. review exists in the project, at user level and in the program's list,
// and the project wins; lint is both a project command and a skill, and the command wins.
TEST_F(SlashCommandsEndToEnd, MergesFoldersAndTheProgramsList) {
  write_text(project() / ".claude/commands/review.md", "---\nargument-hint: '[file]'\n---\nProject review\n");
  write_text(claude_config() / "commands/review.md", "User review\n");
  write_text(claude_config() / "commands/hello.md", "Hello\n");
  write_text(project() / ".claude/skills/lint/SKILL.md", "---\ndescription: Lints\n---\n");
  write_text(project() / ".claude/commands/lint.md", "Lint command\n");
  write_text(project() / ".tindlewharf/commands/git/commit.md", "Commit\n");
  write_text(home_.home() / ".agents/skills/shared/SKILL.md", "x");
  FakeLister claude(bin(), "claude",
                    R"({"commands":[{"name":"review","description":"built in"},{"name":"compact","argumentHint":"<x>"},
                                    {"name":"Zeta"},{"name":"ab"},{"name":"a"}]})");
  start(claude_config().string());

  // Grouped by scope in the order Builtin, Project, User, Skill, and sorted by name within a
  // group. The sort goes by bytes, so Zeta precedes a, and a precedes ab, whatever order the
  // program gave.
  EXPECT_EQ(discover("claude"),
            "Zeta:Builtin a:Builtin ab:Builtin compact:Builtin git:commit:Project lint:Project review:Project "
            "hello:User shared:Skill ");
  // The whole record, keys always written.
  EXPECT_NE(last_.find(R"({"name":"review","description":"Project review","scope":"Project","argument_hint":"[file]","template":null})"),
            std::string::npos)
      << last_;
  // This command from .tindlewharf carries its text in template, whereas review from .claude
  // leaves it null.
  EXPECT_NE(last_.find(R"({"name":"git:commit","description":"Commit","scope":"Project","argument_hint":null,"template":"Commit"})"),
            std::string::npos)
      << last_;
  EXPECT_EQ(claude.runs().at(0).find("cwd")->as_string(), project().string());

  // An override that cannot be resolved, or an empty one, means no program:
  // the table's name is not searched instead.
  fs::remove(bin() / "claude.log");
  EXPECT_EQ(discover("claude", (bin() / "missing").string()),
            "git:commit:Project lint:Project review:Project hello:User shared:Skill ");
  // An empty override gives the same list as a missing program, the one without the Builtin
  // entries.
  EXPECT_EQ(discover("claude", ""), "git:commit:Project lint:Project review:Project hello:User shared:Skill ");
  // The first discover() did run the fake. Its log was removed after that, so this speaks only of
  // the two calls with an override.
  EXPECT_FALSE(claude.ran());

  // Providers whose program lists nothing still read the common folders;
  // a Pi override found by path is asked.
  EXPECT_EQ(discover("kimi"), "git:commit:Project shared:Skill ");
  // Placed outside bin(), so PATH cannot lead to it and only the override can. The program's
  // "skill:lint" is listed as lint with scope Skill.
  FakeLister pi(bin() / "pi-here", "pi", R"({"commands":[{"name":"skill:lint","source":"skill","description":"Pi lint"}]})");
  EXPECT_EQ(discover("pi", (bin() / "pi-here/pi").string()), "git:commit:Project lint:Skill shared:Skill ");
}

TEST_F(SlashCommandsEndToEnd, RelativeClaudeConfigDirFallsBackToHome) {
  write_text(home_.home() / ".claude/commands/from-home.md", "x");
  // A decoy: were the relative value resolved against the project, this command would show up in
  // the answer.
  write_text(project() / "claude-config/commands/relative.md", "x");
  start("claude-config");
  EXPECT_EQ(discover("claude"), "from-home:User ");
  fs::remove_all(home_.home() / ".claude");
  EXPECT_EQ(discover("grok"), "");
  // The empty text above stands for a real answer with an empty list, not for a failed request.
  EXPECT_EQ(last_, R"({"type":"slashCommands","commands":[]})");
}

}  // namespace
}  // namespace orvo::e2e
