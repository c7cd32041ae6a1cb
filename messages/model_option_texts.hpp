#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::messages {

// The label of a reasoning effort or thinking level by its id, compared
// exactly ("xhigh" is "Extra High"). Nothing for any other id: the model
// catalog then makes the label from the id itself.
std::optional<std::string> effort_label(std::string_view effort_id);

// The texts of one model option as the model catalogs offer it.
struct ModelOptionTexts {
  std::string_view id;
  std::string label;
  std::optional<std::string> description;
  bool is_default = false;
};

// The two context windows of a Claude Code model that has them: "200k"
// (the default) and "1m", neither with a description.
std::array<ModelOptionTexts, 2> context_window_options();

// The "fast" service tier: Codex models describe it with the common
// text, Amp models with Amp's own. A blank description is left out.
enum class FastTierOf { codex, amp };
ModelOptionTexts fast_service_tier(FastTierOf provider);

}  // namespace orvo::messages
