#pragma once

// How a task's model id and reasoning effort map onto the configuration
// options an agent advertises (its SessionConfigOption records, as JSON),
// and the params of session/set_model. Pure functions of what they are given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/provider.hpp"

namespace orvo::providers::acp {

// The advertised value to select and what followed it (after a '-') in
// the candidate id that matched; empty for an exact match.
struct ModelOptionMatch {
  std::string value;
  std::string suffix;
  friend bool operator==(const ModelOptionMatch&, const ModelOptionMatch&) = default;
};

// Every choice's value, groups in order; none for a boolean option.
std::vector<std::string> select_option_values(const json::Value& option);

// The forms of a model id tried against the offered values, in order.
std::vector<std::string> model_id_candidates(std::string_view model_id);

std::optional<ModelOptionMatch> match_model_config_value(const json::Value& option, std::string_view model_id);

// The value the thinking, fast or thought-level option should take for
// the match; only ever one the option offers.
std::optional<std::string> derive_model_config_value(const json::Value& option, const ModelOptionMatch& match,
                                                     const std::optional<std::string>& effort);

// Fx's option of category "model" with the id "model".
const json::Value* find_fx_model_option(const json::Value& options);

// Fx's "provider" option when it must be switched to "gateway" before the
// model id can be chosen.
struct FxGatewaySwitch {
  const json::Value* option;
  std::string value;
};
std::optional<FxGatewaySwitch> find_fx_gateway_switch(const json::Value& options, std::string_view model_id);

json::Value build_set_model_params(const std::string& session_id, const std::string& model_id,
                                   const std::optional<std::string>& effort, protocol::ProviderKind agent);

}  // namespace orvo::providers::acp
