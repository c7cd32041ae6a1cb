// The option tables, display names and the built-in catalogs, in English
// and Japanese.

#include <gtest/gtest.h>

#include "catalogs/builtin_models.hpp"
#include "catalogs/model_options.hpp"
#include "json/json.hpp"
#include "tests/messages/scoped_locale.hpp"

namespace orvo::catalogs {
namespace {

using messages::ScopedLocale;
using protocol::ProviderKind;

// Flattens a list to one line such as "low=Low,high=High", so one comparison covers ids, labels,
// order and count. An empty list gives an empty text.
std::string option_ids(const std::vector<ProviderModelOption>& options) {
  std::string out;
  for (const auto& option : options) out += (out.empty() ? "" : ",") + option.id + "=" + option.label;
  return out;
}

// Writes "id:name" for each model, with "*" after a default one, as in "low:Low|medium:Medium*".
// The separator is "|" so that it stands apart from the names, which may contain blanks, dots and
// hyphens.
std::string model_names(const std::vector<ProviderModel>& models) {
  std::string out;
  for (const auto& model : models) out += (out.empty() ? "" : "|") + model.id + ":" + model.name + (model.is_default ? "*" : "");
  return out;
}

// The rows fix these rules: hyphens and underscores separate words, empty words are dropped, and a
// word's first character is raised while the rest stays. A leading "gpt" in either case becomes
// "GPT" and joins the words with hyphens, so "GPT_4o" gives "GPT-4o". Further on it is only
// spelled "GPT", so "chat-gpt-4" gives "Chat GPT 4".
TEST(ModelOptions, HumanizedIds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"gpt-5.1-codex-max", "GPT-5.1-Codex-Max"},
      {"grok-code-fast-1", "Grok Code Fast 1"},
      {"kimi_k2-thinking", "Kimi K2 Thinking"},
      {"o4-mini", "O4 Mini"},
      {"xai-grok", "xAI Grok"},
      {"claude-opus-4-5", "Claude Opus 4 5"},
      {"GPT_4o", "GPT-4o"},
      {"chat-gpt-4", "Chat GPT 4"},
      {"AI-assistant", "AI Assistant"},
      {"a--b", "A B"},
      {"4.5", "4.5"},
      {"--", ""},
      {"", ""},
      {"mIXed", "MIXed"},          // nothing after the first character changes
      {"über-fast", "Über Fast"},  // a Unicode upper-case mapping
      {"ßeta", "SSeta"},           // which may be several characters
      {"a b", "A b"},              // a blank separates nothing
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(humanize_model_id(id), name) << id;
}

// Known ids are matched exactly, case included: "high" is translated, but "High" and "HIGH" are
// not. Other ids get the same humanized label in both languages, as "extra_high" does, although
// its English label equals that of the known "xhigh".
TEST(ModelOptions, EffortLabelsFollowTheLocaleOnlyForKnownIds) {
  struct Case {
    std::string_view id, en, ja;
  } cases[] = {
      {"xhigh", "Extra High", "非常に高い"}, {"high", "High", "高"},      {"ultracode", "Ultracode", "Ultracode"},
      {"off", "Off", "Off"},                 {"HIGH", "HIGH", "HIGH"},   {"High", "High", "High"},
      {"", "", ""},                          {"extra_high", "Extra High", "Extra High"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reasoning_effort_label(c.id), c.en) << c.id;
    // Created after the English check and inside the loop body, so that it ends with the pass. The
    // next row's English check depends on the locale being back by then.
    ScopedLocale ja("ja");
    EXPECT_EQ(reasoning_effort_label(c.id), c.ja) << c.id;
  }
}

// Passes one model through the builders in turn. The checks after each step rest on what the steps
// before it left, so the order of the blocks matters.
TEST(ModelOptions, Builders) {
  auto model = model_with_efforts("m", "M");
  EXPECT_EQ(option_ids(model.reasoning_efforts), "low=Low,medium=Medium,high=High,xhigh=Extra High,max=Max");
  EXPECT_EQ(model.default_reasoning_effort, "high");
  EXPECT_TRUE(model.service_tiers.empty() && model.context_windows.empty());
  EXPECT_FALSE(model.is_default || model.sub_provider || model.default_service_tier || model.default_context_window);
  EXPECT_EQ(option_ids(model_with_ultracode_efforts("m", "M").reasoning_efforts),
            "low=Low,medium=Medium,high=High,xhigh=Extra High,max=Max,ultracode=Ultracode");

  // Each replacing builder drops the previous list and default of its kind only.
  model = with_service_tier(std::move(model), new_model_option("flex", "Flex"));
  // The second call replaces the tier set by the first, so "flex" is gone instead of standing
  // before "fast".
  model = with_service_tier(std::move(model), new_model_option("fast", "Fast"));
  EXPECT_EQ(option_ids(model.service_tiers), "fast=Fast");
  // The default here is "default", which is not the id of a listed tier. Code that looks the
  // default up among the options must allow for finding nothing.
  EXPECT_EQ(model.default_service_tier, "default");
  // Applied twice to show that the list is replaced: appending would give four windows instead of
  // two.
  model = with_standard_context_windows(with_standard_context_windows(std::move(model)));
  EXPECT_EQ(option_ids(model.context_windows), "200k=200K,1m=1M");
  EXPECT_EQ(model.default_context_window, "200k");
  // "none" is not in the list passed with it, and it is still kept as the default: the builder
  // does not check the one against the other.
  model = with_reasoning_efforts(std::move(model), {new_model_option("low", "Low")}, "none");
  EXPECT_EQ(option_ids(model.reasoning_efforts), "low=Low");
  EXPECT_EQ(model.default_reasoning_effort, "none");
  // Replacing the efforts must leave the tiers from the earlier step alone.
  EXPECT_EQ(option_ids(model.service_tiers), "fast=Fast");

  // Descriptions: only a non-blank text, kept untrimmed; a blank one keeps
  // what was there.
  auto option = with_option_description(new_model_option("a", "A"), " \u3000\t");
  EXPECT_FALSE(option.description);
  option = with_option_description(std::move(option), " Quick ");
  EXPECT_EQ(option.description, " Quick ");
  // The option already has a description here, so an empty text must leave " Quick " in place and
  // not clear it.
  EXPECT_EQ(with_option_description(option, "").description, " Quick ");
}

TEST(ModelOptions, PresetsOnlyForDeepSeek) {
  for (auto provider : {ProviderKind::amp, ProviderKind::claude, ProviderKind::codex, ProviderKind::pi})
    EXPECT_TRUE(builtin_agent_presets(provider).empty());
  auto presets = builtin_agent_presets(ProviderKind::deep_seek);
  // Comparing the whole JSON text pins the order of the presets, their members and their wording
  // at once, and that only "standard" is the default.
  EXPECT_EQ(json::to_string(presets).value(),
            R"([{"id":"standard","name":"Standard mode","description":"Full coding agent with file editing, shell, file and web search, skills, planning, goals, subagents, and workflows.","is_default":true,"is_custom":false},)"
            R"({"id":"code","name":"Code mode","description":"All Standard mode capabilities, with tools exposed through the Code Mode SDK so the model can combine multi-step operations in one TypeScript program.","is_default":false,"is_custom":false},)"
            R"({"id":"minimal","name":"Minimal mode","description":"Two-tool coding agent with persistent bash and str_replace_editor.","is_default":false,"is_custom":false},)"
            R"({"id":"creator","name":"Creator mode","description":"Built for creating custom agent presets, with all Standard mode capabilities plus runtime inspection, plugin experiments, and preset-authoring guidance.","is_default":false,"is_custom":false}])");
  ScopedLocale ja("ja");
  // The list is asked for again after the locale has changed, since the texts follow the locale at
  // the time of the call. Entry 0 is "standard".
  EXPECT_EQ(builtin_agent_presets(ProviderKind::deep_seek)[0].name, "標準モード");
}

// An empty Japanese column means that the names stay as in the English one. The four providers in
// the table and the seven in the loop below make up the eleven that have a cache file name.
TEST(BuiltinModels, CatalogsInEnglishAndJapanese) {
  struct Case {
    ProviderKind provider;
    std::string_view en, ja;
  } cases[] = {
      {ProviderKind::amp, "low:Low|medium:Medium*|high:High|ultra:Ultra", "low:低|medium:中*|high:高|ultra:超高"},
      {ProviderKind::cursor, "auto:Auto*", "auto:自動*"},
      {ProviderKind::codex,
       "gpt-5.6-sol:GPT-5.6-Sol*|gpt-5.6-terra:GPT-5.6-Terra|gpt-5.6-luna:GPT-5.6-Luna|gpt-5.5:GPT-5.5|gpt-5.4:GPT-5.4",
       ""},
      {ProviderKind::claude,
       "claude-fable-5:Claude Fable 5|claude-opus-5:Claude Opus 5|claude-opus-4-8:Claude Opus 4.8|"
       "claude-opus-4-7:Claude Opus 4.7|claude-opus-4-6:Claude Opus 4.6|claude-opus-4-5:Claude Opus 4.5|"
       "claude-sonnet-5:Claude Sonnet 5*|claude-sonnet-4-6:Claude Sonnet 4.6|claude-haiku-4-5:Claude Haiku 4.5",
       ""},
  };
  for (const auto& c : cases) {
    // Must run before the ScopedLocale below it, while the locale is still the English one.
    EXPECT_EQ(model_names(builtin_provider_models(c.provider)), c.en);
    ScopedLocale ja("ja");
    // Claude Code's and Codex's names are fixed texts.
    EXPECT_EQ(model_names(builtin_provider_models(c.provider)), c.ja.empty() ? c.en : c.ja);
  }
  // These providers have no built-in list, so a probe that finds neither live models nor a cache
  // has nothing to offer for them.
  for (auto provider : {ProviderKind::deep_seek, ProviderKind::fx, ProviderKind::open_code, ProviderKind::grok,
                        ProviderKind::kimi, ProviderKind::oh_my_pi, ProviderKind::pi})
    EXPECT_TRUE(builtin_provider_models(provider).empty());
}

TEST(BuiltinModels, OptionsOfEachCatalog) {
  const auto amp = builtin_provider_models(ProviderKind::amp);
  // Absent optionals, such as the default effort, are missing from the text, while empty lists are
  // written out. The default tier is "default" although "fast" is the only one listed.
  EXPECT_EQ(json::to_string(amp[0]).value(),
            R"({"id":"low","name":"Low","is_default":false,"reasoning_efforts":[],"service_tiers":[{"id":"fast","label":"Fast","description":"Use Amp's faster serving tier at a higher usage rate"}],"default_service_tier":"default","context_windows":[]})");
  const auto codex = builtin_provider_models(ProviderKind::codex);
  // The Codex entries share one set of options, so the same expectations hold for each of them.
  for (const auto& model : codex) {
    EXPECT_EQ(option_ids(model.reasoning_efforts), "low=Low,medium=Medium,high=High,xhigh=Extra High");
    EXPECT_EQ(model.default_reasoning_effort, "medium");
    EXPECT_EQ(json::to_string(model.service_tiers).value(),
              R"([{"id":"fast","label":"Fast","description":"Faster responses at a higher usage rate"}])");
    EXPECT_EQ(model.default_service_tier, "default");
    EXPECT_TRUE(model.context_windows.empty());
  }
  // Claude: which entries have the extended efforts and the context windows.
  std::string shape;
  // Builds one short word per model: the number of efforts, "w" or "-" for context windows, and
  // "t" if there are service tiers. "6w" is a model with all six efforts and windows; the last,
  // "0-", is claude-haiku-4-5 with neither. No "t" appears, so none of them has tiers.
  for (const auto& model : builtin_provider_models(ProviderKind::claude))
    shape += std::to_string(model.reasoning_efforts.size()) + (model.context_windows.empty() ? "-" : "w") +
             (model.service_tiers.empty() ? "" : "t") + " ";
  EXPECT_EQ(shape, "6w 6w 6w 6w 5w 5- 6w 5w 0- ");

  ScopedLocale ja("ja");
  // Label and description follow the locale while the id stays "fast", so a stored choice does not
  // depend on the language.
  EXPECT_EQ(json::to_string(builtin_provider_models(ProviderKind::codex)[0].service_tiers).value(),
            R"([{"id":"fast","label":"高速","description":"使用量が増える代わりに、応答を高速化します"}])");
  // Entry 3 is "xhigh", after low, medium and high. Unlike the Claude model names, the effort
  // labels are translated.
  EXPECT_EQ(builtin_provider_models(ProviderKind::claude)[0].reasoning_efforts[3].label, "非常に高い");
}

}  // namespace
}  // namespace orvo::catalogs
