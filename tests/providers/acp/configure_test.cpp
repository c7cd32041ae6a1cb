// The task's model and effort per agent: the requests in order and the
// errors shown, and the matching of model ids to advertised values.

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/acp/model_options.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;

// Checks how a task's model and effort become agent settings, first in the pure functions that
// match ids and derive values, then end to end against the scripted agent. The small builders
// produce option JSON as text; the unit tests parse it, and the end-to-end tests splice the same
// text into the agent's script. The table test launches a new agent for each case, sends one
// prompt, and compares the configuration requests and the error events in order. The last test
// changes the model of a session that is already open.
json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Builds one select option as JSON text, using the id as its name too. Nothing is escaped, so the
// arguments must not contain quotes or backslashes. The current value need not be among the
// values, which lets a case describe an odd state.
std::string select(const std::string& id, const std::string& category, const std::string& current,
                   const std::vector<const char*>& values) {
  std::string text = R"({"id":")" + id + R"(","name":")" + id + R"(","category":")" + category +
                     R"(","type":"select","currentValue":")" + current + R"(","options":[)";
  bool first = true;
  for (const char* value : values) {
    text += std::string(first ? "" : ",") + R"({"value":")" + value + R"(","name":")" + value + "\"}";
    first = false;
  }
  return text + "]}";
}

std::string list(std::initializer_list<std::string> options) {
  std::string text = "[";
  // The text starts as "[", so a size above 1 means that an element is already there and a comma
  // is due. No options at all gives "[]".
  for (const auto& option : options) text += (text.size() > 1 ? "," : "") + option;
  return text + "]";
}

TEST(AcpModelOptions, Candidates) {
  struct Case {
    const char* model;
    std::vector<std::string> candidates;
  };
  // The id as given comes first. A "cursor-" prefix is cut off, which can leave an empty string.
  // In a claude id the version and a known family change places and the dot becomes a dash:
  // "claude-4.6-sonnet-thinking" gives "claude-sonnet-4-6-thinking". An ending dash disappears in
  // the rewritten form. With "gpt" in the family's place, or with no version, nothing is
  // rewritten. After the prefix is cut the rewriting is not applied, so there are at most two
  // candidates here.
  const std::vector<Case> cases = {
      {"gpt-5", {"gpt-5"}},
      {"cursor-", {"cursor-", ""}},
      {"cursor-claude-4.6-sonnet", {"cursor-claude-4.6-sonnet", "claude-4.6-sonnet"}},
      {"claude-4.6-sonnet-thinking", {"claude-4.6-sonnet-thinking", "claude-sonnet-4-6-thinking"}},
      {"claude-4-opus", {"claude-4-opus", "claude-opus-4"}},
      {"claude-4.6-sonnet-", {"claude-4.6-sonnet-", "claude-sonnet-4-6"}},
      {"claude-4.6-gpt", {"claude-4.6-gpt"}},
      {"claude-opus", {"claude-opus"}},
      {"claude-opus-4", {"claude-opus-4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_id_candidates(c.model), c.candidates) << c.model;
}

TEST(AcpModelOptions, Matching) {
  struct Case {
    const char* model;
    std::vector<const char*> values;
    std::optional<ModelOptionMatch> match;
  };
  // A value matches when it equals a candidate or is followed in it by a dash; the rest becomes
  // the suffix. So "a-b-c" against "a" and "a-b" takes the longer "a-b" and leaves "c", while
  // "abcd" does not match "abc". In the "-x" case both values are 17 characters long, and the tie
  // goes to the rewritten id, which is also the later value. "auto" takes an exact value first,
  // then "default", and never a mere prefix such as "auto-x".
  const std::vector<Case> cases = {
      {"claude-4.6-sonnet", {"claude-sonnet-4-6", "claude-sonnet-4-6-thinking"}, ModelOptionMatch{"claude-sonnet-4-6", ""}},
      {"claude-4.6-sonnet-thinking", {"claude-sonnet-4-6"}, ModelOptionMatch{"claude-sonnet-4-6", "thinking"}},
      {"a-b-c", {"a", "a-b"}, ModelOptionMatch{"a-b", "c"}},
      {"a-b-c", {"a", "a-b", "a-b-c"}, ModelOptionMatch{"a-b-c", ""}},
      {"claude-4.6-sonnet-x", {"claude-4.6-sonnet", "claude-sonnet-4-6"}, ModelOptionMatch{"claude-sonnet-4-6", "x"}},
      {"abc-", {"abc"}, ModelOptionMatch{"abc", ""}},
      {"abcd", {"abc"}, std::nullopt},
      {"auto", {"default", "auto-x"}, ModelOptionMatch{"default", ""}},
      {"auto", {"a", "auto"}, ModelOptionMatch{"auto", ""}},
      {"auto", {"gpt"}, std::nullopt},
      {"cursor-gpt-5-high", {"gpt-5"}, ModelOptionMatch{"gpt-5", "high"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_model_config_value(parse(select("model", "model", "", c.values)), c.model), c.match) << c.model;
  // Grouped choices count group by group; a boolean option offers nothing.
  const auto grouped = parse(
      R"({"id":"model","type":"select","currentValue":"x","options":[{"group":"g1","name":"G","options":[{"value":"a","name":"a"}]},{"value":"b","name":"b"},{"group":"g2","name":"H","options":[{"value":"c","name":"c"}]}]})");
  // Groups are flattened in place, so b keeps its position between the two groups' values.
  EXPECT_EQ(select_option_values(grouped), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(select_option_values(parse(R"({"id":"fast","type":"boolean","currentValue":false})")).empty());
}

TEST(AcpModelOptions, DerivedValues) {
  // The ids differ in case here and for FAST below, because the id is compared without regard to
  // case.
  const auto thinking = parse(select("Thinking", "model_config", "false", {"true", "false"}));
  // The derived value is "true" or "false", so an option that offers only on and off gets no value
  // at all.
  const auto on_off = parse(select("thinking", "model_config", "off", {"on", "off"}));
  const auto fast = parse(select("FAST", "model_config", "false", {"false", "true"}));
  // It has the right category and offers true and false, but its id is neither thinking nor fast,
  // so it must be left alone.
  const auto other = parse(select("context", "model_config", "a", {"true", "false"}));
  const auto level = parse(select("reasoning", "thought_level", "medium", {"low", "medium", "high", "xhigh"}));
  const auto level_no_x = parse(select("reasoning", "thought_level", "medium", {"low", "high"}));
  // The id fits but there is no category, and that alone is enough for no value to be derived.
  const auto uncategorised = parse(R"({"id":"thinking","type":"select","currentValue":"x","options":[{"value":"true"}]})");
  struct Case {
    const char* name;
    // A reference, so the parsed options above have to outlive the table.
    const json::Value& option;
    std::string suffix;
    std::optional<std::string> effort;
    std::optional<std::string> value;
  };
  // The suffix is read in pieces split at dashes: "high-fast" turns fast on and also sets the
  // level to high. A switch whose piece is absent gets "false" rather than no value, so a setting
  // left on can be turned off. For a level, an offered effort beats the suffix; "max" is not
  // offered, so the suffix "high" is used. "extra-high" becomes "xhigh" where that is offered and
  // falls back to "high" otherwise.
  const std::vector<Case> cases = {
      {"thinking on", thinking, "thinking", std::nullopt, "true"},
      {"thinking off", thinking, "fast", std::nullopt, "false"},
      {"thinking must be a whole piece", thinking, "thinkingx", std::nullopt, "false"},
      {"on and off never fit", on_off, "thinking", std::nullopt, std::nullopt},
      {"fast", fast, "high-fast", std::nullopt, "true"},
      {"other model_config", other, "thinking", std::nullopt, std::nullopt},
      {"level from the suffix", level, "high-fast", std::nullopt, "high"},
      {"the effort wins", level, "high", "low", "low"},
      {"an effort not offered", level, "high", "max", "high"},
      {"extra-high", level, "extra-high", std::nullopt, "xhigh"},
      {"extra-high without xhigh", level_no_x, "extra-high", std::nullopt, "high"},
      {"nothing fits", level, "fast", std::nullopt, std::nullopt},
      {"no category", uncategorised, "thinking", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(derive_model_config_value(c.option, ModelOptionMatch{"m", c.suffix}, c.effort), c.value) << c.name;
}

TEST(AcpModelOptions, FxGatewaySwitch) {
  const auto model = select("model", "model", "a", {"a", "vendor/x"});
  struct Case {
    const char* name;
    std::string options;
    const char* model;
    bool switches;
  };
  // A switch needs all of this: a model id with a slash that is not offered yet, and a first
  // provider select in the model category that offers "gateway" and is not set to it. "vendor/x"
  // is already offered, so it needs no switch, and "other" has no slash. When the first provider
  // offers only "d", a second one with "gateway" is not looked at.
  const std::vector<Case> cases = {
      {"offered directly", list({model, select("provider", "model", "direct", {"gateway"})}), "vendor/x", false},
      {"no slash", list({model, select("provider", "model", "direct", {"gateway"})}), "other", false},
      {"switch", list({model, select("Provider", "model", "direct", {"direct", "gateway"})}), "vendor/y", true},
      {"already gateway", list({select("provider", "model", "gateway", {"gateway"})}), "vendor/y", false},
      {"boolean provider", list({R"({"id":"provider","category":"model","type":"boolean","currentValue":true})"}),
       "vendor/y", false},
      {"only the first provider counts",
       list({select("provider", "model", "d", {"d"}), select("provider", "model", "d", {"gateway"})}), "vendor/y",
       false},
      {"provider of another category", list({select("provider", "other", "d", {"gateway"})}), "vendor/y", false},
  };
  for (const auto& c : cases) {
    auto found = find_fx_gateway_switch(parse(c.options), c.model);
    EXPECT_EQ(found.has_value(), c.switches) << c.name;
    if (found) {
      EXPECT_EQ(found->value, "gateway");
    }
  }
}

TEST(AcpModelOptions, SetModelParams) {
  // The effort travels in _meta for Grok only. An empty effort leaves _meta out altogether, and
  // for Kimi a given effort is dropped from these params.
  EXPECT_EQ(json::to_string(build_set_model_params("s", "m", "high", ProviderKind::grok)),
            R"({"sessionId":"s","modelId":"m","_meta":{"reasoningEffort":"high"}})");
  EXPECT_EQ(json::to_string(build_set_model_params("s", "m", "", ProviderKind::grok)), R"({"sessionId":"s","modelId":"m"})");
  EXPECT_EQ(json::to_string(build_set_model_params("s", "m", "high", ProviderKind::kimi)),
            R"({"sessionId":"s","modelId":"m"})");
}

// Adds nothing to the fixture; gtest takes the suite name from the class, so this keeps these
// tests in a suite of their own.
class AcpConfigureTest : public test_support::AcpFixture {};

TEST_F(AcpConfigureTest, RequestsAndErrorsPerAgent) {
  // Both strings are complete answers, placed in the script's list for one method. The code lies
  // in the range JSON-RPC leaves to servers for their own errors, and the message is what the
  // expected error events quote.
  const std::string fail = R"({"error":{"code":-32000,"message":"no such model"}})";
  const std::string ok = R"({"result":{}})";
  const auto cursor_model = select("model", "model", "gpt-5", {"gpt-5", "claude-sonnet-4-6"});
  const auto thinking = select("Thinking", "model_config", "false", {"true", "false"});
  const auto fast = select("fast", "model_config", "false", {"true", "false"});
  // Also given to Grok below, where it must have no effect: Grok gets its model through
  // session/set_model even when a model option is advertised.
  const auto cursor_options = list({cursor_model, thinking, fast});
  // "vendor/model-y" is not offered here and has a slash, so asking for it forces the provider
  // switch. The answer to that switch then decides between setting the model and an error.
  const auto fx_model = select("model", "model", "a", {"a", "vendor/model-x"});
  const auto fx_provider = select("provider", "model", "direct", {"direct", "gateway"});
  struct Case {
    const char* name;
    ProviderKind agent;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string advertised;  // configOptions of session/new, or empty
    std::string answers;     // the "answers" of the script
    std::vector<std::string> sent;  // method and params of each request
    std::vector<std::string> errors;
  };
  const std::string sid = R"("sessionId":"sess-new")";
  // Follow the first Cursor case: the id matches "claude-sonnet-4-6" and leaves "thinking".
  // Thinking is "false" and should be "true", so it is sent; fast should be "false" and already
  // is, so it is not. The follow-up options are read from the answer to the model request, which
  // is why an answer without them ends the call. "o3" matches no value and goes through
  // session/set_model instead. The model itself is requested even when it is the current value, as
  // with "gpt-5" for Cursor and "a" for Fx.
  const std::vector<Case> cases = {
      {"an effort without a model sends nothing", ProviderKind::kimi, std::nullopt, "high", "", "{}", {}, {}},
      {"cursor: model option, then thinking; fast is already right",
       ProviderKind::cursor, "claude-4.6-sonnet-thinking", std::nullopt, cursor_options,
       R"({"session/set_config_option":[{"result":{"configOptions":)" + cursor_options + "}}]}",
       {"session/set_config_option {" + sid + R"(,"configId":"model","value":"claude-sonnet-4-6"})",
        "session/set_config_option {" + sid + R"(,"configId":"Thinking","value":"true"})"},
       {}},
      {"cursor: an answer without options ends the call",
       ProviderKind::cursor, "claude-4.6-sonnet-thinking", std::nullopt, cursor_options,
       R"({"session/set_config_option":[)" + ok + "]}",
       {"session/set_config_option {" + sid + R"(,"configId":"model","value":"claude-sonnet-4-6"})"},
       {}},
      {"cursor: no matching value, set_model then the effort as mode",
       ProviderKind::cursor, "o3", "high", cursor_options, "{}",
       {"session/set_model {" + sid + R"(,"modelId":"o3"})",
        "session/set_config_option {" + sid + R"(,"configId":"mode","value":"high"})"},
       {}},
      {"cursor: a failed model option stops the call",
       ProviderKind::cursor, "gpt-5", std::nullopt, cursor_options,
       R"({"session/set_config_option":[)" + fail + "]}",
       {"session/set_config_option {" + sid + R"(,"configId":"model","value":"gpt-5"})"},
       {R"(error "Could not select the model: no such model")"}},
      {"fx: provider to gateway, then the model from that answer",
       ProviderKind::fx, "vendor/model-y", std::nullopt, list({fx_model, fx_provider}),
       R"({"session/set_config_option":[{"result":{"configOptions":)" +
           list({select("model", "model", "a", {"vendor/model-y"}), fx_provider}) + "}}]}",
       {"session/set_config_option {" + sid + R"(,"configId":"provider","value":"gateway"})",
        "session/set_config_option {" + sid + R"(,"configId":"model","value":"vendor/model-y"})"},
       {}},
      {"fx: still missing after the switch",
       ProviderKind::fx, "vendor/model-y", std::nullopt, list({fx_model, fx_provider}),
       R"({"session/set_config_option":[{"result":{"configOptions":)" + list({fx_model}) + "}}]}",
       {"session/set_config_option {" + sid + R"(,"configId":"provider","value":"gateway"})"},
       {R"(error "Could not select the model: Fx did not advertise model vendor/model-y")"}},
      {"fx: the model set even when current",
       ProviderKind::fx, "a", "high", list({fx_model}), "{}",
       {"session/set_config_option {" + sid + R"(,"configId":"model","value":"a"})"},
       {}},
      {"fx: no options at all", ProviderKind::fx, "a", std::nullopt, "", "{}", {},
       {R"(error "Could not select the model: Fx did not advertise its model configuration")"}},
      {"grok: the effort inside set_model only",
       ProviderKind::grok, "grok-4", "high", cursor_options, "{}",
       {"session/set_model {" + sid + R"(,"modelId":"grok-4","_meta":{"reasoningEffort":"high"}})"},
       {}},
      {"kimi: set_model, then thinking; its failure is not shown",
       ProviderKind::kimi, "k2", "high", "", R"({"session/set_config_option":[)" + fail + "]}",
       {"session/set_model {" + sid + R"(,"modelId":"k2"})",
        "session/set_config_option {" + sid + R"(,"configId":"thinking","value":"high"})"},
       {}},
      {"a failed set_model: one error, nothing more",
       ProviderKind::kimi, "k2", "high", "", R"({"session/set_model":[)" + fail + "]}",
       {"session/set_model {" + sid + R"(,"modelId":"k2"})"},
       {R"(error "Could not select the model: no such model")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log would still hold the messages of the case before, and received() would count them as
    // this one's.
    std::filesystem::remove(log_path());
    // Puts the script together as {"new":...,"answers":...}. With nothing advertised, "new" is an
    // empty object, so the answer to session/new has no configOptions key at all, which is not the
    // same as an empty list.
    script(R"({"new":)" + (c.advertised.empty() ? std::string("{}") : R"({"configOptions":)" + c.advertised + "}") +
           R"(,"answers":)" + c.answers + "}");
    auto o = options();
    o.model = c.model;
    o.reasoning_effort = c.effort;
    auto handle = launch(c.agent, std::move(o));
    ASSERT_TRUE(handle);
    (*handle)->prompt("p");
    // Every case has to reach this event: a failed model choice shows an error, but the prompt is
    // still sent and its turn finishes.
    auto events = events_until("turnFinished");
    std::vector<std::string> errors;
    for (const auto& e : events)
      if (e.starts_with("error")) errors.push_back(e);
    EXPECT_EQ(errors, c.errors);
    // The 3 stands for initialize, session/new and session/prompt. A case with two configuration
    // requests therefore waits for 5 messages.
    const auto messages = received(3 + c.sent.size());
    std::vector<std::string> sent;
    for (const auto& m : messages) {
      const auto* method = m.find("method");
      // Leaves only requests: an answer has no method, and a notification has no id.
      if (!method || !m.find("id")) continue;
      const auto& name = method->as_string();
      if (name == "initialize" || name == "session/new" || name == "session/prompt") continue;
      sent.push_back(name + " " + json::to_string(*m.find("params")));
    }
    // Compared as a whole list, so an additional request or a changed order fails as well.
    EXPECT_EQ(sent, c.sent);
    handle->reset();
    // Waits for the session's end before the next round deletes the log and writes a new script.
    events_to_end();
  }
}

TEST_F(AcpConfigureTest, AChangedModelIsAppliedFromTheOpenAnswersOptions) {
  const auto model = select("model", "model", "a", {"a", "b"});
  // The first model change is answered with an empty option list. If the second change relied on
  // that answer, "b" would not be advertised and could not be set, so its request shows that the
  // options of session/new are used again.
  script(R"({"new":{"configOptions":)" + list({model}) + R"(},
             "answers":{"session/set_config_option":[{"result":{"configOptions":[]}},{"result":{}}]}})");
  auto o = options();
  o.model = "a";
  auto handle = launch(ProviderKind::fx, std::move(o));
  ASSERT_TRUE(handle);
  SessionOptions changed;
  // Has to equal the mode the session was started with, or apply_options would refuse the change.
  changed.mode = protocol::RuntimeMode::ask;
  changed.model = "b";
  EXPECT_TRUE((*handle)->apply_options(changed));
  (*handle)->prompt("p");
  events_until("turnFinished");
  std::vector<std::string> values;
  // Five messages: initialize, session/new, the request for "a", the one for "b", and the prompt.
  // "a" is sent although it is already the current value.
  for (const auto& m : received(5))
    if (const auto* method = m.find("method"); method && method->as_string() == "session/set_config_option")
      values.push_back(json::to_string(*m.find("params")->find("value")));
  // The values were written back as JSON, so the expected strings include the quotes.
  EXPECT_EQ(values, (std::vector<std::string>{"\"a\"", "\"b\""}));
}

}  // namespace
}  // namespace orvo::providers::acp
