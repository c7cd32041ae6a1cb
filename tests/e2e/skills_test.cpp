// The skills catalogue end to end: the real daemon over WebSocket lists a
// fixture of skill folders in a private home, switches installs off and on
// and moves folders to the Trash.

#include <gtest/gtest.h>

#include "catalogs/skills_catalog.hpp"
#include "json/json.hpp"
#include "json/writer.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/json_message.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_text.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Gives the path with its quotes and escapes, ready to be spliced into a handwritten request.
std::string quoted_path(const fs::path& path) { return json::to_string(json::Value(path.string())); }

// Each test gets its own home, daemon and connection. The daemon runs throughout a test while the
// test changes folders on disk, so a later load() has to show the new state.
class SkillsEndToEnd : public ::testing::Test {
 protected:
  fs::path project() const { return home_.root() / "project"; }
  fs::path claude_config() const { return home_.root() / "claude-config"; }
  // Holds files/ for the moved folders and info/ for one .trashinfo record each.
  fs::path trash() const { return home_.data() / "Trash"; }

  void SetUp() override {
    // Three installs share the name lint: two at user level from different providers, which become
    // one row, and one in the project, which gets its own.
    write_text(claude_config() / "skills/lint/SKILL.md",
               "---\nname: lint\ndescription: Lint the code\nallowed-tools: [Read, Grep]\n---\n\nRun the linter.\n");
    write_text(claude_config() / "skills/lint/ref/rules.md", "rules");
    // Lies in a dot folder, so it must add neither to the file count nor to the byte total.
    write_text(claude_config() / "skills/lint/.cache/state", "hidden");
    // The .disabled suffix is what marks an install as switched off.
    write_text(home_.home() / ".codex/skills/lint/SKILL.md.disabled", "---\ndescription: Codex lint\n---\nOther\n");
    // Neither this file nor alpha's gives a name, so their rows take the folder names.
    write_text(project() / ".claude/skills/lint/SKILL.md", "---\ndescription: Project lint\n---\nx\n");
    write_text(project() / ".agents/skills/alpha/SKILL.md", "alpha");
    daemon_ = std::make_unique<DaemonProcess>(home_, DaemonOptions{.env = {"CLAUDE_CONFIG_DIR=" + claude_config().string()}});
    auto ready = daemon_->wait_ready();
    // A fatal failure in SetUp skips the test body, and the return keeps the empty `ready` from
    // being dereferenced below.
    ASSERT_TRUE(ready) << daemon_->err().text();
    ws_ = WsClient::connect(*ready);
    // The greeting is taken off the connection here, before the first request is sent.
    ASSERT_TRUE(ws_ && ws_->hello().is_text(kDaemonHello));
  }

  // The outcome of one command.
  json::Value call(const std::string& command) {
    // Ties the answer to this request; messages with another type or id are passed over while
    // waiting.
    const std::string id = new_uuid();
    ws_->send_text(R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + new_uuid() +
                   R"(","runtimeId":")" + new_uuid() + R"(","command":)" + command + "}");
    while (auto message = read_json_message(*ws_)) {
      if (message->type() != "response" || message->field("requestId") != id) continue;
      if (const json::Value* outcome = message->value.find("outcome")) return *outcome;
    }
    // Reached when no further message can be read. The daemon's stderr goes into the failure, as
    // it may tell why.
    ADD_FAILURE() << "no answer; the daemon said: " << daemon_->err().text();
    return {};
  }
  std::string call_text(const std::string& command) { return json::to_string(call(command)); }

  json::Array load() {
    // A project is sent as a pair of id and path; its rows later carry the id "p1" in their
    // project field.
    const json::Value outcome =
        call(R"({"type":"loadSkills","projects":[["p1",)" + quoted_path(project()) + "]]}");
    // Points into `outcome`, which therefore has to live until the array has been returned by
    // value.
    const json::Value* payload = outcome.find("payload");
    EXPECT_TRUE(payload && payload->find("type")->as_string() == "skillsCatalog") << json::to_string(outcome);
    if (!payload) return {};
    return payload->find("catalog")->find("skills")->as_array();
  }
  // Returns a reference into `rows`, so callers keep the loaded array in a local of their own. The
  // flag tells same-named rows apart: a project row has a string in "project", a user row has
  // null.
  static const json::Value& row(const json::Array& rows, std::string_view name, bool project) {
    for (const auto& r : rows)
      if (r.find("name")->as_string() == name && r.find("project")->is_string() == project) return r;
    ADD_FAILURE() << "no row " << name;
    // Static, so that the reference stays valid after the return when no row matches.
    static const json::Value none;
    return none;
  }
  static std::string row_names(const json::Array& rows) {
    std::string out;
    for (const auto& r : rows) out += r.find("name")->as_string() + ":" + r.find("scope")->as_string() + " ";
    return out;
  }
  std::string switch_skills(const fs::path& dir, bool enabled) {
    return call_text(R"({"type":"setSkillsEnabled","dirs":[)" + quoted_path(dir) + R"(],"enabled":)" +
                     (enabled ? "true" : "false") + "}");
  }

  // Members are destroyed in reverse order: the connection, then the daemon, and the home folder
  // last, after its users.
  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<WsClient> ws_;
};

constexpr std::string_view kAck = R"({"status":"ok","payload":{"type":"ack"}})";

TEST_F(SkillsEndToEnd, LoadSkillsListsEveryInstall) {
  const json::Array rows = load();
  // Five fixture files but three rows: the claude and codex installs of lint are merged, and the
  // user row comes before the project rows.
  EXPECT_EQ(row_names(rows), "lint:user alpha:project lint:project ");
  const json::Value& lint = row(rows, "lint", false);
  const json::Array& installs = lint.find("installs")->as_array();
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(json::to_string(installs[0]),
            R"({"source":{"provider":"claude"},"dir":)" + quoted_path(claude_config() / "skills/lint") +
                R"(,"skillFile":)" + quoted_path(claude_config() / "skills/lint/SKILL.md") + R"(,"enabled":true})");
  EXPECT_EQ(json::to_string(installs[1]),
            R"({"source":{"provider":"codex"},"dir":)" + quoted_path(home_.home() / ".codex/skills/lint") +
                R"(,"skillFile":)" + quoted_path(home_.home() / ".codex/skills/lint/SKILL.md.disabled") +
                R"(,"enabled":false})");
  // One enabled install is enough for the row, although the codex one is off.
  EXPECT_TRUE(lint.find("enabled")->as_bool());
  EXPECT_EQ(lint.find("allowedTools")->as_string(), "[Read, Grep]");
  EXPECT_EQ(lint.find("description")->as_string(), "Lint the code");
  // The blank line after the front matter and the final newline are trimmed.
  EXPECT_EQ(lint.find("body")->as_string(), "Run the linter.");
  EXPECT_EQ(lint.find("supportingFiles")->as_u64(), 1u);  // ref/rules.md; .cache is hidden
  // SKILL.md plus the 5 bytes of "rules"; the 6 bytes of "hidden" are left out.
  EXPECT_EQ(lint.find("totalBytes")->as_u64(),
            fs::file_size(claude_config() / "skills/lint/SKILL.md") + 5u);
  EXPECT_TRUE(lint.find("modifiedAt")->is_u64());
  // Counts other rows of the same name, not installs: the user and project rows of lint see each
  // other, so each has 1, and the codex install inside the user row adds nothing.
  EXPECT_EQ(lint.find("duplicates")->as_u64(), 1u);
  EXPECT_EQ(row(rows, "lint", true).find("duplicates")->as_u64(), 1u);
  EXPECT_EQ(row(rows, "alpha", true).find("duplicates")->as_u64(), 0u);
  EXPECT_EQ(row(rows, "alpha", true).find("project")->as_string(), "p1");
  EXPECT_TRUE(row(rows, "lint", false).find("project")->is_null());

  // The key is the hash of the installs, written without loss, and the same
  // on the next call.
  std::vector<protocol::SkillInstall> expected_installs = {
      {.source = protocol::ProviderKind::claude, .dir = claude_config() / "skills/lint", .enabled = true},
      {.source = protocol::ProviderKind::codex, .dir = home_.home() / ".codex/skills/lint", .enabled = false}};
  // The installs are given in the order of the row and with their enabled flags, since the key
  // depends on whether an install is on.
  EXPECT_EQ(lint.find("rowKey")->as_u64(), catalogs::skill_row_key(expected_installs));
  const json::Array again = load();
  // Bounded by both sizes, so a shorter second answer is not read past its end.
  for (std::size_t i = 0; i < rows.size() && i < again.size(); ++i)
    EXPECT_EQ(again[i].find("rowKey")->as_u64(), rows[i].find("rowKey")->as_u64()) << i;
}

TEST_F(SkillsEndToEnd, SwitchingAnInstallOffAndOn) {
  const fs::path dir = claude_config() / "skills/lint";
  const json::Array rows_on = load();
  // Copied as a number, to be compared after the folder has changed twice.
  const std::uint64_t key = row(rows_on, "lint", false).find("rowKey")->as_u64();

  EXPECT_EQ(switch_skills(dir, false), kAck);
  // Switching renames the file within its folder rather than editing it.
  EXPECT_FALSE(fs::exists(dir / "SKILL.md"));
  EXPECT_TRUE(fs::exists(dir / "SKILL.md.disabled"));
  const json::Array rows_off = load();
  const json::Value& off = row(rows_off, "lint", false);
  // Both installs are off now, the codex one since the fixture, so the row is off too.
  EXPECT_FALSE(off.find("enabled")->as_bool());
  const json::Value& install = off.find("installs")->as_array().at(0);
  EXPECT_FALSE(install.find("enabled")->as_bool());
  EXPECT_EQ(install.find("skillFile")->as_string(), (dir / "SKILL.md.disabled").string());
  EXPECT_NE(off.find("rowKey")->as_u64(), key);

  EXPECT_EQ(switch_skills(dir, true), kAck);
  EXPECT_TRUE(fs::exists(dir / "SKILL.md"));
  const json::Array rows_again = load();
  // The key follows the state and not the history: off gives another one, on again gives the
  // first.
  EXPECT_EQ(row(rows_again, "lint", false).find("rowKey")->as_u64(), key);

  // A folder holding both files keeps both and says why.
  write_text(dir / "SKILL.md.disabled", "older");
  // The rename target exists, so the switch is refused instead of overwriting it, and the older
  // text survives.
  EXPECT_EQ(switch_skills(dir, false), R"x({"status":"error","error":{"message":"File exists (os error 17)"}})x");
  EXPECT_EQ(read_text(dir / "SKILL.md.disabled"), "older");
  // An empty list is no error; there is nothing to do.
  EXPECT_EQ(call_text(R"({"type":"setSkillsEnabled","dirs":[],"enabled":true})"), kAck);
}

TEST_F(SkillsEndToEnd, TrashAndRestore) {
  const fs::path dir = project() / ".claude/skills/lint";
  const json::Array rows_before = load();
  // Refers into rows_before, which must live until the last comparison.
  const json::Value& before = row(rows_before, "lint", true);

  EXPECT_EQ(call_text(R"({"type":"trashSkills","dirs":[)" + quoted_path(dir) + "]}"), kAck);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(trash() / "files/lint/SKILL.md"));
  const std::string info = read_text(trash() / "info/lint.trashinfo");
  // Searched with the newlines on both sides, so the whole line must match and not just a path
  // that begins the same way.
  EXPECT_NE(info.find("\nPath=" + dir.string() + "\n"), std::string::npos) << info;
  const json::Array without = load();
  EXPECT_EQ(row_names(without), "lint:user alpha:project ");
  // With the project row gone, the user row no longer has a namesake.
  EXPECT_EQ(row(without, "lint", false).find("duplicates")->as_u64(), 0u);

  // Restored from the Trash, it is the same row with the same key.
  fs::rename(trash() / "files/lint", dir);
  fs::remove(trash() / "info/lint.trashinfo");
  const json::Array restored = load();
  // The full record is compared, so the key, the sizes and modifiedAt must all survive the round
  // trip.
  EXPECT_EQ(json::to_string(row(restored, "lint", true)), json::to_string(before));
}

TEST_F(SkillsEndToEnd, TrashRefusesWhatIsNotASkillFolder) {
  const fs::path skill = project() / ".agents/skills/alpha";
  // The home itself, a project root, and the path of a real skill that is relative instead of
  // absolute.
  for (const std::string& refused : {home_.home().string(), project().string(), std::string(".agents/skills/alpha")}) {
    EXPECT_EQ(call_text(R"({"type":"trashSkills","dirs":[)" + quoted_path(skill) + "," +
                        json::to_string(json::Value(refused)) + "]}"),
              R"({"status":"error","error":{"message":)" + json::to_string(json::Value("not a skill folder: " + refused)) +
                  "}}");
    // The valid folder stands first in the request and still stays, so the whole list is checked
    // before anything is moved.
    EXPECT_TRUE(fs::exists(skill / "SKILL.md"));
    EXPECT_TRUE(fs::exists(home_.home()));
  }
  // Not even an empty Trash folder is created by a refused request.
  EXPECT_FALSE(fs::exists(trash()));
}

}  // namespace
}  // namespace orvo::e2e
