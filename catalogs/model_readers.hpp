#pragma once
// Each provider program's model listing as ProviderModel values (and
// DeepSeek Harness's preset list as AgentPreset values). A member counts
// only when its value has the expected type; entries that do not fit are
// skipped one by one, and input of another shape gives nothing. Input
// order is kept; removing duplicates is the probe's business.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/catalog.hpp"
#include "protocol/provider_model.hpp"

namespace orvo::catalogs {

using protocol::AgentPreset;
using protocol::ProviderModel;
using protocol::ProviderModelOption;

// The "data" entries of one Codex "model/list" page.
std::vector<ProviderModel> read_codex_models(const json::Value* entries);
// Codex's display-name rule: a leading "gpt" in any case becomes "GPT", and
// the character after each "-" is upper-cased (never cascading).
std::string codex_model_name(std::string_view display);

// The "groups" of DeepSeek Harness's llm.models answer.
std::vector<ProviderModel> read_deepseek_models(const json::Value* groups);
// The "presets" of its agentPreset.list answer.
std::vector<AgentPreset> read_deepseek_presets(const json::Value* presets);

// The "models" object of `kimi provider list --json`.
std::vector<ProviderModel> read_kimi_models(const json::Value* models, const std::optional<std::string>& default_model);
// The "ids" array of `fx models --json`.
std::vector<ProviderModel> read_fx_models(const json::Value* ids, const std::optional<std::string>& default_model);

// The "/data/models" entries of Pi's or Oh My Pi's get_available_models
// answer, with the current model ("provider/id") and thinking level.
std::vector<ProviderModel> read_pi_available_models(const json::Value* entries,
                                                    const std::optional<std::string>& current_model, bool oh_my_pi,
                                                    const std::optional<std::string>& thinking_level);

// The text listings, given as their lines.
std::vector<ProviderModel> read_opencode_model_lines(const std::vector<std::string_view>& lines);
std::vector<ProviderModel> read_grok_model_lines(const std::vector<std::string_view>& lines,
                                                 const std::optional<std::string>& default_model);
std::vector<ProviderModel> read_cursor_model_lines(const std::vector<std::string_view>& lines);

// grok-4.5: low, medium, high; grok-4.6 adds xhigh; others none (case-blind id).
std::vector<std::string_view> grok_model_efforts(std::string_view model_id);

// The text with every terminal escape sequence dropped: ESC up to and
// including the next ASCII letter, or to the end when no letter follows.
std::string remove_escape_sequences(std::string_view text);

// The lines of a text: cut at "\n", a "\r" before it removed; a final "\n"
// ends the last line and adds no empty one.
std::vector<std::string_view> text_lines_of(std::string_view text);

// The first line that, trimmed, starts with "Default model:" and has a
// non-blank rest: that rest, trimmed.
std::optional<std::string> find_default_model_line(const std::vector<std::string_view>& lines);

}  // namespace orvo::catalogs
