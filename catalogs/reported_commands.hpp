#pragma once
// Slash commands as the provider programs report them: one constructor that
// holds every reported name to the same rules, and one reader per answer
// format. Readers skip what they cannot use and never fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::catalogs {

using protocol::SlashCommand;
using protocol::SlashCommandScope;

// The most commands taken from one answer of a program.
inline constexpr std::size_t max_reported_commands = 500;

// The name trimmed and stripped of every leading "/"; nothing when that
// leaves it empty or with white space inside. The description is trimmed
// (empty when absent); hint and template trimmed, absent when blank.
std::optional<SlashCommand> make_slash_command(std::string_view name, std::optional<std::string_view> description,
                                               SlashCommandScope scope,
                                               std::optional<std::string_view> argument_hint = std::nullopt,
                                               std::optional<std::string_view> template_text = std::nullopt);

// Each reader takes the part of an answer that lists commands (absent or of
// another type gives nothing) and yields at most `max` commands in answer
// order; items that give no command do not count.

// Amp's "skills" array: name and description, scope Skill.
std::vector<SlashCommand> read_amp_skill_commands(const json::Value* skills, std::size_t max = max_reported_commands);
// OpenCode's "command" object: each key a command of scope Project with its
// value's description and template.
std::vector<SlashCommand> read_opencode_config_commands(const json::Value* commands,
                                                        std::size_t max = max_reported_commands);
// Claude Code's commands: name, description, argumentHint; scope Builtin.
std::vector<SlashCommand> read_claude_reported_commands(const json::Value* commands,
                                                        std::size_t max = max_reported_commands);
// Pi's commands: the scope from "source" (skill, prompt with its
// "/sourceInfo/scope", else Builtin), the hint at "/input/hint".
std::vector<SlashCommand> read_pi_reported_commands(const json::Value* commands,
                                                    std::size_t max = max_reported_commands);
// Oh My Pi's commands: as Pi's without the prompt rule.
std::vector<SlashCommand> read_oh_my_pi_reported_commands(const json::Value* commands,
                                                          std::size_t max = max_reported_commands);

// One experimental feature of Codex that is on: "goals" gives goal and
// "fast_mode" gives fast, described in the current locale.
std::optional<SlashCommand> codex_feature_command(const json::Value& feature);
// One Codex skill, scope Skill; nothing when `enabled` is false.
std::optional<SlashCommand> codex_skill_command(const json::Value& skill);

// The answers of Codex's experimentalFeature/list and skills/list. The
// skills of the entry whose "cwd" is `folder` count alone; without such an
// entry every entry's skills do. At most 500 skills.
std::vector<SlashCommand> read_codex_feature_commands(const json::Value& response);
std::vector<SlashCommand> read_codex_skill_commands(const json::Value& response, std::string_view folder);

}  // namespace orvo::catalogs
