/*
 * Checks how the OpenCode Go key is found and how the usage answer becomes plan windows. The key
 * tests give the search an environment and a home folder, or hand a parsed auth document straight
 * to the reader. The probe tests run the whole path: find the key, run the fake curl, then turn
 * the status and body into a plan, an error or nothing. Each row that needs a FakeCurlHome makes
 * its own, so files and recorded runs don't carry over.
 */
#include "usage/opencode_go.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/usage/fake_curl.hpp"

namespace orvo::usage {
namespace {

using protocol::PlanUsage;
using protocol::PlanUsageWindow;
using test::FakeCurlHome;

// The key has white space around it to show that file keys are trimmed, and the "anthropic" entry
// must never supply the key.
constexpr std::string_view kAuth = R"({"anthropic":{"type":"api","key":"no"},"opencode-go":{"type":"api","key":" file-key \n"}})";

TEST(OpenCodeGoKey, SourcesInOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    bool home_file;  // the auth file under ~/.local/share
    std::optional<std::string> want;
  };
  const std::string content_key = R"({"opencode-go":{"type":"api","key":"content-key"}})";
  // The order is OPENCODE_AUTH_CONTENT, the auth file, then OPENCODE_API_KEY. Content that parses
  // replaces the file even when it has no entry, so the search goes on to the variable. Content
  // that isn't JSON is passed over and the file is read. A variable that is blank after trimming
  // counts as no key.
  const Case cases[] = {
      {"content wins", {{"OPENCODE_AUTH_CONTENT", content_key}, {"OPENCODE_API_KEY", "env-key"}}, true, "content-key"},
      {"content without entry skips the file",
       {{"OPENCODE_AUTH_CONTENT", R"({"other":1})"}, {"OPENCODE_API_KEY", "env-key"}}, true, "env-key"},
      {"content without entry and no variable", {{"OPENCODE_AUTH_CONTENT", "{}"}}, true, std::nullopt},
      {"content not JSON reads the file", {{"OPENCODE_AUTH_CONTENT", "nope"}}, true, "file-key"},
      {"file", {}, true, "file-key"},
      {"empty XDG_DATA_HOME is unset", {{"XDG_DATA_HOME", ""}}, true, "file-key"},
      {"XDG_DATA_HOME without the file", {{"XDG_DATA_HOME", "/nonexistent"}, {"OPENCODE_API_KEY", "e"}}, true, "e"},
      {"variable trimmed", {{"OPENCODE_API_KEY", "\n env-key "}}, false, "env-key"},
      {"blank variable", {{"OPENCODE_API_KEY", "  "}}, false, std::nullopt},
      {"nothing", {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeCurlHome fake;
    if (c.home_file) fake.write_home_file(".local/share/opencode/auth.json", kAuth);
    // Only the environment is passed on, so the home folder and the data folder are found through
    // its variables.
    EXPECT_EQ(find_opencode_go_key(fake.system(c.env).env), c.want) << c.name;
  }
}

TEST(OpenCodeGoKey, EntriesThatGiveNoKey) {
  for (std::string_view auth : {R"({"opencode-go":{"type":"oauth","key":"k"}})", R"({"opencode-go":{"type":"api"}})",
                                R"({"opencode-go":{"type":"api","key":7}})", R"({"opencode-go":{"type":"api","key":" "}})",
                                R"({"opencode-go":"k"})", R"(["opencode-go"])"}) {
    // A key needs an object entry of type "api" with a "key" that is text and not blank. Each
    // document here breaks one of these conditions and gives nothing rather than an error.
    auto parsed = json::parse(auth);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(opencode_go_key_of(*parsed), std::nullopt) << auth;
  }
}

TEST(OpenCodeGoWindows, RollingWeeklyMonthly) {
  auto usage = json::parse(R"({
      "monthly": {"percent": -5, "resetsAt": "2025-01-01T09:00:00+09:00"},
      "weekly": {"percent": 130},
      "rolling": {"percent": "12"},
      "daily": {"percent": 1}})");
  ASSERT_TRUE(usage);
  // The windows come out in a fixed order, not that of the document. Percentages are held to 0
  // through 100, so 130 gives 100 and -5 gives 0. The "rolling" window is dropped for its text
  // percentage and "daily" is not a known window. 09:00 at +09:00 is midnight UTC, 1735689600 in
  // seconds.
  EXPECT_EQ(read_opencode_go_windows(*usage), (std::vector<PlanUsageWindow>{{"Weekly limit", 100, std::nullopt},
                                                                             {"Monthly limit", 0, 1735689600}}));
}

TEST(OpenCodeGoProbe, NoKeyRunsNoCurl) {
  FakeCurlHome fake;
  auto usage = fetch_opencode_go_plan_usage(fake.system());
  ASSERT_TRUE(usage);
  // Having no key is a success that holds nothing, distinct from a failed probe.
  EXPECT_EQ(*usage, std::nullopt);
  EXPECT_TRUE(fake.runs().empty());
}

TEST(OpenCodeGoProbe, AnswerAndFailures) {
  struct Case {
    int status;
    std::string_view body;
    std::optional<PlanUsage> want;
    std::string_view error;
  };
  // An empty, missing or mistyped "usage" gives one and the same error. 401 and 403 ask the user
  // to reconnect, while 404 gets the general message.
  const Case cases[] = {
      {200, R"({"usage":{"rolling":{"percent":12.5,"resetsAt":"2025-01-01T00:00:00Z"}}})",
       PlanUsage{"Go", {{"5-hour limit", 12.5, 1735689600}}}, ""},
      {200, R"({"usage":{}})", std::nullopt, "The usage endpoint reported no rate-limit windows"},
      {200, R"({"usage":3})", std::nullopt, "The usage endpoint reported no rate-limit windows"},
      {200, R"({})", std::nullopt, "The usage endpoint reported no rate-limit windows"},
      {200, R"(x)", std::nullopt, "The usage endpoint returned invalid JSON"},
      {401, "", std::nullopt, "OpenCode Go API key can't read usage (HTTP 401); reconnect OpenCode Go"},
      {403, "", std::nullopt, "OpenCode Go API key can't read usage (HTTP 403); reconnect OpenCode Go"},
      {404, "", std::nullopt, "The usage endpoint answered HTTP 404"},
  };
  for (const auto& c : cases) {
    FakeCurlHome fake;
    fake.answer_http(c.status, c.body);
    // The spaces around the key must be gone by the time it stands in the Authorization header
    // checked below.
    auto usage = fetch_opencode_go_plan_usage(fake.system({{"OPENCODE_API_KEY", " key "}}));
    if (c.want) {
      ASSERT_TRUE(usage) << usage.error().diagnostic();
      EXPECT_EQ(*usage, c.want);
    } else {
      ASSERT_FALSE(usage) << c.body;
      EXPECT_EQ(usage.error().message(), c.error);
    }
    const auto runs = fake.runs();
    // Exactly one run also for the failing rows, so a bad answer is not retried.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv.back(), "https://opencode.ai/zen/go/v1/usage");
    EXPECT_EQ(test::config_headers(runs[0].stdin_text),
              (std::vector<std::string>{"Authorization: Bearer key", "Accept: application/json", "User-Agent: orvo"}));
  }
}

}  // namespace
}  // namespace orvo::usage
