#pragma once
// The values a model offers (reasoning efforts, service tiers, context
// windows) with their display labels, the display names made from raw
// ids, and the built-in agent presets. Every label is looked up in the
// current locale when the value is built; nothing is cached, so a change
// of language shows in the next catalog.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/catalog.hpp"
#include "protocol/provider.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

using protocol::AgentPreset;
using protocol::ProviderModel;
using protocol::ProviderModelOption;

// The translated label of a known effort id (exact match: "HIGH" is not
// "high"); any other id humanized and not translated.
std::string reasoning_effort_label(std::string_view effort_id);

// A raw id as a display name: pieces split at "-" and "_", "ai", "gpt"
// and "xai" spelt out, numbers kept, every other piece with its first
// character upper-cased; joined with "-" after a first word "GPT", else
// with blanks.
std::string humanize_model_id(std::string_view id);

// A model with the five standard efforts (low … max), default "high".
ProviderModel model_with_efforts(std::string id, std::string name);
// The same with ultracode after max.
ProviderModel model_with_ultracode_efforts(std::string id, std::string name);

ProviderModel with_reasoning_efforts(ProviderModel model, std::vector<ProviderModelOption> efforts,
                                     std::string default_effort);
// The one tier offered beside the implicit "default", which is the default.
ProviderModel with_service_tier(ProviderModel model, ProviderModelOption tier);
// 200k (the default) and 1m, labelled now.
ProviderModel with_standard_context_windows(ProviderModel model);

ProviderModelOption new_model_option(std::string id, std::string label);
// The description, when it is not blank; the text kept is the untrimmed one.
ProviderModelOption with_option_description(ProviderModelOption option, std::string description);

// DeepSeek Harness's four presets (standard the default); none for any
// other provider.
std::vector<AgentPreset> builtin_agent_presets(protocol::ProviderKind provider);

}  // namespace orvo::catalogs
