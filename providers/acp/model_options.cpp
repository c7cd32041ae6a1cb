/*
 * Fits a task's model id and effort to the values an agent offers. match_model_config_value picks
 * the offered model value and keeps the rest of the id as a suffix; derive_model_config_value then
 * reads that suffix to set the thinking, fast and thought-level options, so the match has to come
 * first. For Fx, find_fx_gateway_switch tells whether the provider option must change before the
 * model can be chosen. No state is kept between calls, and an empty result means there is nothing
 * to set. The Fx lookups return pointers into the JSON they were given, which must outlive them.
 */
#include "providers/acp/model_options.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "providers/common/json_access.hpp"

namespace orvo::providers::acp {

namespace {

// The category is compared exactly; an option without one belongs to none.
bool has_category(const json::Value& option, std::string_view category) {
  const auto* given = string_at(&option, "category");
  return given && *given == category;
}

// Unlike the category, the id matches in any ASCII case, so "Fast" counts as "fast".
bool has_id(const json::Value& option, std::string_view word) {
  const auto* id = string_at(&option, "id");
  return id && equals_ignore_ascii_case(*id, word);
}

// Empty pieces are kept: "a--b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into the text and must not outlive it.
std::vector<std::string_view> split_at_hyphens(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto end = text.find('-');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// Only a whole piece counts: "fast" is found in "high-fast" but not in "breakfast-high".
bool has_piece(std::string_view text, std::string_view piece) {
  const auto pieces = split_at_hyphens(text);
  return std::find(pieces.begin(), pieces.end(), piece) != pieces.end();
}

bool offers(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// "claude-<version>-<family>[-<tail>]" as Cursor names it:
// "claude-<family>-<version with '-' for '.'>[-<tail>]".
std::optional<std::string> claude_family_first(std::string_view model_id) {
  if (model_id.size() <= 6 || !model_id.starts_with("claude-")) return std::nullopt;
  // For "claude-4.5-sonnet-thinking" the version is "4.5", the family "sonnet" and the tail
  // "thinking", which gives "claude-sonnet-4-5-thinking".
  const auto rest = model_id.substr(7);
  const auto cut = rest.find('-');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string version(rest.substr(0, cut));
  const auto remainder = rest.substr(cut + 1);
  const auto family_end = remainder.find('-');
  const auto family = remainder.substr(0, family_end);
  const auto tail = family_end == std::string_view::npos ? std::string_view{} : remainder.substr(family_end + 1);
  // This also turns away ids that already put the family first: in "claude-sonnet-4-5" the second
  // piece is "4", which is no family.
  if (family != "opus" && family != "sonnet" && family != "haiku") return std::nullopt;
  std::replace(version.begin(), version.end(), '.', '-');
  std::string candidate = "claude-" + std::string(family) + "-" + version;
  if (!tail.empty()) candidate += "-" + std::string(tail);
  return candidate;
}

}  // namespace

std::vector<std::string> select_option_values(const json::Value& option) {
  std::vector<std::string> values;
  const auto* type = string_at(&option, "type");
  if (type && *type == "boolean") return values;
  const auto* choices = member(&option, "options");
  if (!choices || !choices->is_array()) return values;
  for (const auto& choice : choices->as_array()) {
    // A choice with an "options" array is a group: its inner values are taken and a value of its
    // own is ignored.
    if (const auto* group = member(&choice, "options"); group && group->is_array()) {
      for (const auto& inner : group->as_array())
        if (const auto* value = string_at(&inner, "value")) values.push_back(*value);
    } else if (const auto* value = string_at(&choice, "value")) {
      values.push_back(*value);
    }
  }
  return values;
}

// The id as given comes first, so it wins over its rewritten forms when several are offered.
std::vector<std::string> model_id_candidates(std::string_view model_id) {
  std::vector<std::string> candidates{std::string(model_id)};
  if (model_id.size() > 6 && model_id.starts_with("cursor-")) candidates.emplace_back(model_id.substr(7));
  if (auto claude = claude_family_first(model_id); claude && !offers(candidates, *claude))
    candidates.push_back(std::move(*claude));
  return candidates;
}

// Tries exact matches of every candidate first, then "auto" as "default", and only then offered
// values that are a prefix of a candidate. With "gpt-5" and "gpt-5-high" offered,
// "gpt-5-high-fast" gives the value "gpt-5-high" and the suffix "fast".
std::optional<ModelOptionMatch> match_model_config_value(const json::Value& option, std::string_view model_id) {
  const auto values = select_option_values(option);
  const auto candidates = model_id_candidates(model_id);
  for (const auto& candidate : candidates)
    if (offers(values, candidate)) return ModelOptionMatch{candidate, ""};
  if (model_id == "auto" && offers(values, "default")) return ModelOptionMatch{"default", ""};
  std::optional<ModelOptionMatch> best;
  for (const auto& candidate : candidates) {
    for (const auto& value : values) {
      // The prefix must end at a hyphen, or "gpt-5.1-high" would match "gpt-5". The size test
      // comes first because it keeps the index within the candidate.
      if (candidate.size() <= value.size() || !candidate.starts_with(value) || candidate[value.size()] != '-')
        continue;
      // The longest value wins; of equal ones, the later pair.
      if (!best || value.size() >= best->value.size()) best = ModelOptionMatch{value, candidate.substr(value.size() + 1)};
    }
  }
  return best;
}

std::optional<std::string> derive_model_config_value(const json::Value& option, const ModelOptionMatch& match,
                                                     const std::optional<std::string>& effort) {
  const auto values = select_option_values(option);
  const auto offered = [&](std::string value) -> std::optional<std::string> {
    if (offers(values, value)) return value;
    return std::nullopt;
  };
  if (has_category(option, "model_config")) {
    // A word missing from the suffix gives "false" rather than no value, so a flag left on by an
    // earlier model is turned off.
    if (has_id(option, "thinking")) return offered(has_piece(match.suffix, "thinking") ? "true" : "false");
    if (has_id(option, "fast")) return offered(has_piece(match.suffix, "fast") ? "true" : "false");
    return std::nullopt;
  }
  if (!has_category(option, "thought_level")) return std::nullopt;
  // An effort the task names outranks one written in the model id; if the option does not offer
  // it, the suffix decides.
  if (effort && offers(values, *effort)) return *effort;
  // This has to precede the split, which would break "extra-high" into "extra" and "high" and so
  // select "high". Where "xhigh" is not offered, the split still runs and may settle for "high".
  if (match.suffix.find("extra-high") != std::string::npos && offers(values, "xhigh")) return "xhigh";
  const auto pieces = split_at_hyphens(match.suffix);
  // The order of the offered values decides, not that of the suffix: with "low" offered before
  // "high", the suffix "high-low" gives "low".
  for (const auto& value : values)
    if (std::find(pieces.begin(), pieces.end(), value) != pieces.end()) return value;
  return std::nullopt;
}

const json::Value* find_fx_model_option(const json::Value& options) {
  if (!options.is_array()) return nullptr;
  for (const auto& option : options.as_array())
    if (has_category(option, "model") && has_id(option, "model")) return &option;
  return nullptr;
}

// Gives a switch only if the model option does not offer the id yet, the id contains a slash, and
// the provider option offers "gateway" without being set to it.
std::optional<FxGatewaySwitch> find_fx_gateway_switch(const json::Value& options, std::string_view model_id) {
  if (const auto* model = find_fx_model_option(options); model && offers(select_option_values(*model), model_id))
    return std::nullopt;
  if (model_id.find('/') == std::string_view::npos || !options.is_array()) return std::nullopt;
  const json::Value* provider = nullptr;
  for (const auto& option : options.as_array()) {
    if (has_category(option, "model") && has_id(option, "provider")) {
      provider = &option;
      break;
    }
  }
  if (!provider) return std::nullopt;
  const auto* current = string_at(provider, "currentValue");
  if (current && *current == "gateway") return std::nullopt;
  if (!offers(select_option_values(*provider), "gateway")) return std::nullopt;
  return FxGatewaySwitch{provider, "gateway"};
}

json::Value build_set_model_params(const std::string& session_id, const std::string& model_id,
                                   const std::optional<std::string>& effort, protocol::ProviderKind agent) {
  json::Value params{json::Object{}};
  params.insert("sessionId", session_id);
  params.insert("modelId", model_id);
  // Only Grok gets the effort here, under "_meta"; for other agents, or with an empty effort, the
  // key is left out altogether.
  if (agent == protocol::ProviderKind::grok && effort && !effort->empty()) {
    json::Value meta{json::Object{}};
    meta.insert("reasoningEffort", *effort);
    params.insert("_meta", std::move(meta));
  }
  return params;
}

}  // namespace orvo::providers::acp
