// Each provider's model listing read into models: the shapes each reader
// accepts, what it skips, and the lines of the text listings.

#include <gtest/gtest.h>

#include "catalogs/model_readers.hpp"
#include "json/json.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::catalogs {
namespace {

using test_support::parse;

// "id:name[/sub][*] efforts(default) tiers(default)" per model.
std::string brief(const std::vector<ProviderModel>& models) {
  // Models are joined with " | ", so an empty list gives "" and that is how the cases below say
  // that nothing was read. Parts that are absent leave no trace, which makes a missing
  // sub-provider or default flag show up as a plain text difference.
  std::string out;
  for (const auto& m : models) {
    if (!out.empty()) out += " | ";
    out += m.id + ":" + m.name;
    if (m.sub_provider) out += "/" + *m.sub_provider;
    if (m.is_default) out += "*";
    // The bracket appears when either the options or the default is set, so a default without
    // options still shows, as "e[]none", and options without a default end in "-". Tiers follow
    // the same pattern below.
    if (!m.reasoning_efforts.empty() || m.default_reasoning_effort) {
      out += " e[";
      for (const auto& o : m.reasoning_efforts) out += o.id + "=" + o.label + (o.description ? "(" + *o.description + ")" : "") + ",";
      out += "]" + m.default_reasoning_effort.value_or("-");
    }
    if (!m.service_tiers.empty() || m.default_service_tier) {
      out += " t[";
      for (const auto& o : m.service_tiers) out += o.id + "=" + o.label + (o.description ? "(" + *o.description + ")" : "") + ",";
      out += "]" + m.default_service_tier.value_or("-");
    }
  }
  return out;
}

// The returned vector holds views, not text. Callers here pass string literals, which live for the
// whole run; a temporary std::string would leave the views dangling.
std::vector<std::string_view> lines(std::initializer_list<std::string_view> all) { return all; }

// An effort must be an object with reasoningEffort, so "high" and {"effort":"x"} vanish from the
// first row, and a blank description counts as absent. A tier needs an id and takes it as label
// when its name is blank, hence flex=flex. With tiers but no given default, the default tier
// becomes "default"; a given default is kept even where no options are listed. An empty model
// string still makes a model, while a model that is no string does not.
TEST(ModelReaders, Codex) {
  struct Case {
    const char* what;
    const char* entries;
    const char* models;
  } cases[] = {
      {"full entry",
       R"([{"model":"gpt-5.1-codex-mini","displayName":"gpt-5.1-codex-mini","isDefault":true,
            "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"Fast"},{"reasoningEffort":"ultra","description":"  "},"high",{"effort":"x"}],
            "defaultReasoningEffort":"medium","serviceTiers":[{"id":"priority","name":"Fast","description":"2x"},{"id":"flex","name":" "},{"name":"x"}]}])",
       "gpt-5.1-codex-mini:GPT-5.1-Codex-Mini* e[low=Low(Fast),ultra=Ultra,]medium t[priority=Fast(2x),flex=flex,]default"},
      {"empty model", R"([{"model":""}])", ":"},
      {"no string model", R"([{"model":5},{"displayName":"x"},"gpt",null])", ""},
      {"blank display name humanized", R"([{"model":"o4-mini","displayName":" "}])", "o4-mini:O4 Mini"},
      {"display name rule", R"([{"model":"x","displayName":"Gpt--a-é-"}])", "x:GPT--a-É-"},
      {"speed tiers when no service tiers", R"([{"model":"m","serviceTiers":[],"additionalSpeedTiers":["fast","ultra-fast",3]}])",
       "m:M t[fast=Fast,ultra-fast=Ultra Fast,]default"},
      {"neither tier list", R"([{"model":"m","isDefault":"yes"}])", "m:M"},
      {"default tier given", R"([{"model":"m","defaultServiceTier":"priority","defaultReasoningEffort":"none"}])",
       "m:M e[]none t[]priority"},
      {"not an array", R"({"model":"m"})", ""},
  };
  // The reader takes a pointer, so the parsed value is kept in a local that outlives the call.
  for (const auto& c : cases) {
    const auto value = parse(c.entries);
    EXPECT_EQ(brief(read_codex_models(&value)), c.models) << c.what;
  }
}

// Groups are flattened into one list: the group id and model id join as "ds/v4", and the group
// name becomes the sub-provider. A group without a name, with a blank id or with models that are
// no array adds nothing. A model needs an id, and a missing name is built from it, v4-flash giving
// V4 Flash. The default effort "none" passes through although the list holds only high and max.
TEST(ModelReaders, DeepSeek) {
  const auto groups = parse(R"([
    {"id":"ds","name":"DeepSeek","models":[
      {"id":"v4","name":"V4 Pro","reasoning":{"efforts":[{"id":"high","name":"Hard","description":"d"},{"id":"max"},{"name":"x"}],"defaultEffort":"none"}},
      {"id":"v4-flash"},{"id":" "},{"name":"no id"}]},
    {"id":"x","models":[{"id":"dropped"}]},
    {"id":" ","name":"Blank","models":[{"id":"dropped"}]},
    {"id":"y","name":"Y","models":{}}])");
  EXPECT_EQ(brief(read_deepseek_models(&groups)),
            "ds/v4:V4 Pro/DeepSeek e[high=Hard(d),max=max,]none | ds/v4-flash:V4 Flash/DeepSeek");

  const auto presets = parse(R"([
    {"id":"mine","name":"Mine","description":"My own","isDefault":true,"trust":"user"},
    {"id":"plain","name":" ","description":" ","isDefault":1,"trust":"builtin"},
    {"id":"gone","broken":false},{"id":" "},"x",{"name":"no id"}])");
  // Comparing serialized text also checks that a blank description leaves its key out instead of
  // writing null. It shows too that isDefault must be a real boolean, since 1 reads as false, and
  // that trust "user" is what sets is_custom here.
  EXPECT_EQ(json::to_string(read_deepseek_presets(&presets)).value(),
            R"([{"id":"mine","name":"Mine","description":"My own","is_default":true,"is_custom":true},)"
            R"({"id":"plain","name":"plain","is_default":false,"is_custom":false}])");
}

// Models are keyed by id, and even a value that is no object yields one, named from its key. Text
// before the slash becomes the sub-provider, so "/lead" has none. Efforts are trimmed, with
// non-strings and empty ones dropped. The default survives only if it is among them: " high "
// matches high, but "max" against [low] gives "-", and so "plain" shows no effort part at all.
TEST(ModelReaders, Kimi) {
  const auto models = parse(R"({
    "moonshot/kimi-k2":{"displayName":" Kimi K2 ","supportEfforts":["low"," high ",3,""],"defaultEffort":" high "},
    "openai/gpt-5":{"model":" gpt-5 ","supportEfforts":["low"],"defaultEffort":"max"},
    "plain":{"defaultEffort":"high"},
    "/lead":"not an object",
    " ":{}})");
  EXPECT_EQ(brief(read_kimi_models(&models, std::string("openai/gpt-5"))),
            "moonshot/kimi-k2:Kimi K2/Moonshot e[low=Low,high=High,]high | openai/gpt-5:GPT-5/Openai* e[low=Low,]- | "
            "plain:Plain | /lead:Lead");
  // An id inside an array element is not enough, because this reader wants the object form.
  const auto array = parse(R"([{"id":"x"}])");
  EXPECT_EQ(brief(read_kimi_models(&array, std::nullopt)), "");
}

// The input is a bare array of ids, trimmed before use, with the number and the blanks skipped.
// The current model is matched on the whole id, so "local" gets the star.
TEST(ModelReaders, Fx) {
  const auto ids = parse(R"([" openai/gpt-5 ","local","/bare","",3," "])");
  EXPECT_EQ(brief(read_fx_models(&ids, std::string("local"))), "openai/gpt-5:GPT-5/Openai | local:Local* | /bare:Bare");
}

TEST(ModelReaders, PiAndOhMyPi) {
  const auto entries = parse(R"([
    {"provider":"fake","id":"plain","reasoning":true},
    {"provider":"fake","id":"mapped","name":"Mapped","reasoning":true,"thinkingLevelMap":{"xhigh":"x","low":null,"max":null}},
    {"provider":"fake","id":"off","reasoning":false,"thinkingLevelMap":{"xhigh":"x"}},
    {"provider":"fake","id":"listed","reasoning":true,"thinking":{"efforts":["high"]}},
    {"provider":"fake","id":"current","reasoning":true,"thinking":{"efforts":["low","high"]},"thinkingLevelMap":{"minimal":null}},
    {"provider":" ","id":"x"},{"provider":"fake"},"x"])");
  // With the flag false, a reasoning model starts from off to high and thinkingLevelMap edits
  // that: null removes a level, so mapped loses low, and a string adds one, so it gains xhigh. The
  // thinking.efforts list has no effect, and reasoning false gives no levels whatever the map
  // says. The last argument sets the default of the current model alone; the others get medium.
  EXPECT_EQ(brief(read_pi_available_models(&entries, std::string("fake/current"), false, std::string("high"))),
            "fake/plain:Plain/Fake e[off=Off,minimal=Minimal,low=Low,medium=Medium,high=High,]medium | "
            "fake/mapped:Mapped/Fake e[off=Off,minimal=Minimal,medium=Medium,high=High,xhigh=Extra High,]medium | "
            "fake/off:Off/Fake | "
            "fake/listed:Listed/Fake e[off=Off,minimal=Minimal,low=Low,medium=Medium,high=High,]medium | "
            "fake/current:Current/Fake* e[off=Off,low=Low,medium=Medium,high=High,]high");
  // With the flag true, the levels come from thinking.efforts with off put in front, and entries
  // without that list get none. The level low passed for fake/listed is not among off and high, so
  // its default is off.
  EXPECT_EQ(brief(read_pi_available_models(&entries, std::string("fake/listed"), true, std::string("low"))),
            "fake/plain:Plain/Fake | fake/mapped:Mapped/Fake | fake/off:Off/Fake | "
            "fake/listed:Listed/Fake* e[off=Off,high=High,]off | "
            "fake/current:Current/Fake e[off=Off,low=Low,high=High,]off");
}

// Grok entries count only after the exact heading, and the "(default)" text is cut off without
// setting the flag, which comes from the argument alone. For cursor the same marker does set it.
// Cursor ids and names are split by " - ", a tab or two blanks, so "two words" is skipped, and a
// name equal to the id is rebuilt as "Same". Opencode needs text on both sides of the slash, and
// openai/gpt-5 comes out once though two lines hold it.
TEST(ModelReaders, TextListingLines) {
  struct Case {
    const char* what;
    std::vector<std::string_view> lines;
    // A plain function pointer lets one table hold all readers. The grok reader needs a second
    // argument, so it is wrapped in lambdas, which must capture nothing to convert to this type.
    std::vector<ProviderModel> (*read)(const std::vector<std::string_view>&);
    const char* models;
  } cases[] = {
      {"grok section and entries",
       lines({"- grok-early", "Available models :", "Available models:", "  - grok-4.6 (default) ", "* GROK-4.5",
              "- grok 4", "", "-", "+ other", "Available models:", "- grok-code-fast-1"}),
       [](const auto& l) { return read_grok_model_lines(l, std::string("grok-4.6")); },
       "grok-4.6:Grok 4.6* e[low=Low,medium=Medium,high=High,xhigh=Extra High,]high | "
       "GROK-4.5:GROK 4.5 e[low=Low,medium=Medium,high=High,]high | grok-code-fast-1:Grok Code Fast 1"},
      {"grok default marker alone", lines({"Available models:", "- grok-4.6 (default)"}),
       [](const auto& l) { return read_grok_model_lines(l, std::nullopt); },
       "grok-4.6:Grok 4.6 e[low=Low,medium=Medium,high=High,xhigh=Extra High,]high"},
      {"cursor",
       lines({"Available models", "Models", "Current:", "auto - Auto (current)", "gpt-5 (default)", "\u2022 sonnet-4\tClaude Sonnet 4",
              "* opus  Claude  Opus", "Usage: cursor-agent", "two words", "- (Default)", "same  same"}),
       read_cursor_model_lines,
       "auto:Auto | gpt-5:GPT-5* | sonnet-4:Claude Sonnet 4 | opus:Claude  Opus | same:Same"},
      {"opencode",
       lines({"openai/gpt-5 extra", "openai/", "/gpt", "plain", "\x1b[1mopenai/gpt-5\x1b[0m", "  anthropic/claude-x  "}),
       read_opencode_model_lines,
       "openai/gpt-5:GPT-5/Openai | anthropic/claude-x:Claude X/Anthropic"},
  };
  for (const auto& c : cases) EXPECT_EQ(brief(c.read(c.lines)), c.models) << c.what;
}

TEST(ModelReaders, TextHelpers) {
  // A sequence is removed through its first letter, as in "[1m", and one cut short by the end of
  // the text goes entirely.
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\x1b[1mBold\x1b[0m", "Bold"}, {"abc\x1b[", "abc"}, {"plain", "plain"}, {"a\x1b]0;title\x07b", "aitle\x07b"},
  };
  for (const auto& [in, out] : escapes) EXPECT_EQ(remove_escape_sequences(in), out) << in;

  // The carriage return goes with its newline and inner blank lines stay, but a final newline adds
  // no empty last line.
  EXPECT_EQ(text_lines_of("a\r\nb\n\nc"), lines({"a", "b", "", "c"}));
  EXPECT_EQ(text_lines_of("a\n"), lines({"a"}));

  // The first line with a value wins, so an empty "Default model:" is passed over for the next
  // one. The prefix is case sensitive, and the value is trimmed.
  const std::pair<std::vector<std::string_view>, std::optional<std::string>> defaults[] = {
      {lines({"  Default model: grok-4.6  "}), "grok-4.6"},
      {lines({"Default model:", "Default model: second"}), "second"},
      {lines({"default model: lower"}), std::nullopt},
      {lines({"Default model:   "}), std::nullopt},
  };
  for (const auto& [text, want] : defaults) EXPECT_EQ(find_default_model_line(text), want);
}

}  // namespace
}  // namespace orvo::catalogs
