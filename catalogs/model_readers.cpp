/*
 * Turns what the provider programs print, as JSON or as plain lines, into models, options and
 * presets. Entries that cannot be used are passed over one by one, so an odd entry does not cost
 * the others. The JSON readers accept a null pointer or a value of the wrong type and then return
 * an empty list; their helpers hand out pointers into the parsed value, which must stay alive
 * meanwhile. The line readers work on views in the same way, after text_lines_of has split the
 * text. Nothing is remembered between calls.
 */
#include "catalogs/model_readers.hpp"

#include <array>

#include "base/text_lines.hpp"
#include "base/unicode.hpp"
#include "catalogs/model_options.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::catalogs {

namespace {

// The pointer refers to the string inside `value`; callers copy the text before keeping it.
const std::string* listing_text(const json::Value* value, std::string_view key) {
  return providers::string_at(value, key);
}

// A string member that is not blank, untrimmed.
const std::string* listing_non_blank(const json::Value* value, std::string_view key) {
  const std::string* text = listing_text(value, key);
  return text && !is_blank(*text) ? text : nullptr;
}

// A missing member and one of another type both give null, so callers treat a malformed list as no
// list. An empty array still gives a pointer.
const json::Array* listing_array(const json::Value* value, std::string_view key) {
  const json::Value* found = providers::member_at(value, key);
  return found && found->is_array() ? &found->as_array() : nullptr;
}

// Tests whole characters, not bytes, so a no-break space counts as well. The line readers use it
// to tell an id from prose.
bool listing_has_white_space(std::string_view text) {
  for (char32_t c : Utf8Scalars(text))
    if (is_unicode_white_space(c)) return true;
  return false;
}

std::string trimmed_text(std::string_view text) { return std::string(trim_white_space(text)); }

// An option whose label comes from `name` when that is a non-blank
// string, else the id; its description under the blank rule.
ProviderModelOption named_listing_option(const json::Value& element, const std::string& id) {
  const std::string* name = listing_non_blank(&element, "name");
  ProviderModelOption option = new_model_option(id, name ? *name : id);
  if (const std::string* description = listing_text(&element, "description"))
    option = with_option_description(std::move(option), *description);
  return option;
}

// The label is made before the id is moved into the option, since it is derived from that id.
ProviderModelOption effort_option(std::string id) {
  std::string label = reasoning_effort_label(id);
  return new_model_option(std::move(id), std::move(label));
}

// An element that is not an object or lacks a string id is skipped. The label comes from the
// effort id through reasoning_effort_label, while the description is the program's own text.
std::vector<ProviderModelOption> read_codex_reasoning_efforts(const json::Value& entry) {
  std::vector<ProviderModelOption> efforts;
  if (const json::Array* listed = listing_array(&entry, "supportedReasoningEfforts")) {
    for (const auto& element : *listed) {
      const std::string* id = listing_text(&element, "reasoningEffort");
      if (!element.is_object() || !id) continue;
      ProviderModelOption option = effort_option(*id);
      if (const std::string* description = listing_text(&element, "description"))
        option = with_option_description(std::move(option), *description);
      efforts.push_back(std::move(option));
    }
  }
  return efforts;
}

// The elements are bare strings, so the label has to be made from the id: "extra_fast" becomes
// "Extra Fast".
std::vector<ProviderModelOption> read_speed_tier_names(const json::Value& entry) {
  std::vector<ProviderModelOption> tiers;
  if (const json::Array* listed = listing_array(&entry, "additionalSpeedTiers"))
    for (const auto& element : *listed)
      if (element.is_string()) {
        const std::string& id = element.as_string();
        tiers.push_back(new_model_option(id, id == "fast" ? std::string("Fast") : humanize_model_id(id)));
      }
  return tiers;
}

std::vector<ProviderModelOption> read_codex_service_tiers(const json::Value& entry) {
  std::vector<ProviderModelOption> tiers;
  if (const json::Array* listed = listing_array(&entry, "serviceTiers"))
    for (const auto& element : *listed)
      if (const std::string* id = listing_text(&element, "id"); element.is_object() && id)
        tiers.push_back(named_listing_option(element, *id));
  // The fallback depends on what was read, not on whether the member exists: a `serviceTiers` list
  // without one usable entry also leads here.
  if (tiers.empty()) tiers = read_speed_tier_names(entry);
  return tiers;
}

// Labels are the program's own names or, without one, the raw id; neither is looked up in the
// message catalog.
std::vector<ProviderModelOption> read_deepseek_efforts(const json::Value& reasoning) {
  std::vector<ProviderModelOption> efforts;
  if (const json::Array* listed = listing_array(&reasoning, "efforts"))
    for (const auto& element : *listed)
      if (const std::string* id = listing_text(&element, "id"); element.is_object() && id)
        efforts.push_back(named_listing_option(element, *id));
  return efforts;
}

std::vector<ProviderModel> read_deepseek_group_models(const json::Value& group) {
  std::vector<ProviderModel> models;
  const std::string* group_id = listing_non_blank(&group, "id");
  const std::string* group_name = listing_non_blank(&group, "name");
  const json::Array* listed = listing_array(&group, "models");
  // The group's id and name go into every model below, so a group lacking either, or its list,
  // contributes no models.
  if (!group.is_object() || !group_id || !group_name || !listed) return models;
  for (const auto& entry : *listed) {
    const std::string* model_id = listing_non_blank(&entry, "id");
    if (!entry.is_object() || !model_id) continue;
    ProviderModel model;
    // Joining with the group id keeps equal model ids of two groups apart: group "deepseek" with
    // model "chat" gives "deepseek/chat". The fallback name is made from the model part alone,
    // here "Chat".
    model.id = *group_id + "/" + *model_id;
    const std::string* name = listing_non_blank(&entry, "name");
    model.name = name ? *name : humanize_model_id(*model_id);
    model.sub_provider = *group_name;
    const json::Value* reasoning = providers::member(&entry, "reasoning");
    if (reasoning && reasoning->is_object()) {
      model.reasoning_efforts = read_deepseek_efforts(*reasoning);
      // Taken as written, without a check that the effort is among those just read.
      if (const std::string* effort = listing_text(reasoning, "defaultEffort")) model.default_reasoning_effort = *effort;
    }
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModelOption> read_kimi_efforts(const json::Value& value) {
  std::vector<ProviderModelOption> efforts;
  if (const json::Array* listed = listing_array(&value, "supportEfforts"))
    for (const auto& element : *listed)
      if (element.is_string() && !is_blank(element.as_string()))
        efforts.push_back(effort_option(trimmed_text(element.as_string())));
  return efforts;
}

// Both level readers walk this table, so results come out in its order whatever order the program
// used, and names outside it are dropped.
constexpr std::array<std::string_view, 7> kPiThinkingLevels{"off", "minimal", "low", "medium", "high", "xhigh", "max"};

// Oh My Pi lists its levels; off is always there. Nothing when it lists none.
std::optional<std::vector<std::string_view>> read_listed_thinking_levels(const json::Value& entry) {
  // No array at this path gives nothing, whereas an empty one gives just "off".
  const json::Array* listed = listing_array(&entry, "/thinking/efforts");
  if (!listed) return std::nullopt;
  std::vector<std::string_view> levels;
  for (auto level : kPiThinkingLevels) {
    // Listed efforts "high", "low" and "turbo" give off, low, high. A level listed twice appears
    // once, because the loop runs over the table.
    bool included = level == "off";
    for (const auto& element : *listed) included = included || (element.is_string() && element.as_string() == level);
    if (included) levels.push_back(level);
  }
  return levels;
}

// Pi maps its levels: without a map the five up to high; with one, xhigh
// and max only when mapped to something, the others unless mapped to null.
std::vector<std::string_view> read_mapped_thinking_levels(const json::Value& entry) {
  const json::Value* map = providers::member(&entry, "thinkingLevelMap");
  // A map of another type is treated as if there were none.
  if (map && !map->is_object()) map = nullptr;
  std::vector<std::string_view> levels;
  for (auto level : kPiThinkingLevels) {
    const bool optional_level = level == "xhigh" || level == "max";
    const json::Value* mapped = map ? map->find(level) : nullptr;
    // With low mapped to null and xhigh mapped to a text, the result is off, minimal, medium,
    // high, xhigh: low is switched off, xhigh is switched on, and max stays out because it has no
    // entry.
    const bool included = !map ? !optional_level
                          : optional_level ? mapped && !mapped->is_null()
                                           : !(mapped && mapped->is_null());
    if (included) levels.push_back(level);
  }
  return levels;
}

// Only the bounds of the views change; the characters still belong to the caller's text.
std::vector<std::string_view> lines_without_blanks_around(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (auto line : lines) trimmed.push_back(trim_white_space(line));
  return trimmed;
}

void erase_every(std::string& text, std::string_view what) {
  // The search resumes where the text was removed, so adjacent copies are caught as well. `what`
  // must not be empty: an empty text is found at every position and the loop would not end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// Upper-cases the prefix and each character right after a dash, leaving everything else alone:
// "gpt-5-codex-max" becomes "GPT-5-Codex-Max", while "gpt-5 mini" becomes "GPT-5 mini", as a blank
// starts no word here.
std::string codex_model_name(std::string_view display) {
  std::string name;
  name.reserve(display.size() + 4);
  if (display.size() >= 3 && equals_ignore_ascii_case(display.substr(0, 3), "gpt")) {
    name = "GPT";
    display.remove_prefix(3);
  }
  bool after_dash = false;
  std::size_t pos = 0;
  while (pos < display.size()) {
    const std::size_t start = pos;
    auto scalar = decode_utf8(display, pos);
    if (!scalar) {
      // A byte that does not decode is copied as it is and stepped over by hand, so that the loop
      // advances.
      name.push_back(display[pos++]);
      after_dash = false;
      continue;
    }
    // In "--a" the second dash is itself the character after a dash; it passes through this branch
    // and clears the flag, so the "a" stays lower case.
    if (after_dash) {
      name += to_unicode_upper_char(*scalar);
      after_dash = false;  // an upper-cased character starts nothing
    } else {
      name.append(display.substr(start, pos - start));
      after_dash = *scalar == U'-';
    }
  }
  return name;
}

std::vector<ProviderModel> read_codex_models(const json::Value* entries) {
  std::vector<ProviderModel> models;
  if (!entries || !entries->is_array()) return models;
  for (const auto& entry : entries->as_array()) {
    const std::string* id = listing_text(&entry, "model");
    if (!entry.is_object() || !id) continue;
    ProviderModel model;
    model.id = *id;
    const std::string* display = listing_non_blank(&entry, "displayName");
    // Humanized ids go through the same function. "gpt-5-codex" has already become "GPT-5-Codex"
    // and is not changed again.
    model.name = codex_model_name(display ? *display : humanize_model_id(*id));
    if (const json::Value* flag = providers::member(&entry, "isDefault"); flag && flag->is_bool())
      model.is_default = flag->as_bool();
    model.reasoning_efforts = read_codex_reasoning_efforts(entry);
    if (const std::string* effort = listing_text(&entry, "defaultReasoningEffort"))
      model.default_reasoning_effort = *effort;
    model.service_tiers = read_codex_service_tiers(entry);
    // With tiers but no stated default, the implicit "default" is chosen, which is not in the
    // list. Without tiers the field stays absent.
    if (const std::string* tier = listing_text(&entry, "defaultServiceTier")) model.default_service_tier = *tier;
    else if (!model.service_tiers.empty()) model.default_service_tier = "default";
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModel> read_deepseek_models(const json::Value* groups) {
  std::vector<ProviderModel> models;
  if (!groups || !groups->is_array()) return models;
  for (const auto& group : groups->as_array()) {
    auto found = read_deepseek_group_models(group);
    // `found` is discarded after this, so its models are moved over instead of copied.
    models.insert(models.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return models;
}

std::vector<AgentPreset> read_deepseek_presets(const json::Value* presets) {
  std::vector<AgentPreset> read;
  if (!presets || !presets->is_array()) return read;
  for (const auto& element : presets->as_array()) {
    const std::string* id = listing_non_blank(&element, "id");
    // The mere presence of `broken` drops the preset, whatever its value. The object test stands
    // first because find() is called on the element itself.
    if (!element.is_object() || element.find("broken") || !id) continue;
    AgentPreset preset;
    preset.id = *id;
    const std::string* name = listing_non_blank(&element, "name");
    preset.name = name ? *name : *id;
    if (const json::Value* flag = element.find("isDefault"); flag && flag->is_bool()) preset.is_default = flag->as_bool();
    const std::string* trust = listing_text(&element, "trust");
    // Only the exact text "user" makes a preset custom; a missing or different value leaves it not
    // custom.
    preset.is_custom = trust && *trust == "user";
    if (const std::string* description = listing_non_blank(&element, "description")) preset.description = *description;
    read.push_back(std::move(preset));
  }
  return read;
}

// The listing is an object whose keys are the model ids, so models follow the order of its
// members. A value that is not an object still gives a model, named from its key and without
// efforts.
std::vector<ProviderModel> read_kimi_models(const json::Value* listed, const std::optional<std::string>& default_model) {
  std::vector<ProviderModel> models;
  if (!listed || !listed->is_object()) return models;
  for (const auto& [key, value] : listed->as_object()) {
    if (is_blank(key)) continue;
    ProviderModel model;
    model.id = key;
    // Split at the first slash: "moonshot/kimi-k2" gives the sub-provider "Moonshot" and the rest
    // "kimi-k2". Without a slash the prefix is empty, no sub-provider is set, and the whole key
    // serves as the rest.
    const auto slash = key.find('/');
    const std::string_view prefix = slash == std::string::npos ? std::string_view{} : std::string_view(key).substr(0, slash);
    const std::string_view rest = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    if (!is_blank(prefix)) model.sub_provider = humanize_model_id(prefix);
    // The display name is used as written apart from trimming. The other two sources, the `model`
    // member and then the rest of the key, are raw ids and are humanized.
    if (const std::string* display = listing_non_blank(&value, "displayName")) model.name = trimmed_text(*display);
    else if (const std::string* upstream = listing_non_blank(&value, "model"))
      model.name = humanize_model_id(trim_white_space(*upstream));
    else model.name = humanize_model_id(rest);
    model.is_default = default_model && *default_model == key;
    if (value.is_object()) model.reasoning_efforts = read_kimi_efforts(value);
    // The default is kept only when it equals an effort that was read, so it always names an
    // offered choice; otherwise it stays absent.
    if (!model.reasoning_efforts.empty())
      if (const std::string* effort = listing_text(&value, "defaultEffort")) {
        const std::string wanted = trimmed_text(*effort);
        for (const auto& option : model.reasoning_efforts)
          if (option.id == wanted) model.default_reasoning_effort = wanted;
      }
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModel> read_fx_models(const json::Value* ids, const std::optional<std::string>& default_model) {
  std::vector<ProviderModel> models;
  if (!ids || !ids->is_array()) return models;
  for (const auto& element : ids->as_array()) {
    if (!element.is_string() || is_blank(element.as_string())) continue;
    ProviderModel model;
    model.id = trimmed_text(element.as_string());
    const auto slash = model.id.find('/');
    // "openai/gpt-5" gives the name "GPT-5" and the sub-provider "Openai". When nothing readable
    // stands before the slash, as in "/gpt-5", the sub-provider stays absent.
    if (slash != std::string::npos) {
      model.name = humanize_model_id(std::string_view(model.id).substr(slash + 1));
      if (auto upstream = humanize_model_id(std::string_view(model.id).substr(0, slash)); !upstream.empty())
        model.sub_provider = std::move(upstream);
    } else {
      model.name = humanize_model_id(model.id);
    }
    model.is_default = default_model && *default_model == model.id;
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModel> read_pi_available_models(const json::Value* entries,
                                                    const std::optional<std::string>& current_model, bool oh_my_pi,
                                                    const std::optional<std::string>& thinking_level) {
  std::vector<ProviderModel> models;
  if (!entries || !entries->is_array()) return models;
  for (const auto& entry : entries->as_array()) {
    const std::string* provider = listing_non_blank(&entry, "provider");
    const std::string* id = listing_non_blank(&entry, "id");
    if (!entry.is_object() || !provider || !id) continue;
    ProviderModel model;
    // The current model has to be given in this same provider/id form, because the default test
    // below compares the two texts exactly.
    model.id = *provider + "/" + *id;
    const std::string* name = listing_non_blank(&entry, "name");
    model.name = name ? *name : humanize_model_id(*id);
    model.sub_provider = humanize_model_id(*provider);
    model.is_default = current_model && *current_model == model.id;
    // Unless `reasoning` is true, the model gets no efforts and no default effort, even if it
    // lists levels.
    if (providers::is_true(providers::member(&entry, "reasoning"))) {
      std::vector<std::string_view> levels;
      // Without a level list an Oh My Pi model has no efforts, while a Pi model without a map
      // still gets the usual five.
      if (oh_my_pi) levels = read_listed_thinking_levels(entry).value_or(std::vector<std::string_view>{});
      else levels = read_mapped_thinking_levels(entry);
      for (auto level : levels) model.reasoning_efforts.push_back(effort_option(std::string(level)));
    }
    if (!model.reasoning_efforts.empty()) {
      auto offered = [&](std::string_view level) {
        for (const auto& option : model.reasoning_efforts)
          if (option.id == level) return true;
        return false;
      };
      // The session's thinking level applies only to the current model, and only if that model
      // offers it. Next comes medium, then the first level kept: if off and medium are both mapped
      // to null, that is normally minimal.
      if (model.is_default && thinking_level && offered(*thinking_level)) model.default_reasoning_effort = *thinking_level;
      else if (offered("medium")) model.default_reasoning_effort = "medium";
      else model.default_reasoning_effort = model.reasoning_efforts.front().id;
    }
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModel> read_opencode_model_lines(const std::vector<std::string_view>& lines) {
  std::vector<ProviderModel> models;
  for (auto raw : lines) {
    const std::string clean = remove_escape_sequences(raw);
    const std::string_view line = trim_white_space(clean);
    // Ids contain no blanks, so a line with white space inside is taken as prose and skipped.
    if (line.empty() || listing_has_white_space(line)) continue;
    const auto slash = line.find('/');
    // Both sides of the first slash must have text, which rules out "/model" and "provider/".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == line.size()) continue;
    ProviderModel model;
    model.id = std::string(line);
    // Later slashes stay in the name: "hub/lab/model-2" gives the sub-provider "Hub" and the name
    // "Lab/model 2".
    model.name = humanize_model_id(line.substr(slash + 1));
    model.sub_provider = humanize_model_id(line.substr(0, slash));
    models.push_back(std::move(model));
  }
  return models;
}

// Ids are compared whole, ignoring ASCII case. Any other id gives an empty list, and its model
// then has neither efforts nor a default effort.
std::vector<std::string_view> grok_model_efforts(std::string_view model_id) {
  const std::string id = to_ascii_lower(model_id);
  if (id == "grok-4.5") return {"low", "medium", "high"};
  if (id == "grok-4.6") return {"low", "medium", "high", "xhigh"};
  return {};
}

std::vector<ProviderModel> read_grok_model_lines(const std::vector<std::string_view>& lines,
                                                 const std::optional<std::string>& default_model) {
  std::vector<ProviderModel> models;
  bool in_section = false;
  for (auto line : lines_without_blanks_around(lines)) {
    if (line == "Available models:") {
      in_section = true;
      continue;
    }
    // Lines before the heading are ignored even when they start with a bullet. After it the
    // section stays open to the end, and lines without a bullet are skipped.
    if (!in_section || line.empty() || (line.front() != '-' && line.front() != '*')) continue;
    std::string_view entry = trim_white_space(line.substr(1));
    // Nine is the length of "(default)". The marker is only cut away here; the default flag comes
    // from `default_model` alone.
    if (entry.ends_with("(default)")) entry = trim_white_space(entry.substr(0, entry.size() - 9));
    if (entry.empty() || listing_has_white_space(entry)) continue;
    ProviderModel model;
    model.id = std::string(entry);
    model.name = humanize_model_id(entry);
    model.is_default = default_model && *default_model == entry;
    const auto efforts = grok_model_efforts(entry);
    if (!efforts.empty()) {
      std::vector<ProviderModelOption> options;
      for (auto effort : efforts) options.push_back(effort_option(std::string(effort)));
      // "high" is in both lists that grok_model_efforts can return, so the default is an offered
      // effort.
      model = with_reasoning_efforts(std::move(model), std::move(options), "high");
    }
    models.push_back(std::move(model));
  }
  return models;
}

// No heading is required, so each line counts as a model until a test rules it out: headings,
// usage and error texts, and lines whose id part contains white space.
std::vector<ProviderModel> read_cursor_model_lines(const std::vector<std::string_view>& lines) {
  std::vector<ProviderModel> models;
  for (auto line : lines_without_blanks_around(lines)) {
    if (line.empty() || line.ends_with(':')) continue;
    const std::string folded = to_ascii_lower(line);
    if (folded == "available models" || folded == "models" || folded == "model") continue;
    // One bullet is removed. The round bullet takes three bytes in UTF-8, hence the longer cut for
    // it.
    if (line.starts_with('-') || line.starts_with('*')) line = trim_white_space(line.substr(1));
    else if (line.starts_with("\u2022")) line = trim_white_space(line.substr(3));
    // Read before the markers are erased. "(current)" is erased as well but does not make a model
    // the default.
    const bool is_default = to_ascii_lower(line).find("(default)") != std::string::npos;
    // An owned copy, because markers are erased inside it. `rest`, `id_part` and `name_part` are
    // views into it and are taken only after the last erase.
    std::string text(line);
    for (std::string_view marker : {"(default)", "(Default)", "(current)", "(Current)"}) erase_every(text, marker);
    const std::string_view rest = trim_white_space(text);
    if (rest.empty() || rest.find("Usage:") != std::string_view::npos || rest.find("error:") != std::string_view::npos)
      continue;
    std::string_view id_part = rest, name_part = rest;
    // Separators are tried in order: a tab, two blanks, then a dash between blanks. In "gpt-5  GPT
    // 5 - fast" the two blanks win, giving the id "gpt-5" and the name "GPT 5 - fast". Trimming
    // afterwards absorbs longer runs of blanks.
    std::size_t cut = rest.find('\t'), width = 1;
    if (cut == std::string_view::npos) cut = rest.find("  "), width = 2;
    if (cut == std::string_view::npos) cut = rest.find(" - "), width = 3;
    if (cut != std::string_view::npos) {
      id_part = trim_white_space(rest.substr(0, cut));
      name_part = trim_white_space(rest.substr(cut + width));
    }
    if (listing_has_white_space(id_part)) continue;
    ProviderModel model;
    model.id = std::string(id_part);
    // Equal parts mean that no separate name was printed, so one is made from the id: a lone
    // "gpt-5" becomes "GPT-5".
    model.name = name_part != id_part ? std::string(name_part) : humanize_model_id(id_part);
    model.is_default = is_default;
    models.push_back(std::move(model));
  }
  return models;
}

// Drops everything from an escape character through the next ASCII letter, so a word between a
// colour code and a reset such as ESC[0m remains alone. Other text is copied byte for byte.
std::string remove_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && !((text[end] >= 'A' && text[end] <= 'Z') || (text[end] >= 'a' && text[end] <= 'z'))) ++end;
    // A sequence with no closing letter swallows the rest of the text.
    if (end >= text.size()) break;
    i = end;
  }
  return out;
}

// The lines are views into `text`, so the caller must keep it alive; a temporary string would
// leave them dangling.
std::vector<std::string_view> text_lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  TextLines reader(text);
  while (auto line = reader.next()) lines.push_back(*line);
  return lines;
}

// Returns an owned copy, so the result may outlive the lines. "Default model: grok-4.5" gives
// "grok-4.5"; a marker with nothing after it is passed over and the search goes on.
std::optional<std::string> find_default_model_line(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kMarker = "Default model:";
  for (auto line : lines) {
    line = trim_white_space(line);
    if (!line.starts_with(kMarker)) continue;
    const std::string_view rest = trim_white_space(line.substr(kMarker.size()));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace orvo::catalogs
