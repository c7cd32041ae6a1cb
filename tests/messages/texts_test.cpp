/*
 * Pins the exact wording built for model options, permission requests, turn ends and usage limits,
 * so a changed text, id or fallback fails here. The tests share no fixture: each calls the text
 * functions directly, often over a table of inputs and expected results. Expected texts are
 * English except where a ScopedLocale is alive, so English checks have to stand before or outside
 * that guard. Where a function returns an optional, nullopt means that the input has no text, and
 * the caller has to handle that.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "messages/model_option_texts.hpp"
#include "messages/permission_texts.hpp"
#include "messages/session_texts.hpp"
#include "messages/usage_texts.hpp"
#include "tests/messages/scoped_locale.hpp"

namespace orvo::messages {
namespace {

// Ids match byte for byte: "xhigh" gives "Extra High", while "XHIGH" and "extra_high" give nullopt
// instead of the nearest row.
TEST(ModelOptionTexts, EffortIdsSelectTheirRowExactly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"none", "None"}, {"minimal", "Minimal"}, {"low", "Low"},     {"medium", "Medium"},
      {"high", "High"}, {"xhigh", "Extra High"}, {"max", "Max"},    {"ultra", "Ultra"},
      {"ultracode", "Ultracode"},
      {"XHIGH", std::nullopt}, {"extra_high", std::nullopt}, {"High", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(effort_label(id), want) << id;
}

TEST(ModelOptionTexts, ContextWindowsAndFastTier) {
  // The order matters as well as the content: the 200k row stands first and is the default.
  auto windows = context_window_options();
  EXPECT_EQ(windows[0].id, "200k");
  EXPECT_EQ(windows[0].label, "200K");
  EXPECT_TRUE(windows[0].is_default);
  EXPECT_EQ(windows[1].id, "1m");
  EXPECT_EQ(windows[1].label, "1M");
  EXPECT_FALSE(windows[1].is_default);
  // One check covers both rows, and it fails as soon as either of them gains a description.
  EXPECT_FALSE(windows[0].description || windows[1].description);

  auto codex = fast_service_tier(FastTierOf::codex);
  EXPECT_EQ(codex.id, "fast");
  EXPECT_EQ(codex.label, "Fast");
  EXPECT_EQ(codex.description, "Faster responses at a higher usage rate");
  // The description names the driver, so codex and amp need separate rows.
  EXPECT_EQ(fast_service_tier(FastTierOf::amp).description, "Use Amp's faster serving tier at a higher usage rate");
}

// Title and detail are chosen separately. The title is the request's own one with outer whitespace
// trimmed, else "Run <tool>?". The detail is the description, then the blocked path, then the
// sentence with the tool name.
TEST(PermissionTexts, ClaudeTitleAndDetailFallBackInOrder) {
  struct Case {
    ClaudePermissionFields request;
    std::string_view title;
    std::string_view detail;
  };
  // A title of " \t " trims to nothing, so Bash gives "Run Bash?". With both a description and the
  // blocked path "/etc", the detail is "Edit main.rs" and the path is not shown.
  const Case cases[] = {
      {{}, "Run a tool?", "The agent wants to run a tool"},
      {{.tool = "Bash", .title = "  Run the tests\n"}, "Run the tests", "The agent wants to run Bash"},
      {{.tool = "Bash", .title = " \t "}, "Run Bash?", "The agent wants to run Bash"},
      // An empty tool name is a name: it does not fall back to "a tool".
      {{.tool = ""}, "Run ?", "The agent wants to run "},
      {{.tool = "Edit", .description = "", .blocked_path = "/etc"}, "Run Edit?", ""},
      {{.tool = "Edit", .description = "Edit main.rs", .blocked_path = "/etc"}, "Run Edit?", "Edit main.rs"},
      {{.tool = "Edit", .blocked_path = "/etc/passwd"}, "Run Edit?", "Blocked path: /etc/passwd"},
  };
  for (const auto& c : cases) {
    auto texts = claude_permission_texts(c.request);
    EXPECT_EQ(texts.title, c.title);
    EXPECT_EQ(texts.detail, c.detail);
  }
}

TEST(PermissionTexts, ComposedRowsComeFromOneLocale) {
  // The guard has to exist before the texts are composed. Both the sentence and the noun put into
  // it must then be Japanese, with no English "a tool" left inside.
  ScopedLocale locale("ja");
  auto texts = claude_permission_texts({});
  EXPECT_EQ(texts.title, "ツール を実行しますか？");
  EXPECT_EQ(texts.detail, "エージェントが ツール を実行しようとしています");
  EXPECT_EQ(opencode_permission_texts(std::nullopt, {}).title, "ツールを実行 を許可しますか？");
}

TEST(PermissionTexts, AcpPrefersTheAgentsOwnTexts) {
  // Title and content from the agent win over the kind, which appears in neither text here.
  auto own = acp_permission_texts({.title = "Write file", .content = "diff", .kind = "edit"});
  EXPECT_EQ(own.title, "Write file");
  EXPECT_EQ(own.detail, "diff");
  // With only a kind, the title is the fixed "Run a tool", without the question mark of the Claude
  // title, and the kind goes into the detail.
  auto by_kind = acp_permission_texts({.kind = "edit"});
  EXPECT_EQ(by_kind.title, "Run a tool");
  EXPECT_EQ(by_kind.detail, "The agent wants to edit");
  EXPECT_EQ(acp_permission_texts({}).detail, "The agent is asking for permission");
}

// The permission name appears in one of the two texts: in the detail when the patterns take the
// title, otherwise in the title, which leaves the detail generic.
TEST(PermissionTexts, OpenCodeUsesPatternsAsTitleWhenThereAreAny) {
  std::string_view two[] = {"src/**", "*.md"};
  auto with_patterns = opencode_permission_texts("edit", two);
  EXPECT_EQ(with_patterns.title, "src/**, *.md");
  EXPECT_EQ(with_patterns.detail, "The agent is asking for the edit permission");

  auto without = opencode_permission_texts("bash", {});
  EXPECT_EQ(without.title, "Allow bash?");
  EXPECT_EQ(without.detail, "The agent is asking for permission");

  std::string_view blank[] = {""};
  EXPECT_EQ(opencode_permission_texts("", blank).title, "Allow run a tool?");
  // The fallback "run a tool" also fills the detail, so an absent permission still yields a whole
  // sentence.
  EXPECT_EQ(opencode_permission_texts(std::nullopt, two).detail, "The agent is asking for the run a tool permission");
}

TEST(PermissionTexts, OptionsPerDriver) {
  // Folds a list into one string, so that a single comparison covers order, ids, labels and the
  // allow flag: an allowing option "allow" labelled "Allow once" becomes "allow=Allow once+;".
  auto flat = [](const std::vector<PermissionOptionText>& options) {
    std::string out;
    for (const auto& o : options) out += std::string(o.id) + "=" + o.label + (o.allow ? "+" : "-") + ";";
    return out;
  };
  // Labels are shared between drivers but ids are not: "Deny" is deny, decline or reject. A
  // lasting grant exists only in the codex and opencode lists.
  EXPECT_EQ(flat(claude_permission_options()), "allow=Allow once+;deny=Deny-;");
  EXPECT_EQ(flat(codex_permission_options()), "accept=Allow once+;acceptForSession=Allow for session+;decline=Deny-;");
  EXPECT_EQ(flat(opencode_permission_options()), "once=Allow once+;always=Always allow+;reject=Deny-;");
  EXPECT_EQ(flat(deepseek_permission_options()), "allow=Allow once+;reject=Deny-;");
}

TEST(SessionTexts, AcpStopReasonsDecideTheTurnEnd) {
  struct Case {
    std::string_view reason;
    bool success;
    std::optional<std::string> summary;
  };
  // An unknown reason ends the turn as a success without a summary, so a new one does not show up
  // as a failure. Matching is case-sensitive, which is why "Refusal" lands there while "refusal"
  // fails the turn.
  const Case cases[] = {
      {"end_turn", true, std::nullopt},
      {"cancelled", true, std::nullopt},
      {"max_tokens", false, "The agent ran out of context for this turn"},
      {"max_turn_requests", false, "The agent stopped: max_turn_requests"},
      {"refusal", false, "The agent declined this turn"},
      {"Refusal", true, std::nullopt},
      {"something_new", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto end = acp_turn_end(c.reason);
    EXPECT_EQ(end.success, c.success) << c.reason;
    EXPECT_EQ(end.summary, c.summary) << c.reason;
  }
}

TEST(UsageTexts, WindowLabelsByLength) {
  // Lengths round up: 61 minutes give 2 hours, and from 1440 on days are counted, so 1441 gives 2
  // days. "Weekly" needs exactly 10080; 20160 stays "14-day". Zero, negative and absent lengths
  // give "Usage limit". The largest value also has to round up, which adding 1439 before dividing
  // by 1440 would overflow.
  const std::pair<std::optional<std::int64_t>, std::string_view> cases[] = {
      {60, "1-hour limit"},     {61, "2-hour limit"},     {300, "5-hour limit"},    {1439, "24-hour limit"},
      {1440, "1-day limit"},    {1441, "2-day limit"},    {10079, "7-day limit"},   {10080, "Weekly limit"},
      {10081, "8-day limit"},   {20160, "14-day limit"},  {1, "1-hour limit"},      {0, "Usage limit"},
      {-60, "Usage limit"},     {std::nullopt, "Usage limit"},
      {std::numeric_limits<std::int64_t>::max(), "6405119470038039-day limit"},
  };
  // The -1 only makes an absent length printable in the failure message.
  for (const auto& [minutes, want] : cases) EXPECT_EQ(plan_window_label(minutes), want) << minutes.value_or(-1);
}

TEST(UsageTexts, ScopedLabelsCutTheLocalesOwnSuffix) {
  // The window label loses its last word before the scope is added: 10080 gives "Weekly limit",
  // then "Weekly", then the dot and the model name.
  EXPECT_EQ(scoped_limit_label(10080, "GPT-5.3-Codex-Spark"), "Weekly \u00b7 GPT-5.3-Codex-Spark");
  EXPECT_EQ(scoped_limit_label(300, "Model"), "5-hour \u00b7 Model");
  EXPECT_EQ(scoped_limit_label(std::nullopt, "Model"), "Usage \u00b7 Model");
  {
    // The suffix to cut has to come from the active locale, since the English " limit" does not
    // occur in these labels. The braces end this guard before the Chinese one is made.
    ScopedLocale locale("ja");
    EXPECT_EQ(scoped_limit_label(10080, "M"), "週間 \u00b7 M");
    EXPECT_EQ(scoped_limit_label(300, "M"), "5 時間 \u00b7 M");
  }
  ScopedLocale locale("zh-CN");
  EXPECT_EQ(scoped_limit_label(10080, "M"), "每周 \u00b7 M");
}

TEST(UsageTexts, ProviderWindowLabels) {
  EXPECT_EQ(claude_limit_label("session", std::nullopt), "5-hour limit");
  EXPECT_EQ(claude_limit_label("weekly_all", std::nullopt), "Weekly \u00b7 all models");
  EXPECT_EQ(claude_limit_label("weekly_scoped", "Opus"), "Weekly \u00b7 Opus");
  // A scoped limit without a name still gets a label, with the plain word "model" in place of the
  // name.
  EXPECT_EQ(claude_limit_label("weekly_scoped", std::nullopt), "Weekly \u00b7 model");
  EXPECT_EQ(claude_limit_label("daily", std::nullopt), std::nullopt);
  // Member names lead to the same wording as the limit kinds above: "five_hour" reads like
  // "session", and "seven_day" like "weekly_all".
  EXPECT_EQ(claude_member_label("five_hour"), "5-hour limit");
  EXPECT_EQ(claude_member_label("seven_day"), "Weekly \u00b7 all models");
  EXPECT_EQ(claude_member_label("seven_day_opus"), "Weekly \u00b7 Opus");
  EXPECT_EQ(claude_member_label("seven_day_sonnet"), "Weekly \u00b7 Sonnet");
  EXPECT_EQ(claude_member_label("seven_day_oauth_apps"), std::nullopt);
  EXPECT_EQ(opencode_go_window_label("rolling"), "5-hour limit");
  EXPECT_EQ(opencode_go_window_label("weekly"), "Weekly limit");
  EXPECT_EQ(opencode_go_window_label("monthly"), "Monthly limit");
  EXPECT_EQ(opencode_go_window_label("daily"), std::nullopt);
  // Weekly wins although the text also contains DAILY. Unlike the functions above, this one
  // answers "Monthly limit" for a period it does not match, such as lowercase "daily", and for an
  // absent one.
  EXPECT_EQ(grok_window_label("BILLING_PERIOD_DAILY_WEEKLY"), "Weekly limit");
  EXPECT_EQ(grok_window_label("DAILY"), "Daily limit");
  EXPECT_EQ(grok_window_label("daily"), "Monthly limit");
  EXPECT_EQ(grok_window_label("MONTHLY"), "Monthly limit");
  EXPECT_EQ(grok_window_label(std::nullopt), "Monthly limit");
}

TEST(UsageTexts, CurlFailureTextFromStandardError) {
  // In "\xff\xfe" neither byte can start a UTF-8 sequence, so each becomes one replacement. A hex
  // escape takes in every hex digit that follows it, so the character after one in these literals
  // must not be 0-9 or a-f.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "curl failed: unknown error"},
      {" \n\r\n\t", "curl failed: unknown error"},
      {"curl: (6) Could not resolve host: chatgpt.com\r\n", "curl failed: curl: (6) Could not resolve host: chatgpt.com"},
      // The last line only; a text ending in an empty line has no text.
      {"first\nsecond\n", "curl failed: second"},
      {"first\r\nsecond", "curl failed: second"},
      {"  padded  \n", "curl failed: padded"},
      {"  padded  \n\n", "curl failed: unknown error"},
      {"bad \xff\xfe end", "curl failed: bad \uFFFD\uFFFD end"},
      // A cut-short sequence is one replacement; a wrong second byte is not part of it.
      {"cut \xe2\x82", "curl failed: cut \uFFFD"},
      {"x\xe0\x80y", "curl failed: x\uFFFD\uFFFDy"},
  };
  for (const auto& [stderr_text, want] : cases) EXPECT_EQ(curl_failed_message(stderr_text), want) << stderr_text;
  ScopedLocale locale("ja");
  EXPECT_EQ(curl_failed_message(""), "curl に失敗しました：不明なエラー");
}

TEST(UsageTexts, HttpStatusSelectsTheErrorRow) {
  // A successful status has no error text, so nullopt here means that nothing went wrong.
  EXPECT_EQ(usage_http_status_error(UsageEndpoint::codex, 200), std::nullopt);
  EXPECT_EQ(usage_http_status_error(UsageEndpoint::codex, 403),
            "Codex sign-in can't read usage (HTTP 403). Running a Codex turn refreshes it");
  EXPECT_EQ(usage_http_status_error(UsageEndpoint::claude_code, 401),
            "Claude Code sign-in can't read usage (HTTP 401). Running a Claude Code turn refreshes it");
  // An API key is not renewed by running a turn, so this row asks to reconnect where the sign-in
  // rows suggest a turn.
  EXPECT_EQ(usage_http_status_error(UsageEndpoint::opencode_go, 403),
            "OpenCode Go API key can't read usage (HTTP 403); reconnect OpenCode Go");
  // These two rows are the same for all three endpoints, and 429 has its own wording without the
  // number.
  for (auto endpoint : {UsageEndpoint::codex, UsageEndpoint::claude_code, UsageEndpoint::opencode_go}) {
    EXPECT_EQ(usage_http_status_error(endpoint, 500), "The usage endpoint answered HTTP 500");
    EXPECT_EQ(usage_http_status_error(endpoint, 429), "The usage endpoint is rate limited right now");
  }
}

}  // namespace
}  // namespace orvo::messages
