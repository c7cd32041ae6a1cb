/*
 * Turns the commands, skills and features that provider programs report into SlashCommand values.
 * The readers walk a JSON array or object and hand each usable entry to make_slash_command, which
 * cleans the name and refuses one that cannot be typed as a single word. Codex features are the
 * exception: two known ones become commands with fixed names and translated descriptions. Input of
 * the wrong shape gives an empty list, a bad entry is skipped without ending the walk, and input
 * order is kept with duplicates left in.
 */
#include "catalogs/reported_commands.hpp"

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::catalogs {

namespace {

using providers::member_at;
using providers::string_at;

// The view points into the JSON string, so it is good only while that value lives;
// make_slash_command copies what it keeps.
std::optional<std::string_view> optional_view(const std::string* text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::string> trimmed_or_absent(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Looks at decoded characters rather than bytes, so white space outside ASCII counts too.
bool has_white_space(std::string_view text) {
  for (char32_t c : Utf8Scalars(text))
    if (is_unicode_white_space(c)) return true;
  return false;
}

// Walks the objects of an array with a text "name", stopping at `max`
// commands made.
template <class Make>
std::vector<SlashCommand> read_named_items(const json::Value* items, std::size_t max, Make make) {
  std::vector<SlashCommand> commands;
  if (!items || !items->is_array()) return commands;
  for (const json::Value& item : items->as_array()) {
    // The limit counts commands made, not items seen: with a `max` of 2 and a refused first item,
    // the second and third can still be returned. A `max` of 0 gives none.
    if (commands.size() >= max) break;
    const std::string* name = string_at(&item, "name");
    if (!name) continue;
    if (auto command = make(item, *name)) commands.push_back(std::move(*command));
  }
  return commands;
}

// "skill:lint" reported as a skill is the skill lint.
std::string_view without_skill_prefix(std::string_view name) {
  constexpr std::string_view kPrefix = "skill:";
  // A bare "skill:" becomes an empty name, which make_slash_command then refuses.
  return name.size() >= kPrefix.size() && name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

// Shared by Pi and Oh My Pi, which differ only in `prompt_scopes`: when it is off, an entry with
// source "prompt" stays builtin like any other that is not a skill.
std::vector<SlashCommand> read_pi_family(const json::Value* commands, std::size_t max, bool prompt_scopes) {
  return read_named_items(commands, max, [&](const json::Value& item, std::string_view name) {
    const std::string* source = string_at(&item, "source");
    auto scope = SlashCommandScope::builtin;
    if (source && *source == "skill") {
      scope = SlashCommandScope::skill;
      // The prefix is cut only for entries whose source is "skill"; under another source
      // "skill:lint" keeps its full name.
      name = without_skill_prefix(name);
    } else if (prompt_scopes && source && *source == "prompt") {
      const std::string* where = string_at(&item, "/sourceInfo/scope");
      // Only the exact text "project" gives the project scope; a missing or different one counts
      // as user.
      scope = where && *where == "project" ? SlashCommandScope::project : SlashCommandScope::user;
    }
    return make_slash_command(name, optional_view(string_at(&item, "description")), scope,
                              optional_view(string_at(&item, "/input/hint")));
  });
}

}  // namespace

std::optional<SlashCommand> make_slash_command(std::string_view name, std::optional<std::string_view> description,
                                               SlashCommandScope scope, std::optional<std::string_view> argument_hint,
                                               std::optional<std::string_view> template_text) {
  name = trim_white_space(name);
  // Every leading slash goes, so " /review " becomes "review". For "//" the search finds nothing
  // and returns npos, which the minimum turns into the full length, leaving an empty name. "/
  // review" keeps its inner blank and is refused below.
  name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
  if (name.empty() || has_white_space(name)) return std::nullopt;
  SlashCommand command;
  command.name = std::string(name);
  // A missing or blank description becomes empty text, whereas a blank hint or template becomes
  // absent.
  command.description = description ? std::string(trim_white_space(*description)) : std::string();
  command.scope = scope;
  command.argument_hint = trimmed_or_absent(argument_hint);
  command.template_text = trimmed_or_absent(template_text);
  return command;
}

std::vector<SlashCommand> read_amp_skill_commands(const json::Value* skills, std::size_t max) {
  return read_named_items(skills, max, [](const json::Value& item, std::string_view name) {
    return make_slash_command(name, optional_view(string_at(&item, "description")), SlashCommandScope::skill);
  });
}

std::vector<SlashCommand> read_opencode_config_commands(const json::Value* commands, std::size_t max) {
  std::vector<SlashCommand> out;
  if (!commands || !commands->is_object()) return out;
  for (const json::Member& entry : commands->as_object()) {
    if (out.size() >= max) break;
    // Here the member's key is the command name, not a "name" inside the entry. This is the one
    // reader that passes on a template text.
    auto command = make_slash_command(entry.key, optional_view(string_at(&entry.value, "description")),
                                      SlashCommandScope::project, std::nullopt,
                                      optional_view(string_at(&entry.value, "template")));
    if (command) out.push_back(std::move(*command));
  }
  return out;
}

std::vector<SlashCommand> read_claude_reported_commands(const json::Value* commands, std::size_t max) {
  return read_named_items(commands, max, [](const json::Value& item, std::string_view name) {
    return make_slash_command(name, optional_view(string_at(&item, "description")), SlashCommandScope::builtin,
                              optional_view(string_at(&item, "argumentHint")));
  });
}

std::vector<SlashCommand> read_pi_reported_commands(const json::Value* commands, std::size_t max) {
  return read_pi_family(commands, max, true);
}

std::vector<SlashCommand> read_oh_my_pi_reported_commands(const json::Value* commands, std::size_t max) {
  return read_pi_family(commands, max, false);
}

std::optional<SlashCommand> codex_feature_command(const json::Value& feature) {
  // A feature must be marked as enabled to count, while a skill counts unless it is marked as
  // disabled.
  if (!providers::is_true(member_at(&feature, "enabled"))) return std::nullopt;
  const std::string* name = string_at(&feature, "name");
  if (!name) return std::nullopt;
  SlashCommand command;
  command.scope = SlashCommandScope::builtin;
  if (*name == "goals") {
    command.name = "goal";
    command.description = messages::translate_text("commands.goal_description");
    command.argument_hint = "[<objective>|clear|edit|pause|resume]";
  } else if (*name == "fast_mode") {
    command.name = "fast";
    command.description = messages::translate_text("commands.fast_description");
  } else {
    // A feature with any other name has no command, even when it is enabled.
    return std::nullopt;
  }
  return command;
}

std::optional<SlashCommand> codex_skill_command(const json::Value& skill) {
  if (!skill.is_object()) return std::nullopt;
  // Only a boolean false drops the skill; a missing "enabled", or one of another type, keeps it.
  if (const json::Value* enabled = skill.find("enabled"); enabled && enabled->is_bool() && !enabled->as_bool())
    return std::nullopt;
  const std::string* name = string_at(&skill, "name");
  if (!name) return std::nullopt;
  // The first source that exists decides, even when it is not text.
  const json::Value* source = providers::first_present(
      &skill, {"shortDescription", "/interface/shortDescription", "description"});
  return make_slash_command(*name, optional_view(providers::as_string(source)), SlashCommandScope::skill);
}

std::vector<SlashCommand> read_codex_feature_commands(const json::Value& response) {
  std::vector<SlashCommand> commands;
  const json::Value* data = member_at(&response, "/result/data");
  if (!data || !data->is_array()) return commands;
  // No limit is applied here, unlike in the skill reader; a feature listed twice gives its command
  // twice.
  for (const json::Value& feature : data->as_array())
    if (auto command = codex_feature_command(feature)) commands.push_back(std::move(*command));
  return commands;
}

std::vector<SlashCommand> read_codex_skill_commands(const json::Value& response, std::string_view folder) {
  // These pointers refer into `response`, so the skills are not copied while they are being
  // gathered.
  std::vector<const json::Value*> candidates;
  const json::Value* data = member_at(&response, "/result/data");
  if (data && data->is_array()) {
    const json::Value* own = nullptr;
    for (const json::Value& entry : data->as_array()) {
      const std::string* cwd = string_at(&entry, "cwd");
      // The folder must match exactly, and the first entry that matches wins; later entries for
      // the same folder are not looked at.
      if (cwd && *cwd == folder) {
        own = &entry;
        break;
      }
    }
    const auto add_skills = [&](const json::Value& entry) {
      const json::Value* skills = member_at(&entry, "skills");
      if (!skills || !skills->is_array()) return;
      for (const json::Value& skill : skills->as_array()) candidates.push_back(&skill);
    };
    // A matching entry is used alone, even when it has no skills, so the result can be empty while
    // other folders list some. Only when no entry matches are the skills of all folders joined, in
    // input order.
    if (own) {
      add_skills(*own);
    } else {
      for (const json::Value& entry : data->as_array()) add_skills(entry);
    }
  }
  std::vector<SlashCommand> commands;
  for (const json::Value* skill : candidates) {
    // Checked before each candidate, so disabled or unnamed skills do not use up the limit.
    if (commands.size() >= max_reported_commands) break;
    if (auto command = codex_skill_command(*skill)) commands.push_back(std::move(*command));
  }
  return commands;
}

}  // namespace orvo::catalogs
