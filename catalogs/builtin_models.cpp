/*
 * Builds the fixed model lists that stand in until a provider's own program has been asked. The
 * switch at the end picks one builder per provider; each builder turns a small table into
 * ProviderModel values and wraps them with the helpers that add efforts, service tiers or context
 * windows. Those helpers take a model by value and return the extended one, so every step moves
 * the model in and assigns the result back. Nothing is cached here, since labels go through
 * message lookups that depend on the locale. Each list that is not empty marks exactly one default
 * model.
 */
#include "catalogs/builtin_models.hpp"

#include <string_view>

#include "catalogs/model_options.hpp"
#include "messages/model_option_texts.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::catalogs {

namespace {

using protocol::ProviderKind;

// A fresh fast tier for each entry: its label and description are looked
// up again every time.
ProviderModelOption builtin_fast_tier(messages::FastTierOf provider) {
  auto texts = messages::fast_service_tier(provider);
  ProviderModelOption tier = new_model_option(std::string(texts.id), std::move(texts.label));
  tier.description = std::move(texts.description);
  return tier;
}

// A model with nothing but its identity and default mark; efforts, tiers and context windows are
// added afterwards by the callers that want them.
ProviderModel plain_builtin_model(std::string id, std::string name, bool is_default) {
  ProviderModel model;
  model.id = std::move(id);
  model.name = std::move(name);
  model.is_default = is_default;
  return model;
}

// The ids double as message keys: "high" takes its name from "model_option.high". A new id
// therefore needs a text under that key as well.
std::vector<ProviderModel> amp_builtin_models() {
  std::vector<ProviderModel> models;
  for (std::string_view id : {"low", "medium", "high", "ultra"})
    models.push_back(plain_builtin_model(std::string(id), messages::translate_text("model_option." + std::string(id)),
                                         id == "medium"));
  // The tier is built inside the loop because each model takes over its own copy.
  for (auto& model : models) model = with_service_tier(std::move(model), builtin_fast_tier(messages::FastTierOf::amp));
  return models;
}

std::vector<ProviderModel> claude_builtin_models() {
  // Chooses the builder for a row: extended goes to model_with_ultracode_efforts, standard to
  // model_with_efforts, and none to the plain model.
  enum class Efforts { extended, standard, none };
  struct Row {
    std::string_view id;
    std::string_view name;
    Efforts efforts;
    bool context_windows;
  };
  static constexpr Row kRows[] = {
      {"claude-fable-5", "Claude Fable 5", Efforts::extended, true},
      {"claude-opus-5", "Claude Opus 5", Efforts::extended, true},
      {"claude-opus-4-8", "Claude Opus 4.8", Efforts::extended, true},
      {"claude-opus-4-7", "Claude Opus 4.7", Efforts::extended, true},
      {"claude-opus-4-6", "Claude Opus 4.6", Efforts::standard, true},
      {"claude-opus-4-5", "Claude Opus 4.5", Efforts::standard, false},
      {"claude-sonnet-5", "Claude Sonnet 5", Efforts::extended, true},
      {"claude-sonnet-4-6", "Claude Sonnet 4.6", Efforts::standard, true},
      {"claude-haiku-4-5", "Claude Haiku 4.5", Efforts::none, false},
  };
  std::vector<ProviderModel> models;
  for (const auto& row : kRows) {
    std::string id(row.id), name(row.name);
    ProviderModel model = row.efforts == Efforts::extended   ? model_with_ultracode_efforts(id, name)
                          : row.efforts == Efforts::standard ? model_with_efforts(id, name)
                                                             : plain_builtin_model(id, name, false);
    if (row.context_windows) model = with_standard_context_windows(std::move(model));
    // Set last, so that it overrides whatever the builders left there. The id must match a row
    // exactly, or the list has no default.
    model.is_default = row.id == "claude-sonnet-5";
    models.push_back(std::move(model));
  }
  return models;
}

std::vector<ProviderModel> codex_builtin_models() {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"gpt-5.6-sol", "GPT-5.6-Sol"}, {"gpt-5.6-terra", "GPT-5.6-Terra"}, {"gpt-5.6-luna", "GPT-5.6-Luna"},
      {"gpt-5.5", "GPT-5.5"},         {"gpt-5.4", "GPT-5.4"},
  };
  std::vector<ProviderModel> models;
  for (const auto& [id, name] : kRows)
    models.push_back(plain_builtin_model(std::string(id), std::string(name), id == "gpt-5.6-sol"));
  for (auto& model : models) {
    std::vector<ProviderModelOption> efforts;
    // These ids serve both as option ids and as keys for their labels. "medium", passed below as
    // the default effort, has to stay among them.
    for (std::string_view effort : {"low", "medium", "high", "xhigh"})
      efforts.push_back(new_model_option(std::string(effort), reasoning_effort_label(effort)));
    model = with_reasoning_efforts(std::move(model), std::move(efforts), "medium");
    model = with_service_tier(std::move(model), builtin_fast_tier(messages::FastTierOf::codex));
  }
  return models;
}

}  // namespace

std::vector<ProviderModel> builtin_provider_models(ProviderKind provider) {
  // Written without a default label, so that a compiler that warns about unhandled enumerators
  // points here when a provider is added.
  switch (provider) {
    case ProviderKind::amp: return amp_builtin_models();
    case ProviderKind::claude: return claude_builtin_models();
    case ProviderKind::codex: return codex_builtin_models();
    // Cursor gets a single entry that is also its default.
    case ProviderKind::cursor: return {plain_builtin_model("auto", messages::translate_text("model_option.auto"), true)};
    case ProviderKind::deep_seek:
    case ProviderKind::fx:
    case ProviderKind::open_code:
    case ProviderKind::grok:
    case ProviderKind::kimi:
    case ProviderKind::oh_my_pi:
    case ProviderKind::pi: break;
  }
  return {};
}

}  // namespace orvo::catalogs
