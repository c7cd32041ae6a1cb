/*
 * Builds the options for effort levels, context windows and the fast tier. Option ids are fixed
 * literals, while labels and descriptions are translated on each call, so a result keeps the
 * wording of the locale it was made in.
 */
#include "messages/model_option_texts.hpp"

#include "base/unicode.hpp"
#include "messages/protocol_catalog.hpp"

namespace orvo::messages {

std::optional<std::string> effort_label(std::string_view effort_id) {
  static constexpr std::pair<std::string_view, std::string_view> rows[] = {
      {"none", "model_option.none"},     {"minimal", "model_option.minimal"},
      {"low", "model_option.low"},       {"medium", "model_option.medium"},
      {"high", "model_option.high"},     {"xhigh", "model_option.extra_high"},
      {"max", "model_option.max"},       {"ultra", "model_option.ultra"},
      {"ultracode", "model_option.ultracode"},
  };
  for (const auto& [id, key] : rows) {
    if (id == effort_id) return translate_text(key);
  }
  // Nothing, so the caller can tell an unlisted level from a listed one whose row is missing,
  // which yields its key as text.
  return std::nullopt;
}

std::array<ModelOptionTexts, 2> context_window_options() {
  return {{
      {"200k", translate_text("model_option.context_200k"), std::nullopt, true},
      {"1m", translate_text("model_option.context_1m"), std::nullopt, false},
  }};
}

ModelOptionTexts fast_service_tier(FastTierOf provider) {
  auto description = translate_text(provider == FastTierOf::amp ? "model_option.amp_fast_description"
                                                                 : "model_option.fast_description");
  ModelOptionTexts tier{"fast", translate_text("model_option.fast"), std::nullopt, false};
  // Tested before the move, so a blank row leaves description unset.
  if (!is_blank(description)) tier.description = std::move(description);
  return tier;
}

}  // namespace orvo::messages
