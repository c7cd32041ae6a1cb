/*
 * Builds models, options and presets with labels in the current locale, and turns raw ids into
 * readable names. The model builders take a model by value, fill in one group of choices together
 * with its default, and return it, so calls can be chained. Effort labels come from the message
 * catalog first and fall back to the humanized id. No state is kept between calls.
 */
#include "catalogs/model_options.hpp"

#include <array>

#include "base/unicode.hpp"
#include "messages/model_option_texts.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::catalogs {

namespace {

// The order here is the order in which the efforts are offered. Both lists must contain "high",
// because model_with_effort_ids names it as the default without looking it up.
constexpr std::array<std::string_view, 5> kStandardEffortIds{"low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 6> kExtendedEffortIds{"low", "medium", "high", "xhigh", "max", "ultracode"};

// The array length is a template parameter so that the five-entry and the six-entry list share one
// body.
template <std::size_t N>
ProviderModel model_with_effort_ids(std::string id, std::string name, const std::array<std::string_view, N>& ids) {
  ProviderModel model;
  model.id = std::move(id);
  model.name = std::move(name);
  std::vector<ProviderModelOption> efforts;
  efforts.reserve(N);
  for (auto effort : ids) efforts.push_back(new_model_option(std::string(effort), reasoning_effort_label(effort)));
  return with_reasoning_efforts(std::move(model), std::move(efforts), "high");
}

// One piece of an id as a word of its display name.
std::string humanized_word(std::string_view piece) {
  // Folding serves the comparison only: "Gpt" and "GPT" both become "GPT", while other words keep
  // the case of their remaining characters.
  const std::string folded = to_ascii_lower(piece);
  if (folded == "ai") return "AI";
  if (folded == "gpt") return "GPT";
  if (folded == "xai") return "xAI";
  bool numeric = true;
  for (char c : piece) numeric = numeric && ((c >= '0' && c <= '9') || c == '.');
  if (numeric) return std::string(piece);
  std::size_t next = 0;
  // decode_utf8 moves `next` past the first character, however many bytes it has, so the rest can
  // be appended unchanged.
  auto first = decode_utf8(piece, next);
  if (!first) return std::string(piece);  // not UTF-8: left as it is
  return to_unicode_upper_char(*first) + std::string(piece.substr(next));
}

}  // namespace

std::string reasoning_effort_label(std::string_view effort_id) {
  if (auto label = messages::effort_label(effort_id)) return std::move(*label);
  return humanize_model_id(effort_id);
}

std::string humanize_model_id(std::string_view id) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // The bound includes size() so that an id ending in a separator yields one last empty piece,
  // which is dropped like those between doubled separators. "gpt-5_codex" gives GPT, 5, Codex and
  // so "GPT-5-Codex"; "claude--opus" gives "Claude Opus".
  while (start <= id.size()) {
    const auto end = id.find_first_of("-_", start);
    const auto piece = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) words.push_back(humanized_word(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // An empty id, or one made only of separators, has no words, and front() below needs at least
  // one.
  if (words.empty()) return {};
  const std::string_view joiner = words.front() == "GPT" ? "-" : " ";
  std::string name = words.front();
  for (std::size_t i = 1; i < words.size(); ++i) name.append(joiner).append(words[i]);
  return name;
}

ProviderModel model_with_efforts(std::string id, std::string name) {
  return model_with_effort_ids(std::move(id), std::move(name), kStandardEffortIds);
}

ProviderModel model_with_ultracode_efforts(std::string id, std::string name) {
  return model_with_effort_ids(std::move(id), std::move(name), kExtendedEffortIds);
}

// Replaces any efforts the model had. The default is stored as given, without a check that it is
// among them.
ProviderModel with_reasoning_efforts(ProviderModel model, std::vector<ProviderModelOption> efforts,
                                     std::string default_effort) {
  model.reasoning_efforts = std::move(efforts);
  model.default_reasoning_effort = std::move(default_effort);
  return model;
}

ProviderModel with_service_tier(ProviderModel model, ProviderModelOption tier) {
  model.service_tiers = {std::move(tier)};
  // This id is not an entry of service_tiers; it stands for using no special tier.
  model.default_service_tier = "default";
  return model;
}

ProviderModel with_standard_context_windows(ProviderModel model) {
  // Cleared first, so that applying this twice does not list the windows twice.
  model.context_windows.clear();
  std::optional<std::string> default_window;
  for (auto& window : messages::context_window_options()) {
    if (window.is_default) default_window = std::string(window.id);
    model.context_windows.push_back(new_model_option(std::string(window.id), std::move(window.label)));
  }
  model.default_context_window = std::move(default_window);
  return model;
}

ProviderModelOption new_model_option(std::string id, std::string label) {
  return ProviderModelOption{std::move(id), std::move(label), std::nullopt};
}

ProviderModelOption with_option_description(ProviderModelOption option, std::string description) {
  // A blank text leaves whatever description the option already had.
  if (!is_blank(description)) option.description = std::move(description);
  return option;
}

std::vector<AgentPreset> builtin_agent_presets(protocol::ProviderKind provider) {
  if (provider != protocol::ProviderKind::deep_seek) return {};
  static constexpr std::array<std::string_view, 4> kPresetIds{"standard", "code", "minimal", "creator"};
  std::vector<AgentPreset> presets;
  for (auto id : kPresetIds) {
    AgentPreset preset;
    preset.id = std::string(id);
    // For "code" the keys are "agent_preset.code" for the name and "agent_preset.code_description"
    // for the description.
    const std::string key = "agent_preset." + preset.id;
    preset.name = messages::translate_text(key);
    if (auto description = messages::translate_text(key + "_description"); !is_blank(description))
      preset.description = std::move(description);
    preset.is_default = id == "standard";
    presets.push_back(std::move(preset));
  }
  return presets;
}

}  // namespace orvo::catalogs
