/*
 * Checks how a Codex usage answer becomes plan windows, first on JSON handed straight to the
 * reader, then through a whole probe that reads a sign-in file and runs curl. The probe tests
 * build a FakeCurlHome, put the scripted answer and an auth.json in place, and pass fake.system()
 * to the fetch, which supplies the fake curl and an environment of HOME plus any extras.
 * Afterwards the fake's run log shows whether a request went out and with which headers. The setup
 * has to come before the fetch, which consumes both files.
 */
#include "usage/codex.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/messages/scoped_locale.hpp"
#include "tests/usage/fake_curl.hpp"

namespace orvo::usage {
namespace {

using protocol::PlanUsage;
using test::parsed;
using protocol::PlanUsageWindow;
using test::FakeCurlHome;

TEST(CodexLabels, WindowLengthsAndPlanTypes) {
  // Lengths are rounded up to the unit shown: 61 minutes is over one hour and gives 2, 1439 gives
  // 24 hours, 10081 gives 8 days. Days take over at 1440, and exactly 10080 has a name of its own.
  // Zero, negative and missing lengths share the plain label.
  const std::pair<std::optional<std::int64_t>, std::string_view> windows[] = {
      {60, "1-hour limit"},   {61, "2-hour limit"},     {300, "5-hour limit"}, {1439, "24-hour limit"},
      {1440, "1-day limit"},  {10079, "7-day limit"},   {10080, "Weekly limit"}, {10081, "8-day limit"},
      {0, "Usage limit"},     {-5, "Usage limit"},      {std::nullopt, "Usage limit"},
  };
  for (const auto& [minutes, want] : windows) EXPECT_EQ(plan_window_label_key(minutes), want);
  EXPECT_EQ(codex_plan_label("pro"), "Pro (20x)");
  EXPECT_EQ(codex_plan_label("pro_lite"), "Pro (5x)");
  EXPECT_EQ(codex_plan_label("k12"), "Edu");
  // The lookup is case-sensitive: "plus" is known in the answer test below, while the capitalised
  // key finds nothing.
  EXPECT_EQ(codex_plan_label("Plus"), std::nullopt);
  EXPECT_EQ(codex_plan_label(std::nullopt), std::nullopt);
}

TEST(CodexAnswer, WindowsInOrderWithScopesAndLimits) {
  // Percentages are clamped to 0..100, so 130 becomes 100 and -5.5 becomes 0. A reset_at of 1.5 is
  // not a whole number and is dropped without losing its window. 18000 seconds are 300 minutes,
  // hence the 5-hour label.
  const auto answer = parsed(R"({
    "plan_type": "plus",
    "rate_limit": {
      "primary_window": {"used_percent": 130, "limit_window_seconds": 18000, "reset_at": 1700000000},
      "secondary_window": {"used_percent": -5.5, "limit_window_seconds": 604800, "reset_at": 1.5}},
    "additional_rate_limits": [
      {"limit_name": "GPT-5-Codex-Spark", "rate_limit": {"primary_window": {"used_percent": 1}}},
      {"rate_limit": {"primary_window": {"used_percent": 2, "limit_window_seconds": 18000}}},
      {"limit_name": "", "rate_limit": {"secondary_window": {"used_percent": 3, "limit_window_seconds": 604800}}},
      {"limit_name": "o3", "rate_limit": {"primary_window": {"used_percent": 4, "limit_window_seconds": 18000.0}}},
      {"limit_name": "x", "rate_limit": {"primary_window": {"limit_window_seconds": 59}}},
      "not an object",
      {"limit_name": "no limit"}]
  })");
  const auto usage = read_codex_plan_usage(answer);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->plan_label, "Plus");
  // Primary comes before secondary, then the additional limits in their given order. The Spark
  // entry is left out, a missing limit_name falls back to Model, and an empty one stays empty
  // after the dot. The length 18000.0 of o3 does not count as an integer, so it is labelled like
  // an unknown length. Entry x has no used_percent and yields no window.
  const std::vector<PlanUsageWindow> want = {
      {"5-hour limit", 100, 1700000000},
      {"Weekly limit", 0, std::nullopt},
      {"5-hour · Model", 2, std::nullopt},
      {"Weekly · ", 3, std::nullopt},
      {"Usage · o3", 4, std::nullopt},
  };
  EXPECT_EQ(usage->windows, want);
}

TEST(CodexAnswer, NothingWithoutAWindow) {
  EXPECT_EQ(read_codex_plan_usage(parsed(R"([1])")), std::nullopt);
  // A plan type alone is not enough: the sole limit is a Spark one, matched here in capitals too,
  // so no window remains and the whole result is nothing.
  EXPECT_EQ(read_codex_plan_usage(parsed(
                R"({"plan_type":"pro","additional_rate_limits":[{"limit_name":"SPARK x","rate_limit":{"primary_window":{"used_percent":1}}}]})")),
            std::nullopt);
  // 59 seconds come to 0 whole minutes, which gets the plain label. The window still counts, even
  // without a plan type.
  const auto usage = read_codex_plan_usage(
      parsed(R"({"rate_limit":{"primary_window":{"used_percent":7,"limit_window_seconds":59}}})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->plan_label, std::nullopt);
  EXPECT_EQ(usage->windows, (std::vector<PlanUsageWindow>{{"Usage limit", 7, std::nullopt}}));
}

TEST(CodexAnswer, ScopedLabelsInAnotherLocale) {
  messages::ScopedLocale locale("ja");
  std::vector<PlanUsageWindow> windows;
  push_codex_limit_windows(windows, parsed(R"({"primary_window":{"used_percent":1,"limit_window_seconds":18000}})"),
                           "Model");
  ASSERT_EQ(windows.size(), 1u);
  // The scope name comes from the caller and survives translation, while the English word must be
  // gone.
  EXPECT_NE(windows[0].label.find("Model"), std::string::npos);
  EXPECT_EQ(windows[0].label.find("limit"), std::string::npos);
}

constexpr std::string_view kWindowsAnswer =
    R"({"plan_type":"team","rate_limit":{"primary_window":{"used_percent":12.5,"limit_window_seconds":18000,"reset_at":42}}})";

TEST(CodexProbe, SendsTheStoredTokenAndTheAccountWhenItIsText) {
  FakeCurlHome fake;
  fake.answer_http(200, kWindowsAnswer);
  fake.write_home_file(".codex/auth.json", R"({"tokens":{"access_token":"  tok  ","account_id":""}})");
  // CODEX_HOME names a directory that does not exist, yet the probe succeeds with the file under
  // HOME, so the variable does not decide where the sign-in is looked up.
  auto usage = fetch_codex_plan_usage(fake.system({{"CODEX_HOME", "/nonexistent"}}));
  ASSERT_TRUE(usage) << usage.error().diagnostic();
  EXPECT_EQ(*usage, (PlanUsage{"Team", {{"5-hour limit", 12.5, 42}}}));
  fake.write_home_file(".codex/auth.json", R"({"tokens":{"access_token":"tok","account_id":7}})");
  ASSERT_TRUE(fetch_codex_plan_usage(fake.system()));

  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv.back(), "https://chatgpt.com/backend-api/wham/usage");
  // The token keeps its blanks, and an empty account_id still counts as text, giving a header with
  // an empty value. The number 7 in the second run is not text, so that header is absent there.
  EXPECT_EQ(test::config_headers(runs[0].stdin_text),
            (std::vector<std::string>{"Authorization: Bearer   tok  ", "Accept: application/json", "User-Agent: orvo",
                                      "ChatGPT-Account-Id: "}));
  EXPECT_EQ(test::config_headers(runs[1].stdin_text),
            (std::vector<std::string>{"Authorization: Bearer tok", "Accept: application/json", "User-Agent: orvo"}));
}

TEST(CodexProbe, FailuresBeforeAndAfterTheRequest) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> auth;  // nothing: no file
    int status;
    std::string_view body;
    std::string_view want;
    // False where the sign-in file itself stops the probe, before curl is started.
    bool requested;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 200, "", "Failed to read ", false},
      {"not JSON", "{", 200, "", "Codex auth.json is not JSON", false},
      {"no token", R"({"tokens":{}})", 200, "", "Codex auth.json has no access token; run `codex login`", false},
      {"empty token", R"({"tokens":{"access_token":""}})", 200, "",
       "Codex auth.json has no access token; run `codex login`", false},
      {"403", R"({"tokens":{"access_token":"t"}})", 403, "",
       "Codex sign-in can't read usage (HTTP 403). Running a Codex turn refreshes it", true},
      {"429", R"({"tokens":{"access_token":"t"}})", 429, "", "The usage endpoint is rate limited right now", true},
      {"500", R"({"tokens":{"access_token":"t"}})", 500, "", "The usage endpoint answered HTTP 500", true},
      {"bad body", R"({"tokens":{"access_token":"t"}})", 200, "<html>", "The usage endpoint returned invalid JSON",
       true},
      {"no windows", R"({"tokens":{"access_token":"t"}})", 200, R"({"plan_type":"plus"})",
       "The usage endpoint reported no rate-limit windows", true},
  };
  for (const auto& c : cases) {
    // A fresh fake per case gives each its own run log, so the count below belongs to this case
    // alone.
    FakeCurlHome fake;
    fake.answer_http(c.status, c.body);
    if (c.auth) fake.write_home_file(".codex/auth.json", *c.auth);
    auto usage = fetch_codex_plan_usage(fake.system());
    ASSERT_FALSE(usage) << c.name;
    // A prefix is compared because the read failure goes on with a path in a temporary directory.
    EXPECT_TRUE(usage.error().message().starts_with(c.want)) << c.name << ": " << usage.error().message();
    EXPECT_EQ(fake.runs().size(), c.requested ? 1u : 0u) << c.name;
  }
}

// A sign-in file planted as something that never ends or never answers is
// refused at once, unread, with the same error as a missing one.
TEST(CodexProbe, SignInFileThatIsNoBoundedRegularFile) {
  struct Case {
    std::string_view name;
    // Returns void because ASSERT_EQ needs that; a failure there leaves the lambda, not the test.
    std::function<void(const std::filesystem::path&)> plant;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so a plain read of either would hang.
  const Case cases[] = {
      {"FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"2 GiB sparse file",
       [](const std::filesystem::path& at) {
         test_support::write_text(at, "");
         // The cast widens before the shift: 2 << 30 is 2147483648, one more than a 32-bit int
         // holds.
         std::filesystem::resize_file(at, std::uintmax_t{2} << 30);
       }},
  };
  for (const auto& c : cases) {
    FakeCurlHome fake;
    const auto path = fake.home() / ".codex" / "auth.json";
    std::filesystem::create_directories(path.parent_path());
    c.plant(path);
    auto usage = fetch_codex_plan_usage(fake.system());
    ASSERT_FALSE(usage) << c.name;
    EXPECT_EQ(usage.error().message(), "Failed to read " + path.string()) << c.name;
    EXPECT_TRUE(fake.runs().empty()) << c.name;
  }
}

}  // namespace
}  // namespace orvo::usage
