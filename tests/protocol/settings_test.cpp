/*
 * Checks how settings and app state pass between JSON and C++ values, down to the exact error text
 * for bad input. Reading tests hand tables to check_reads, where a row pairs some JSON with the
 * input sources it applies to and either the expected value or a Fails message; text rows expect a
 * line and column in that message, in_memory rows do not. Writing goes through check_writes or
 * through expect_forms, which also reads its own output back. Small builders supply default values
 * and a fixed id, so that a row spells out just what differs.
 */
#include "protocol/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/file_text.hpp"
#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Tail of the unknown-provider messages, with the names in the order the reader lists them;
// openCode stands before grok, so it is not alphabetical. The rows for Pi and Codex show that
// matching is case-sensitive.
constexpr std::string_view eleven_providers =
    "expected one of `amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, `grok`, `kimi`, "
    "`ohMyPi`, `pi`";
// Lower case with hyphens is the form the writer produces, so this text can be spliced into
// expected output as well as parsed.
constexpr const char* id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Dereferences the parse result unchecked, which holds only while id_text stays a valid UUID.
Uuid settings_id() { return *Uuid::parse(id_text); }

// Builds an expected value from the defaults, then lets edit change it in place. The default
// argument is an empty function; calling it would throw std::bad_function_call, hence the test
// before the call.
DaemonSettings settings(std::function<void(DaemonSettings&)> edit = {}) {
  DaemonSettings s;
  if (edit) edit(s);
  return s;
}

// Puts value through three checks: its indented text against pretty, its compact text against
// pretty squeezed by squeeze_json, and the indented text read back into an equal T. One expected
// string serves both layouts, so they cannot drift apart.
template <class T>
void expect_forms(const T& value, std::string_view pretty) {
  auto indented = json::to_string_pretty(value);
  // The ASSERT lines guard the dereferences after them. A failed one leaves just this helper, so
  // the calling test goes on with its next statement.
  ASSERT_TRUE(indented) << indented.error().message();
  EXPECT_EQ(*indented, pretty);
  auto compact = json::to_string(value);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, test_support::squeeze_json(pretty));
  // Reading back can catch a key that the writer and pretty agree on but the reader does not know.
  auto back = json::read<T>(*indented);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == value);
}

// An empty object gives the defaults, but a key that is present must have the right type: null is
// refused for a flag, a list and a map. Repeats are treated by level: a known field named twice is
// an error, while a provider repeated inside the overrides, or another key repeated, takes the
// later value. Unlike AppSettings, this struct cannot be read from an array.
TEST(DaemonSettings, Reads) {
  using enum ProviderKind;
  // Columns count from 1 and mark where reading stopped. In the text row that repeats
  // disabled_providers, the first key fills columns 2 to 21 and the second 26 to 45, so the error
  // falls on the second key's closing quote. A wrong outer type is reported at column 0, with
  // nothing consumed.
  check_reads<DaemonSettings>({
      {"{}", all, settings()},
      {R"({"computer_use_enabled":true,"computer_use_allowed_apps":[{"bundleId":"b","appName":"n","teamId":"t"},)"
       R"(["b","m"]],"disabled_providers":["pi","amp","pi"]})",
       all, settings([](auto& s) {
         s.computer_use_enabled = true;
         // The unknown teamId is dropped, and the two-element array is a grant written by
         // position: bundle id, then app name.
         s.computer_use_allowed_apps = {{"b", "n"}, {"b", "m"}};
         // The list keeps its order and its repeated pi; reading does not turn it into a set.
         s.disabled_providers = {pi, amp, pi};
       })},
      // A provider named twice keeps its later path.
      {R"({"provider_binary_overrides":{"pi":"/a","codex":"","pi":"/b"}})", all,
       settings([](auto& s) { s.provider_binary_overrides = {{codex, ""}, {pi, "/b"}}; })},
      {R"({"provider_binary_overrides":{}})", all, settings()},
      // Other keys keep any value, null too; a key differing from a known one
      // only in case is another key.
      {R"({"zeta":1,"Theme":"dark","x":null,"x":[1]})", all, settings([](auto& s) {
         // x is given first as null and then as [1], and the later value wins.
         s.other_keys = {{"zeta", json::Value(1)}, {"Theme", json::Value("dark")}, {"x", *json::parse("[1]")}};
       })},
      {R"({"computer_use_enabled":false,"computer_use_enabled":false})", in_memory,
       Fails{"duplicate field `computer_use_enabled`"}},
      {R"({"disabled_providers":[],"disabled_providers":[]})", text,
       Fails{"duplicate field `disabled_providers` at line 1 column 45"}},
      {"[]", in_memory, Fails{"invalid type: sequence, expected struct DaemonSettings"}},
      {"[]", text, Fails{"invalid type: sequence, expected struct DaemonSettings at line 1 column 0"}},
      {R"({"computer_use_enabled":null})", in_memory, Fails{"invalid type: null, expected a boolean"}},
      {R"({"computer_use_allowed_apps":null})", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {R"({"provider_binary_overrides":null})", in_memory, Fails{"invalid type: null, expected a map"}},
      {R"({"provider_binary_overrides":{"pi":null}})", in_memory, Fails{"invalid type: null, expected a string"}},
      {R"({"provider_binary_overrides":{"Pi":"/a"}})", in_memory,
       Fails{"unknown variant `Pi`, " + std::string(eleven_providers)}},
      {R"({"disabled_providers":["Codex"]})", in_memory,
       Fails{"unknown variant `Codex`, " + std::string(eleven_providers)}},
      {R"({"computer_use_allowed_apps":[{"bundleId":"b"}]})", in_memory, Fails{"missing field `appName`"}},
      {R"({"computer_use_allowed_apps":[{}]})", in_memory, Fails{"missing field `bundleId`"}},
      {R"({"computer_use_allowed_apps":[["b"]]})", in_memory,
       Fails{"invalid length 1, expected struct ComputerAppGrant with 2 elements"}},
  });
}

// The first three keys are written even at their defaults, while provider_binary_overrides appears
// only when it has entries.
TEST(DaemonSettings, Writes) {
  using enum ProviderKind;
  check_writes<DaemonSettings>({
      {settings(), R"({"computer_use_enabled":false,"computer_use_allowed_apps":[],"disabled_providers":[]})"},
      // Overrides in provider order; other keys after the four, by key.
      {settings([](auto& s) {
         // The entries go in with pi and zeta first and come out with amp and alpha first, so the
         // writer sorts them. Inside alpha's own value nothing is sorted: b stays before a.
         s.provider_binary_overrides = {{pi, "/p"}, {amp, "/a"}};
         s.other_keys = {{"zeta", json::Value(1)}, {"alpha", *json::parse(R"({"b":1,"a":2})")}};
       }),
       R"({"computer_use_enabled":false,"computer_use_allowed_apps":[],"disabled_providers":[],)"
       R"("provider_binary_overrides":{"amp":"/a","pi":"/p"},"alpha":{"b":1,"a":2},"zeta":1})"},
  });
  // The same order must hold for keys that came in through the reader: zeta is read first and
  // written last. Only the end of the text is compared, because the defaulted known fields precede
  // it.
  auto read = json::read<DaemonSettings>(R"({"zeta":1,"alpha":{"b":1,"a":2}})");
  ASSERT_TRUE(read);
  auto written = json::to_string(*read);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->ends_with(R"("alpha":{"b":1,"a":2},"zeta":1})")) << *written;
  expect_forms(settings([](auto& s) { s.computer_use_allowed_apps = {{"b", "n"}}; }),
               "{\n  \"computer_use_enabled\": false,\n  \"computer_use_allowed_apps\": [\n    {\n"
               "      \"bundleId\": \"b\",\n      \"appName\": \"n\"\n    }\n  ],\n  \"disabled_providers\": []\n}");
}

// No field is required, and an array fills the fields by position: [true,[],"light"] sets three
// and leaves language at system, and [] leaves all four at their defaults. Absent is not the same
// as null, which is refused for theme, language and favorite_models. Values under unknown keys are
// not checked, so a disabled_providers entry of x passes although no provider has that name.
TEST(AppSettings, Reads) {
  using enum ProviderKind;
  constexpr std::string_view three_themes = "expected one of `system`, `light`, `dark`";
  constexpr std::string_view four_languages =
      "expected one of `system`, `english`, `simplified-chinese`, `japanese`";
  // With theme set to null, the key fills columns 2 to 8 and the colon 9, so the error at 10 is
  // the first letter of null; language is three letters longer, hence 13. In the last row the
  // object closes at column 17 and the stray x stands at 19.
  check_reads<AppSettings>({
      {"{}", all, AppSettings{}},
      {"[]", all, AppSettings{}},
      {R"({"analytics_enabled":false,"favorite_models":[{"provider":"claude","model":"m","x":1},["pi","q"]],)"
       R"("theme":"dark","language":"simplified-chinese"})",
       all, AppSettings{false, {{claude, "m"}, {pi, "q"}}, UiTheme::dark, UiLanguage::simplified_chinese}},
      // A legacy settings file holds the daemon's keys too.
      {R"({"computer_use_enabled":true,"disabled_providers":["x"],"language":"japanese"})", all,
       AppSettings{true, {}, UiTheme::system, UiLanguage::japanese}},
      {R"([true,[],"light"])", all, AppSettings{true, {}, UiTheme::light, UiLanguage::system}},
      {R"({"theme":"Dark"})", in_memory, Fails{"unknown variant `Dark`, " + std::string(three_themes)}},
      {R"({"language":"french"})", in_memory, Fails{"unknown variant `french`, " + std::string(four_languages)}},
      {R"({"theme":null})", text, Fails{"expected value at line 1 column 10"}},
      {R"({"language":null})", text, Fails{"expected value at line 1 column 13"}},
      {R"({"favorite_models":[{"provider":"codex"}]})", in_memory, Fails{"missing field `model`"}},
      {R"({"favorite_models":[["codex"]]})", in_memory,
       Fails{"invalid length 1, expected struct FavoriteModel with 2 elements"}},
      {R"({"favorite_models":null})", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {R"({"analytics_enabled":true,"analytics_enabled":true})", in_memory,
       Fails{"duplicate field `analytics_enabled`"}},
      {R"({"theme":"light"} x)", text, Fails{"trailing characters at line 1 column 19"}},
  });
}

TEST(AppSettings, WritesIndentedAndCompact) {
  // An empty list stays on one line as [] even in the indented form.
  expect_forms(AppSettings{},
               "{\n  \"analytics_enabled\": true,\n  \"favorite_models\": [],\n  \"theme\": \"system\",\n"
               "  \"language\": \"system\"\n}");
  // The provider is written under its JSON name, deepSeek, not the enumerator's spelling.
  expect_forms(AppSettings{false, {{ProviderKind::deep_seek, "r1"}}, UiTheme::dark, UiLanguage::japanese},
               "{\n  \"analytics_enabled\": false,\n  \"favorite_models\": [\n    {\n"
               "      \"provider\": \"deepSeek\",\n      \"model\": \"r1\"\n    }\n  ],\n  \"theme\": \"dark\",\n"
               "  \"language\": \"japanese\"\n}");
}

// Pins the analytics id, because a drawn one would never match the id in the JSON. edit runs last
// and can still replace it.
AppState state(std::function<void(AppState&)> edit = {}) {
  AppState s;
  s.analytics_id = settings_id();
  if (edit) edit(s);
  return s;
}

// `"analytics_id":"…"` then the rest of a state.json object.
std::string with_id(std::string_view rest) {
  // The comma is added only when something follows it: an empty rest gives an object holding the
  // id alone. Otherwise rest must be complete members without the outer braces.
  return std::string(R"({"analytics_id":")") + id_text + "\"" + (rest.empty() ? "" : ",") + std::string(rest) + "}";
}

// Only app_state_version is required. A missing analytics id is no error, so the failing rows can
// leave it out and still reach the error they name.
TEST(AppState, Reads) {
  using enum ProviderKind;
  // The largest u32, 2^32 - 1. The failing row with 4294967296 tests the other side of that limit.
  auto v4294967295 = with_id(R"("app_state_version":4294967295)");
  // The upper-case and the braced id both read as settings_id. In the trait given as an array,
  // null leaves the reasoning effort unset so that "s" lands in the service tier, and the missing
  // fifth element leaves the context window unset.
  auto full = with_id(
      R"("app_state_version":5,"selected_project":"67E55044-10B1-426F-9247-BB680E5FE0C8",)"
      R"("selected_session":"{67e55044-10b1-426f-9247-bb680e5fe0c8}","last_provider":"grok","last_model":"g",)"
      R"("last_reasoning_effort":"high","last_service_tier":"fast","last_context_window":"1m",)"
      R"("remembered_model_traits":[{"provider":"pi","model":"m","reasoning_effort":"low"},["amp","n",null,"s"]],)"
      R"("sidebar_visible":false,"right_panel_visible":true,"sidebar_width":300,"right_panel_width":1.5,"x":{})");
  // For selected_project and last_model null means the same as absent. It does not for
  // last_provider and sidebar_width, which refuse it in the rows below.
  auto nulls = with_id(R"("app_state_version":1,"selected_project":null,"last_model":null)");
  // 0.1 has no exact binary form, so equality holds only if the reader arrives at the same float
  // as the literal 0.1f.
  auto widths = with_id(R"("app_state_version":1,"sidebar_width":0.1)");
  // 1e39 fits a double but exceeds the f32 maximum of about 3.4e38. From text it is refused at
  // column 43, the last character of the number; from memory the message prints the double in
  // full.
  check_reads<AppState>({
      {with_id(R"("app_state_version":1)"), all, state()},
      {v4294967295, all, state([](auto& s) { s.app_state_version = 4294967295u; })},
      {full, all, state([](auto& s) {
         s.app_state_version = 5;
         s.selected_project = settings_id();
         s.selected_session = settings_id();
         s.last_provider = grok;
         s.last_model = "g";
         s.last_reasoning_effort = "high";
         s.last_service_tier = "fast";
         s.last_context_window = "1m";
         s.remembered_model_traits = {{pi, "m", "low", {}, {}}, {amp, "n", {}, "s", {}}};
         s.sidebar_visible = false;
         s.right_panel_visible = true;
         s.sidebar_width = 300.0f;
         s.right_panel_width = 1.5f;
       })},
      {nulls, all, state()},
      {widths, all, state([](auto& s) { s.sidebar_width = 0.1f; })},
      {std::string("[2,\"") + id_text + "\"]", all, state([](auto& s) { s.app_state_version = 2; })},
      {with_id(""), in_memory, Fails{"missing field `app_state_version`"}},
      {with_id(R"("app_state_version":-1)"), in_memory, Fails{"invalid value: integer `-1`, expected u32"}},
      {with_id(R"("app_state_version":1.5)"), in_memory, Fails{"invalid type: floating point `1.5`, expected u32"}},
      {with_id(R"("app_state_version":4294967296)"), in_memory,
       Fails{"invalid value: integer `4294967296`, expected u32"}},
      {"[]", in_memory, Fails{"invalid length 0, expected struct AppState with 14 elements"}},
      {R"({"app_state_version":1,"sidebar_width":null})", in_memory, Fails{"invalid type: null, expected f32"}},
      {R"({"app_state_version":1,"sidebar_width":1e39})", text, Fails{"number out of range at line 1 column 43"}},
      {R"({"app_state_version":1,"sidebar_width":1e39})", in_memory,
       Fails{"invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"}},
      {R"({"app_state_version":1,"analytics_id":"x"})", in_memory,
       Fails{"UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `x` at 1"}},
      {R"({"app_state_version":1,"last_provider":null})", in_memory,
       Fails{"invalid type: null, expected string or map"}},
      {R"({"app_state_version":1,"remembered_model_traits":[{"provider":"pi"}]})", in_memory,
       Fails{"missing field `model`"}},
      {R"({"app_state_version":1,"remembered_model_traits":[{"provider":"pi","model":"m","context_window":1}]})",
       in_memory, Fails{"invalid type: integer `1`, expected a string"}},
      {R"({"app_state_version":1,"remembered_model_traits":[["pi"]]})", in_memory,
       Fails{"invalid length 1, expected struct RememberedModelTraits with 5 elements"}},
      {R"({"app_state_version":1,"app_state_version":1})", in_memory, Fails{"duplicate field `app_state_version`"}},
  });
}

// A missing id is filled with a newly drawn one, in the object form and the array form alike.
// Reading the same text twice therefore gives two states that differ, and the id lasts only if the
// state is written out.
TEST(AppState, DrawsAFreshAnalyticsIdWhenItIsMissing) {
  for (auto text : {R"({"app_state_version":5})", "[5]"}) {
    auto first = json::read<AppState>(text);
    auto second = json::read<AppState>(text);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->analytics_id, second->analytics_id);
    // The high four bits of byte 6 hold the UUID version; 4 is the random kind.
    EXPECT_EQ(first->analytics_id.bytes()[6] >> 4, 4);
    AppState want;
    want.app_state_version = 5;
    // The drawn id cannot be predicted, so it is copied from the result; the comparison then shows
    // that the other fields kept their defaults.
    want.analytics_id = first->analytics_id;
    EXPECT_TRUE(*first == want);
  }
  EXPECT_NE(new_app_state().analytics_id, new_app_state().analytics_id);
  EXPECT_EQ(new_app_state().app_state_version, 1u);
}

// Unset values are written in two ways: the selections as null, but last_model and an empty trait
// list by leaving the key out. expect_forms shows that both read back as unset.
TEST(AppState, WritesIndentedAndCompact) {
  std::string head = std::string("{\n  \"app_state_version\": 1,\n  \"analytics_id\": \"") + id_text + "\",\n";
  // No selection: null selections, no last model, no traits.
  expect_forms(state(), head +
                            "  \"selected_project\": null,\n  \"selected_session\": null,\n"
                            "  \"last_provider\": \"codex\",\n  \"sidebar_visible\": true,\n"
                            "  \"right_panel_visible\": false,\n  \"sidebar_width\": 252.0,\n"
                            "  \"right_panel_width\": 460.0\n}");
  // One Codex trait without a service tier.
  expect_forms(state([](auto& s) {
                 s.selected_project = settings_id();
                 s.last_model = "gpt";
                 // By position: provider, model, reasoning effort, service tier, context window.
                 // The empty fourth is left out of the JSON, not written as null.
                 s.remembered_model_traits = {{ProviderKind::codex, "gpt", "high", {}, "272k"}};
                 // 300.5 is exact in binary and prints without stray digits; whole widths keep
                 // their fraction, as in 460.0.
                 s.sidebar_width = 300.5f;
               }),
               head + "  \"selected_project\": \"" + id_text +
                   "\",\n  \"selected_session\": null,\n"
                   "  \"last_provider\": \"codex\",\n  \"last_model\": \"gpt\",\n"
                   "  \"remembered_model_traits\": [\n    {\n      \"provider\": \"codex\",\n"
                   "      \"model\": \"gpt\",\n      \"reasoning_effort\": \"high\",\n"
                   "      \"context_window\": \"272k\"\n    }\n  ],\n"
                   "  \"sidebar_visible\": true,\n  \"right_panel_visible\": false,\n"
                   "  \"sidebar_width\": 300.5,\n  \"right_panel_width\": 460.0\n}");
}

// The description is optional both ways: a missing one reads as empty, and an empty one is not
// written. The label has no such default.
TEST(ProviderModelOption, ReadsAndWrites) {
  check_reads<ProviderModelOption>({
      {R"({"id":"low","label":"Low"})", all, ProviderModelOption{"low", "Low", {}}},
      {R"({"id":"max","label":"Max","description":"d","x":1})", all, ProviderModelOption{"max", "Max", "d"}},
      {R"({"id":"low"})", in_memory, Fails{"missing field `label`"}},
  });
  check_writes<ProviderModelOption>({
      {ProviderModelOption{"low", "Low", {}}, R"({"id":"low","label":"Low"})"},
      {ProviderModelOption{"1m", "1M", "long"}, R"({"id":"1m","label":"1M","description":"long"})"},
  });
}

}  // namespace
}  // namespace orvo::protocol
