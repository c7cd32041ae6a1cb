/*
 * Checks how the command and skill listings that providers report become slash commands. JSON text
 * is parsed, handed to a reader, and the resulting commands are flattened to one line each for
 * comparison. The naming rule is tested first on its own, then the readers with their different
 * shapes and scopes, and then the cap of five hundred. The Codex readers come last, as they take a
 * whole reply and dig out result.data themselves.
 */
#include <gtest/gtest.h>

#include "catalogs/reported_commands.hpp"
#include "json/json.hpp"

namespace orvo::catalogs {
namespace {

using Scope = SlashCommandScope;

// Bad JSON is recorded as a failure and the test goes on with a default value. ASSERT_TRUE cannot
// be used here, since it returns without a value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// name|description|scope|hint|template, "-" for an absent optional.
std::string brief(const SlashCommand& c) {
  // The enum value is the index, so these names must stay in the order of SlashCommandScope; a
  // scope added to the enum needs a name here, or the index can run past the end.
  static constexpr const char* kScopes[] = {"Project", "User", "Skill", "Builtin"};
  return c.name + "|" + c.description + "|" + kScopes[static_cast<int>(c.scope)] + "|" +
         c.argument_hint.value_or("-") + "|" + c.template_text.value_or("-");
}

std::vector<std::string> briefs(const std::vector<SlashCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(brief(c));
  return out;
}

// Outer blanks and leading slashes are taken off first; what is left must be non-empty and free of
// blanks, Unicode ones included. Case, colons and inner slashes stay as they are. An expected {}
// means that no command is made.
TEST(MakeSlashCommand, HoldsReportedNamesToOneRule) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"/review", "review"},   {"//review", "review"}, {"  /review  ", "review"}, {"/", {}},
      {"", {}},                {" \t ", {}},           {"code review", {}},       {"a\u3000b", {}},
      {"a\u00A0b", {}},        {"Git:Commit", "Git:Commit"}, {"a/b", "a/b"},
  };
  for (const auto& c : cases) {
    auto command = make_slash_command(c.name, std::nullopt, Scope::builtin);
    EXPECT_EQ(command ? std::optional(command->name) : std::nullopt, c.expected) << c.name;
  }
  // Texts are trimmed. A blank hint becomes absent, while a missing description becomes an empty
  // string, because that field is not optional.
  auto full = make_slash_command("x", "  said  ", Scope::user, "  ", "  body  ");
  ASSERT_TRUE(full);
  EXPECT_EQ(brief(*full), "x|said|User|-|body");
  EXPECT_EQ(brief(*make_slash_command("x", std::nullopt, Scope::skill, " [f] ", std::nullopt)), "x||Skill|[f]|-");
}

// For pi the source picks the scope: skill entries lose their "skill:" prefix, and one with
// nothing after it is dropped, while a prompt keeps such a prefix. Prompts are User unless
// sourceInfo says project, and the rest are Builtin. The omp reader makes a prompt Builtin even
// with a project scope. Opencode takes names from the object's keys, so "hello" survives though
// its value is only text.
TEST(ReportedCommands, EachReaderReadsItsFormat) {
  struct Case {
    const char* label;
    std::vector<SlashCommand> (*read)(const json::Value*, std::size_t);
    const char* input;
    std::vector<std::string> expected;
  } cases[] = {
      {"amp", read_amp_skill_commands,
       R"([{"name":"lint","description":"Lint it"},{"description":"no name"},{"name":"/review"},
           {"name":"code review"},{"name":3},"x"])",
       {"lint|Lint it|Skill|-|-", "review||Skill|-|-"}},
      {"opencode", read_opencode_config_commands,
       R"({"deploy":{"description":"Ship","template":" Deploy $1 "},"hello":"text","bad name":{}})",
       {"deploy|Ship|Project|-|Deploy $1", "hello||Project|-|-"}},
      {"claude", read_claude_reported_commands,
       R"([{"name":"compact","description":"Compact","argumentHint":"<optional custom summarization instructions>"},
           {"name":"clear","argumentHint":"  "},{"name":"model","argumentHint":7}])",
       {"compact|Compact|Builtin|<optional custom summarization instructions>|-", "clear||Builtin|-|-",
        "model||Builtin|-|-"}},
      {"pi", read_pi_reported_commands,
       R"([{"name":"skill:lint","source":"skill"},{"name":"review","source":"prompt","sourceInfo":{"scope":"project"}},
           {"name":"mine","source":"prompt","sourceInfo":{"scope":"user"}},{"name":"bare","source":"prompt"},
           {"name":"ext","source":"extension","input":{"hint":"<x>"}},{"name":"skill:","source":"skill"},
           {"name":"skill:x","source":"prompt"},{"name":"none"}])",
       {"lint||Skill|-|-", "review||Project|-|-", "mine||User|-|-", "bare||User|-|-", "ext||Builtin|<x>|-",
        "skill:x||User|-|-", "none||Builtin|-|-"}},
      {"omp", read_oh_my_pi_reported_commands,
       R"([{"name":"review","source":"prompt","sourceInfo":{"scope":"project"}},{"name":"skill:lint","source":"skill"},
           {"name":"x","input":{"hint":"h"}}])",
       {"review||Builtin|-|-", "lint||Skill|-|-", "x||Builtin|h|-"}},
  };
  for (const auto& c : cases) {
    const json::Value input = parsed(c.input);
    EXPECT_EQ(briefs(c.read(&input, max_reported_commands)), c.expected) << c.label;
    // A null pointer is valid input and reads as no commands.
    EXPECT_TRUE(c.read(nullptr, max_reported_commands).empty()) << c.label;
    // A string is the wrong type for the readers of arrays and for the reader of an object alike.
    const json::Value wrong_type = parsed("\"text\"");
    EXPECT_TRUE(c.read(&wrong_type, max_reported_commands).empty()) << c.label;
  }
}

// The cap counts only commands made: of 700 items with every fourth
// unusable, the first 500 usable ones come back.
TEST(ReportedCommands, StopAfterFiveHundredCommandsMade) {
  json::Value items{json::Array{}};
  for (int i = 0; i < 700; ++i) {
    json::Value item{json::Object{}};
    // The blank inside "not usable" makes the naming rule reject it.
    item.insert("name", i % 4 == 3 ? "not usable" : "c" + std::to_string(i));
    items.push_back(std::move(item));
  }
  // The opencode reader is left out because it reads an object keyed by name, not an array.
  for (auto read : {read_amp_skill_commands, read_claude_reported_commands, read_pi_reported_commands,
                    read_oh_my_pi_reported_commands}) {
    const auto commands = read(&items, max_reported_commands);
    ASSERT_EQ(commands.size(), 500u);
    // Three of every four items are usable, so items 0 to 663 give 166 * 3 = 498 commands, and
    // c664 and c665 complete the 500.
    EXPECT_EQ(commands.back().name, "c665");
  }
}

TEST(ReportedCommands, CodexFeaturesAndSkills) {
  const json::Value features = parsed(R"({"id":1,"result":{"data":[
      {"name":"fast_mode","enabled":true},{"name":"goals","enabled":true},{"name":"goals","enabled":false},
      {"name":"goal","enabled":true},{"name":"fast_mode"},{"name":"x","enabled":true}]}})");
  // Only fast_mode and goals turn into commands, under the names fast and goal; a feature called
  // goal is not one of them. The second, disabled goals entry neither removes the command nor
  // repeats it.
  EXPECT_EQ(briefs(read_codex_feature_commands(features)),
            (std::vector<std::string>{"fast|Toggle fast mode|Builtin|-|-",
                                      "goal|Set a goal this task keeps pursuing|Builtin|[<objective>|clear|edit|pause|resume]|-"}));
  EXPECT_TRUE(read_codex_feature_commands(parsed(R"({"id":1,"error":{"message":"no"}})")).empty());

  const json::Value skills = parsed(R"({"id":2,"result":{"data":[
      {"cwd":"/elsewhere","skills":[{"name":"far"}]},
      {"cwd":"/project","skills":[
        {"name":"off","enabled":false},{"name":"on","enabled":true,"shortDescription":"Short"},
        {"name":"iface","enabled":"yes","interface":{"shortDescription":"From interface"},"description":"Long"},
        {"name":"number","shortDescription":42,"description":"Long"},
        {"name":"plain","description":"Plain"},{"name":"odd","interface":{"shortDescription":1},"description":"Long"}]}]}})");
  // Only a real false switches a skill off, so "yes" leaves iface in. The description comes from
  // shortDescription, then the interface's, then the long one. A short one of the wrong type still
  // ends the search, which is why number and odd have empty descriptions.
  EXPECT_EQ(briefs(read_codex_skill_commands(skills, "/project")),
            (std::vector<std::string>{"on|Short|Skill|-|-", "iface|From interface|Skill|-|-", "number||Skill|-|-",
                                      "plain|Plain|Skill|-|-", "odd||Skill|-|-"}));
  // No entry for the folder: every entry's skills.
  EXPECT_EQ(read_codex_skill_commands(skills, "/other").size(), 6u);
  // The folder's own entry without a skills array gives none, whatever the others hold.
  const json::Value own_empty = parsed(R"({"result":{"data":[{"cwd":"/p","skills":{}},{"cwd":"/q","skills":[{"name":"x"}]}]}})");
  EXPECT_TRUE(read_codex_skill_commands(own_empty, "/p").empty());

  json::Value many = parsed(R"({"result":{"data":[{"cwd":"/p","skills":[]}]}})");
  // This is a reference into the parsed reply, so the loop below fills the reply itself.
  auto& list = many.find("result")->find("data")->as_array()[0].find("skills")->as_array();
  for (int i = 0; i < 600; ++i) list.push_back(parsed(R"({"name":"s)" + std::to_string(i) + "\"}"));
  // No cap is passed here; the reader applies the same five hundred by itself.
  EXPECT_EQ(read_codex_skill_commands(many, "/p").size(), 500u);
}

}  // namespace
}  // namespace orvo::catalogs
