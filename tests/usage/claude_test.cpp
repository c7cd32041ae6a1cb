/*
 * Tests how plan usage is read from Claude credentials and two web answers. The first tests feed
 * the label, window and profile readers directly with small inputs. The probe tests run the whole
 * fetch against a fake home folder and a fake curl, which plays back scripted answers and records
 * each run's arguments and input. They pin the order of the two requests, the headers, and which
 * failures end the fetch and which only cost the better label.
 */
#include "usage/claude.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/usage/fake_curl.hpp"

namespace orvo::usage {
namespace {

using protocol::PlanUsage;
using test::parsed;
using protocol::PlanUsageWindow;
using test::FakeCurlHome;

// A known subscription decides the name, and the tier adds a multiplier only to Max: "pro" with a
// 20x tier stays "Pro". With no subscription the tier alone must name a plan, so "claude_basic"
// gives nothing.
TEST(ClaudePlanLabel, SubscriptionFirstThenTheTier) {
  struct Case {
    std::optional<std::string_view> subscription, tier;
    std::optional<std::string_view> want;
  };
  // The Max rows vary the tier's spelling: hyphens and spaces part words as underscores do, while
  // an "x" without digits or with a number as large as 99999999999 leaves plain "Max". The "ßeta"
  // row shows that the first letter is capitalised by Unicode rules, where one letter can become
  // two.
  const Case cases[] = {
      {"max", "default_claude_max_20x", "Max (20x)"},
      {"MAX", "default-claude-max", "Max"},
      {"max", "claude max x", "Max"},
      {"max", "claude_max_99999999999x", "Max"},
      {"pro", "default_claude_max_20x", "Pro"},
      {"free", std::nullopt, "Free"},
      {"ßeta", std::nullopt, "SSeta"},
      {std::nullopt, "default_claude_max_5x", "Max (5x)"},
      {std::nullopt, "claude_team_pro", "Pro"},
      {std::nullopt, "claude_basic", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "claude_max_20x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_plan_label(c.subscription, c.tier), c.want)
        << c.subscription.value_or("-") << " / " << c.tier.value_or("-");
  }
}

// In the first input 101.5 percent is capped at 100, and 09:00 at +09:00 is midnight UTC, hence
// 1735689600. A reset time that is a number or isn't a time is dropped but its window stays; an
// entry without a percent or with no known kind yields no window. In the second input -2 is raised
// to 0, the null member is skipped, and the reset time loses its fraction to give 86400, one day
// after the epoch.
TEST(ClaudeWindows, ListShapeFirstElseFixedMembers) {
  // The list shape wins when it yields a window.
  EXPECT_EQ(read_claude_usage_windows(parsed(R"({
      "limits": [
        {"kind": "session", "percent": 101.5, "resets_at": "2025-01-01T09:00:00+09:00"},
        {"kind": "weekly_all", "percent": 3, "resets_at": 17},
        {"kind": "weekly_scoped", "percent": 4, "scope": {"model": {"display_name": "Opus"}}},
        {"kind": "weekly_scoped", "percent": 5, "resets_at": "soon"},
        {"kind": "other", "percent": 6},
        {"kind": "session"},
        {"percent": 7}],
      "five_hour": {"utilization": 50}})")),
            (std::vector<PlanUsageWindow>{{"5-hour limit", 100, 1735689600},
                                          {"Weekly · all models", 3, std::nullopt},
                                          {"Weekly · Opus", 4, std::nullopt},
                                          {"Weekly · model", 5, std::nullopt}}));
  // Kinds it does not know fall back to the fixed members, in their order.
  EXPECT_EQ(read_claude_usage_windows(parsed(R"({
      "limits": [{"kind": "other", "percent": 1}],
      "seven_day_sonnet": {"utilization": 4},
      "seven_day_opus": null,
      "seven_day": {"utilization": -2, "resets_at": "1970-01-02T00:00:00.9Z"},
      "five_hour": {"utilization": 1}})")),
            (std::vector<PlanUsageWindow>{{"5-hour limit", 1, std::nullopt},
                                          {"Weekly · all models", 0, 86400},
                                          {"Weekly · Sonnet", 4, std::nullopt}}));
  // A number written as a string isn't accepted, so the only member yields no window.
  EXPECT_TRUE(read_claude_usage_windows(parsed(R"({"five_hour": {"utilization": "1"}})")).empty());
}

// The "claude_" prefix is taken off before the type is named, so the bare prefix leaves nothing to
// show.
TEST(ClaudeProfile, OrganizationTypeAndTier) {
  EXPECT_EQ(read_claude_profile_label(parsed(R"({"organization":{"organization_type":"claude_team"}})")), "Team");
  EXPECT_EQ(read_claude_profile_label(parsed(R"({"organization":{"organization_type":"claude_"}})")), std::nullopt);
  // Here the tier wins: a team organization on a Max tier is shown as Max with its multiplier.
  EXPECT_EQ(read_claude_profile_label(
                parsed(R"({"organization":{"organization_type":"team","rate_limit_tier":"default_claude_max_5x"}})")),
            "Max (5x)");
  // A profile without an organization gives no label and no error.
  EXPECT_EQ(read_claude_profile_label(parsed(R"({"account":{}})")), std::nullopt);
}

// The white space around the JSON and inside the token is deliberate input: the request must carry
// "tok" without it. The subscription gives "Pro", which tells a label from here apart from the one
// in the profile.
constexpr std::string_view kCredentials =
    "\n  {\"claudeAiOauth\":{\"accessToken\":\" tok \",\"subscriptionType\":\"pro\",\"rateLimitTier\":\"x\"}} \n";
constexpr std::string_view kUsage = R"({"five_hour":{"utilization":20,"resets_at":"2025-01-01T00:00:00Z"}})";

TEST(ClaudeProbe, UsageThenProfileWithTheTrimmedToken) {
  FakeCurlHome fake;
  fake.write_home_file(".claude/.credentials.json", kCredentials);
  fake.answer({{test::http_answer(200, kUsage), "", 0},
               {test::http_answer(200, R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"claude_max_20x"}})"), "", 0}});
  // The credentials lie in the fake home, and they must be found there although CLAUDE_CONFIG_DIR
  // names another folder. No version is passed, so the user agent carries 2.1.0.
  auto usage = fetch_claude_plan_usage(std::nullopt, fake.system({{"CLAUDE_CONFIG_DIR", "/nonexistent"}}));
  ASSERT_TRUE(usage) << usage.error().diagnostic();
  // The profile's "Max (20x)" replaces the "Pro" of the credentials.
  EXPECT_EQ(*usage, (PlanUsage{"Max (20x)", {{"5-hour limit", 20, 1735689600}}}));
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv.back(), "https://api.anthropic.com/api/oauth/usage");
  // The headers are taken from what curl read on its standard input, not from its arguments. The
  // beta header belongs to the usage request alone; the profile request below goes without it.
  EXPECT_EQ(test::config_headers(runs[0].stdin_text),
            (std::vector<std::string>{"Authorization: Bearer tok", "anthropic-beta: oauth-2025-04-20",
                                      "Accept: application/json", "User-Agent: claude-code/2.1.0"}));
  EXPECT_EQ(runs[1].argv.back(), "https://api.anthropic.com/api/oauth/profile");
  EXPECT_EQ(test::config_headers(runs[1].stdin_text),
            (std::vector<std::string>{"Authorization: Bearer tok", "Accept: application/json",
                                      "User-Agent: claude-code/2.1.0"}));
}

// Covers four ways to get no label from the profile: an HTTP error, a body that isn't JSON, a curl
// that exits with 28, and a valid answer whose type names no plan. The usage already fetched must
// survive each of them.
TEST(ClaudeProbe, AFailedProfileLeavesTheCredentialsLabel) {
  const std::vector<FakeCurlHome::Answer> profiles[] = {
      {{test::http_answer(401, "{}"), "", 0}},
      {{test::http_answer(200, "not json"), "", 0}},
      {{"", "curl: (28) timed out\n", 28}},
      {{test::http_answer(200, R"({"organization":{"organization_type":"claude_"}})"), "", 0}},
  };
  for (const auto& profile : profiles) {
    // A fresh fake for each case, so that the recorded runs and queued answers of one don't reach
    // the next.
    FakeCurlHome fake;
    fake.write_home_file(".claude/.credentials.json", kCredentials);
    std::vector<FakeCurlHome::Answer> answers = {{test::http_answer(200, kUsage), "", 0}};
    answers.insert(answers.end(), profile.begin(), profile.end());
    fake.answer(answers);
    auto usage = fetch_claude_plan_usage("", fake.system());
    ASSERT_TRUE(usage) << usage.error().diagnostic();
    EXPECT_EQ(usage->plan_label, "Pro");
    EXPECT_EQ(usage->windows.size(), 1u);
    EXPECT_EQ(test::config_headers(fake.runs()[0].stdin_text).back(), "User-Agent: claude-code/");
  }
}

// An empty usage object is a valid answer with no windows. With no subscription or tier in the
// credentials and a 404 for the profile, the label is missing too, and the fetch still succeeds.
TEST(ClaudeProbe, AnAnswerWithoutWindowsIsNoError) {
  FakeCurlHome fake;
  fake.write_home_file(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"t"}})");
  fake.answer({{test::http_answer(200, "{}"), "", 0}, {test::http_answer(404, ""), "", 0}});
  auto usage = fetch_claude_plan_usage("2.5.1", fake.system());
  ASSERT_TRUE(usage) << usage.error().diagnostic();
  EXPECT_EQ(*usage, (PlanUsage{std::nullopt, {}}));
  // A version given by the caller is used in the user agent in place of the default.
  EXPECT_EQ(test::config_headers(fake.runs()[0].stdin_text).back(), "User-Agent: claude-code/2.5.1");
}

// The runs column shows where each fetch stops. Credential problems end it before curl is started
// (0), so their status is only a filler; a bad usage answer ends it after one run, so the profile
// is never asked for.
TEST(ClaudeProbe, Failures) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> credentials;
    int status;
    std::string_view body;
    std::string_view want;
    std::size_t runs;
  };
  // Credentials that parse but aren't an object get the same message as a missing entry, and a
  // token of white space counts as none. HTTP 401 and 429 have messages of their own, while 502
  // shows the general one with the status in it.
  const Case cases[] = {
      {"no file", std::nullopt, 200, "", "No Claude Code credentials in the keychain or ~/.claude", 0},
      {"not JSON", "{\"claudeAiOauth\"", 200, "", "Claude Code credentials are not JSON", 0},
      {"no entry", R"({"other":{}})", 200, "", "Claude Code credentials have no claudeAiOauth entry", 0},
      {"not an object", R"([1])", 200, "", "Claude Code credentials have no claudeAiOauth entry", 0},
      {"entry is text", R"({"claudeAiOauth":"x"})", 200, "", "Claude Code credentials have no access token", 0},
      {"blank token", R"({"claudeAiOauth":{"accessToken":" \n"}})", 200, "",
       "Claude Code credentials have no access token", 0},
      {"401", R"({"claudeAiOauth":{"accessToken":"t"}})", 401, "",
       "Claude Code sign-in can't read usage (HTTP 401). Running a Claude Code turn refreshes it", 1},
      {"429", R"({"claudeAiOauth":{"accessToken":"t"}})", 429, "", "The usage endpoint is rate limited right now", 1},
      {"502", R"({"claudeAiOauth":{"accessToken":"t"}})", 502, "", "The usage endpoint answered HTTP 502", 1},
      {"bad body", R"({"claudeAiOauth":{"accessToken":"t"}})", 200, "{", "The usage endpoint returned invalid JSON",
       1},
  };
  for (const auto& c : cases) {
    FakeCurlHome fake;
    if (c.credentials) fake.write_home_file(".claude/.credentials.json", *c.credentials);
    fake.answer_http(c.status, c.body);
    auto usage = fetch_claude_plan_usage(std::nullopt, fake.system());
    // Stops the test here if the fetch succeeds, since the next lines read the error, which a
    // success doesn't have.
    ASSERT_FALSE(usage) << c.name;
    EXPECT_EQ(usage.error().message(), c.want) << c.name;
    EXPECT_EQ(fake.runs().size(), c.runs) << c.name;
    // Only this case looks below the top message: the next link in the chain must name the failed
    // read. The size is asserted first so that the index stays within the chain.
    if (c.name == "no file") {
      ASSERT_GE(usage.error().chain().size(), 3u);
      EXPECT_TRUE(usage.error().chain()[1].starts_with("Failed to read ")) << usage.error().chain()[1];
    }
  }
}

}  // namespace
}  // namespace orvo::usage
