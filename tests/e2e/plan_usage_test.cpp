// fetchPlanUsage end to end: the real daemon over WebSocket, with the
// scripted curl and grok behind it and the sign-in files in its home.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// The body follows a status line, one header and a blank line, so whoever reads the fake curl's
// output has to split the headers from the JSON.
std::string http_answer(std::string_view body) {
  return "HTTP/2 200\r\ncontent-type: application/json\r\n\r\n" + std::string(body);
}

// Each test gets its own daemon, home and scratch folder. A test writes sign-in files and scripted
// answers while the daemon is already running, calls fetch, then reads curl_runs to see what was
// requested.
class PlanUsageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(curl_dir());
    fs::create_directories(grok_dir());
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON,
                             .env = {"ORVO_FAKE_CURL_DIR=" + curl_dir().string(),
                                     "ORVO_FAKE_GROK_DIR=" + grok_dir().string()}});
    auto ready = daemon_->wait_ready();
    // A fatal failure here makes GoogleTest skip the test body, so no test reaches fetch with a
    // null client_.
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
  }

  fs::path curl_dir() const { return scratch_.path() / "curl"; }
  fs::path grok_dir() const { return scratch_.path() / "grok"; }

  // The curl answers of the next request, in run order; the runs before are forgotten.
  void curl_answers(const std::vector<std::string>& bodies) {
    // Removing a file that does not exist is no error, so the first call in a test works too.
    // Without the removals, curl_runs would also return the runs of earlier fetches.
    fs::remove(curl_dir() / "count");
    fs::remove(curl_dir() / "log.jsonl");
    json::Value list = json::Array{};
    for (const auto& body : bodies) {
      json::Value entry = json::Object{};
      entry.insert("stdout", http_answer(body));
      list.push_back(std::move(entry));
    }
    write_text(curl_dir() / "answers.json", json::to_string(list));
  }
  // The URL and the standard input of each curl run.
  std::vector<std::pair<std::string, std::string>> curl_runs() const {
    std::vector<std::pair<std::string, std::string>> runs;
    // With no log file the stream fails to open, the loop never runs and the result is empty. The
    // check that no curl ran relies on this.
    std::ifstream in(curl_dir() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto entry = json::parse(line);
      if (!entry) continue;
      // The URL is taken to be the last argument. Standard input holds the request headers as curl
      // config lines, which is where the tests look for the token.
      runs.emplace_back(entry->find("argv")->as_array().back().as_string(), entry->find("stdin")->as_string());
    }
    return runs;
  }
  void home_file(const fs::path& relative, std::string_view text) const {
    fs::create_directories((home_.home() / relative).parent_path());
    write_text(home_.home() / relative, text);
  }

  // The outcome's usage as compact JSON, or the error text.
  std::string fetch(std::string_view fields) {
    // The fields are spliced in as raw JSON members, without braces or a leading comma. At least
    // one is needed, since the type is already followed by a comma.
    const auto response = client_->request(new_uuid(), new_uuid(),
                                           R"({"type":"fetchPlanUsage",)" + std::string(fields) + "}");
    if (auto text = error(response); !text.empty()) return "error: " + text;
    // A reply without usage gives "null", which keeps it apart from a failure, which starts with
    // "error: ".
    return json::to_string(*payload(response).find("usage"));
  }

  // Members are destroyed in reverse order, so the client and the daemon go before the folders
  // they use.
  TempHome home_;
  test_support::TempDir scratch_{"orvo-plan-usage"};
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

TEST_F(PlanUsageEndToEnd, CodexClaudeAndOpenCodeThroughCurl) {
  home_file(".codex/auth.json", R"({"tokens":{"access_token":"codex-token","account_id":"acct"}})");
  // The window of 18000 seconds is 5 hours, hence the "5-hour limit" label below; reset_at comes
  // through unchanged.
  curl_answers({R"({"plan_type":"pro","rate_limit":{"primary_window":{"used_percent":25,"limit_window_seconds":18000,"reset_at":1700000000}}})"});
  EXPECT_EQ(fetch(R"("provider":"codex")"),
            R"j({"planLabel":"Pro (20x)","windows":[{"label":"5-hour limit","percent":25.0,"resetsAt":1700000000}]})j");
  auto runs = curl_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, "https://chatgpt.com/backend-api/wham/usage");
  EXPECT_NE(runs[0].second.find(R"(header = "Authorization: Bearer codex-token")"), std::string::npos);

  home_file(".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"claude-token","subscriptionType":"max"}})");
  // Order matters: the first answer serves the usage request, the second the profile request. The
  // reset time 2025-01-01T00:00:00Z is 1735689600 in Unix seconds.
  curl_answers({R"({"five_hour":{"utilization":40,"resets_at":"2025-01-01T00:00:00Z"}})", R"({"organization":{}})"});
  EXPECT_EQ(fetch(R"("provider":"claude","cliVersion":"2.1.346")"),
            R"({"planLabel":"Max","windows":[{"label":"5-hour limit","percent":40.0,"resetsAt":1735689600}]})");
  runs = curl_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].first, "https://api.anthropic.com/api/oauth/profile");
  EXPECT_NE(runs[0].second.find(R"(header = "User-Agent: claude-code/2.1.346")"), std::string::npos);

  // No key anywhere: no usage, and no curl.
  curl_answers({"{}"});
  // The Codex and Claude sign-in files from the steps above are still in the home, and neither
  // counts as a key for this provider.
  EXPECT_EQ(fetch(R"("provider":"openCode")"), "null");
  EXPECT_TRUE(curl_runs().empty());

  fs::create_directories(home_.data() / "opencode");
  // This file belongs under the data folder, so home_file, which writes relative to the home, does
  // not fit.
  write_text(home_.data() / "opencode" / "auth.json", R"({"opencode-go":{"type":"api","key":"go-key"}})");
  // The answer gives no reset time, so resetsAt is expected as null rather than left out.
  curl_answers({R"({"usage":{"weekly":{"percent":10}}})"});
  EXPECT_EQ(fetch(R"("provider":"openCode")"),
            R"({"planLabel":"Go","windows":[{"label":"Weekly limit","percent":10.0,"resetsAt":null}]})");
  ASSERT_EQ(curl_runs().size(), 1u);
  EXPECT_EQ(curl_runs()[0].first, "https://opencode.ai/zen/go/v1/usage");
}

TEST_F(PlanUsageEndToEnd, GrokAndTheProvidersWithoutAFetcher) {
  // The {id} in the scripted reply is not valid JSON until it is replaced, as a JSON-RPC reply
  // must carry the id of its request.
  write_text(grok_dir() / "script.json",
             R"({"_x.ai/billing": ["{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"subscription_tier\":\"SuperGrok\",\"creditUsagePercent\":42}}"]})");
  const std::string fake_grok = (fs::path(ORVO_FAKES_DIR) / "fake_grok_billing").string();
  EXPECT_EQ(fetch(R"("provider":"grok","binaryOverride":")" + fake_grok + "\""),
            R"({"planLabel":"SuperGrok","windows":[{"label":"Monthly limit","percent":42.0,"resetsAt":null}]})");
  EXPECT_EQ(fetch(R"("provider":"grok","binaryOverride":"/nonexistent/grok")"), "error: grok is not installed");
  // An override of blanks gives the same error as a path that does not exist.
  EXPECT_EQ(fetch(R"("provider":"grok","binaryOverride":"   ")"), "error: grok is not installed");
  EXPECT_EQ(fetch(R"("provider":"pi")"), "error: provider has no plan usage fetcher");
}

}  // namespace
}  // namespace orvo::e2e
