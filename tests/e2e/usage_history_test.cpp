// loadUsageHistory end to end: the real daemon over WebSocket, a home with
// Claude Code and Codex logs, a fresh price cache and Tokyo's time zone.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// Wall-clock time since the Unix epoch, used for the log entries and the price cache's age, both
// of which the daemon sets against the real date.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The day in Tokyo (UTC+9, no summer time).
std::string tokyo_day(std::int64_t ms) { return utc_timestamp_millis(ms + 9 * 3'600'000).substr(0, 10); }

// Makes one transcript entry. `counts` is the inside of the usage object. `extra` lands after the
// message object, at the entry's top level, and must bring its own leading comma. Doubled braces
// are literal ones for fmt.
std::string claude_line(std::string_view id, std::int64_t at, std::string_view counts, std::string_view extra = "") {
  return fmt::format(
      R"({{"type":"assistant","sessionId":"s1","cwd":"/work/app","requestId":"r-{}","timestamp":"{}",)"
      R"("message":{{"id":"{}","model":"claude-sonnet-4-5","usage":{{{}}}}}{}}})",
      id, utc_timestamp_millis(at), id, counts, extra);
}

// Restores both times to the nanosecond, in the order `utimensat` expects: access, then
// modification. Call it after the last write, which would set a new modification time.
void keep_times(const fs::path& path, const struct stat& before) {
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class UsageHistoryEndToEnd : public ::testing::Test {
 protected:
  // The price cache, the curl answers and the environment are all in place before the daemon
  // starts.
  void SetUp() override {
    fs::create_directories(scratch_.path() / "curl");
    // Every price request fails: the fresh cache below must serve.
    write_text(scratch_.path() / "curl" / "answers.json", R"([{"stdout":"HTTP/2 404\r\n\r\n"}])");
    const auto data = home_.data() / "Tindlewharf";
    fs::create_directories(data);
    // The expected costs below show the order of the rates: uncached input, output, cached input,
    // cache creation. Stamping the cache with the current time is what makes it fresh.
    write_text(data / "usage-model-rates.json",
               fmt::format(R"({{"fetched_at_ms":{},"rates":{{"claude-sonnet-4-5":[1,2,0.5,1.5],"gpt-5":[0.25,1,0.125,0.25]}}}})",
                           now_ms()));
    // In a POSIX TZ value the sign counts westward, so JST-9 means nine hours ahead of UTC,
    // matching `tokyo_day`.
    daemon_ = std::make_unique<DaemonProcess>(
        home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON,
                             .env = {"ORVO_FAKE_CURL_DIR=" + (scratch_.path() / "curl").string(), "TZ=JST-9",
                                     "CLAUDE_CONFIG_DIR=" + claude_dir().string(),
                                     "CODEX_HOME=" + codex_dir().string()}});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    client_ = std::make_unique<Client>(*ready);
  }

  fs::path claude_dir() const { return scratch_.path() / "claude"; }
  fs::path codex_dir() const { return scratch_.path() / "codex"; }

  // Asks for seven days with /work as the one project root; the logs' folders, /work/app and
  // /work/cli, both lie below it.
  json::Value history() {
    const auto response = client_->request(
        new_uuid(), new_uuid(), R"({"type":"loadUsageHistory","window":{"trailingDays":7},"projectRoots":["/work"]})");
    EXPECT_EQ(error(response), "");
    return *payload(response).find("history");
  }

  // Destruction runs upwards: the client and the daemon are gone before the scratch and home
  // folders they use.
  TempHome home_;
  test_support::TempDir scratch_{"orvo-usage-e2e"};
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<Client> client_;
};

// Checks every figure of a first scan by hand-worked sums, then changes the logs in two ways: one
// that the log cache must not notice and one that it must.
TEST_F(UsageHistoryEndToEnd, FiguresAndTheLogCache) {
  const std::int64_t now = now_ms();
  // The three entries lie one to three hours back, well inside the window even when midnight in
  // Tokyo falls between them.
  const std::int64_t a_at = now - 3 * 3'600'000;
  const std::int64_t b_at = now - 2 * 3'600'000;
  const std::int64_t c_at = now - 1 * 3'600'000;
  const fs::path transcript = claude_dir() / "projects" / "-work-app" / "s1.jsonl";
  fs::create_directories(transcript.parent_path());
  // (0.5×20 + 1×10) + 1.5×30 + 2×40 = 145; then a reported cost of 7.
  write_text(transcript,
             claude_line("m1", a_at, R"("input_tokens":10,"cache_read_input_tokens":20,"cache_creation_input_tokens":30,"output_tokens":40)") +
                 "\n" +
                 claude_line("m2", b_at, R"("input_tokens":1,"cache_read_input_tokens":2,"output_tokens":3)",
                             R"(,"costUSD":7)") +
                 "\n");
  // Uncached 1000 − 200 = 800: (0.125×200 + 0.25×800) + 1×100 = 325.
  const fs::path rollout = codex_dir() / "sessions" / "2026" / "01" / "01" / "rollout-1.jsonl";
  fs::create_directories(rollout.parent_path());
  // The figures need all three lines: the first gives the session and its folder, the second the
  // model, the third the counts. `{0}` puts the same timestamp into each.
  write_text(rollout,
             fmt::format(R"({{"timestamp":"{0}","type":"session_meta","payload":{{"id":"c1","cwd":"/work/cli","forked_from_id":null}}}})"
                         "\n"
                         R"({{"timestamp":"{0}","type":"turn_context","payload":{{"model":"gpt-5"}}}})"
                         "\n"
                         R"({{"timestamp":"{0}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":1000,"cached_input_tokens":200,"output_tokens":100}}}}}}}})"
                         "\n",
                         utc_timestamp_millis(c_at)));

  auto first = history();
  // Summed over the three entries: uncached 10 + 1 + 800 = 811, cached 20 + 2 + 200 = 222, created
  // 30, output 40 + 3 + 100 = 143. Together these make the 1206 below.
  EXPECT_EQ(json::to_string(*first.find("totals")),
            R"({"uncachedInput":811,"cachedInput":222,"cacheCreation":30,"output":143,"reasoning":0})");
  EXPECT_EQ(first.find("totalTokens")->as_u64(), 1206u);
  // 145 for m1, the reported 7 for m2 and 325 for the rollout. The reported cost replaces the one
  // from the rates.
  EXPECT_DOUBLE_EQ(first.find("costUsd")->as_f64(), 477);
  EXPECT_EQ(first.find("records")->as_u64(), 3u);
  EXPECT_EQ(first.find("sessions")->as_u64(), 2u);
  EXPECT_EQ(json::to_string(*first.find("window")), R"({"trailingDays":7})");
  EXPECT_EQ(first.find("untilDay")->as_string(), tokyo_day(now));
  // The price request can only get a 404 here, so the rates must have come from the prepared file.
  EXPECT_EQ(first.find("pricing")->as_string(), "cached");
  EXPECT_EQ(first.find("scannedFiles")->as_u64(), 2u);
  const auto& projects = first.find("projects")->as_array();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].find("path")->as_string(), "/work");
  // The day of the newest entry, not of the request: just after midnight in Tokyo the two differ.
  EXPECT_EQ(projects[0].find("lastDay")->as_string(), tokyo_day(c_at));
  // Ordered by cost, highest first; the Claude figure is 145 + 7.
  EXPECT_EQ(json::to_string(*projects[0].find("topModels")), R"([["gpt-5",325.0],["claude-sonnet-4-5",152.0]])");
  // The shares count records, not money: one of three carried its own cost and two were priced.
  // Savings are cached tokens times the gap between the two input rates: 20 × 0.5 + 2 × 0.5 + 200
  // × 0.125 = 36, so m2 adds to them despite its reported cost.
  EXPECT_EQ(json::to_string(*first.find("quality")),
            R"({"providerReportedShare":0.3333333333333333,"modelPricedShare":0.6666666666666666,"unpricedShare":0.0,"cacheSavingsUsd":36.0})");

  // Other counts, the same size and times: the cache answers.
  struct stat before {};
  // Taken before the rewrite, so that `keep_times` can put the old times back.
  ASSERT_EQ(::stat(transcript.c_str(), &before), 0);
  std::string text = test_support::read_text(transcript);
  // The pattern is 17 characters long and so is its replacement, which keeps the file size. The
  // opening quote keeps it from matching inside "cache_read_input_tokens".
  text.replace(text.find(R"("input_tokens":10)"), 17, R"("input_tokens":99)");
  write_text(transcript, text);
  keep_times(transcript, before);
  auto second = history();
  // A new read would show 89 more tokens, 1295 in all, and a cost of 566.
  EXPECT_EQ(second.find("totalTokens")->as_u64(), 1206u);
  EXPECT_DOUBLE_EQ(second.find("costUsd")->as_f64(), 477);

  // A rollout that grew is read again: 0.25×500 + 1×10 = 135 more.
  std::string grown = test_support::read_text(rollout);
  // Without a cached count all 500 input tokens are uncached. The entry names no model, so the
  // earlier turn_context line has to supply it.
  grown += fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":500,"output_tokens":10}}}}}}}})"
      "\n",
      utc_timestamp_millis(c_at + 1000));
  write_text(rollout, grown);
  auto third = history();
  EXPECT_EQ(third.find("records")->as_u64(), 4u);
  // 1206 + 500 + 10 = 1716, and the cost becomes 477 + 135 = 612. The transcript still counts with
  // its old figures.
  EXPECT_EQ(third.find("totalTokens")->as_u64(), 1716u);
  EXPECT_DOUBLE_EQ(third.find("costUsd")->as_f64(), 612);
}

// A FIFO among the Claude Code transcripts and another among the Codex
// logs, which no writer ever opens, and two history requests sent at once:
// both are answered, alike, and the daemon serves the next request. The
// bound is far above a scan of three small files, even under a sanitizer.
TEST_F(UsageHistoryEndToEnd, FifosAmongTheLogsStallNoRequest) {
  const std::int64_t at = now_ms() - 3'600'000;
  const fs::path project = claude_dir() / "projects" / "-work-app";
  fs::create_directories(project);
  write_text(project / "s1.jsonl", claude_line("m1", at, R"("input_tokens":10,"output_tokens":40)") + "\n");
  // Opening a FIFO for reading normally blocks until a writer opens it, so a plain open during the
  // scan would hang. The names follow the pattern of real logs, which makes the scan consider
  // them.
  ASSERT_EQ(::mkfifo((project / "planted.jsonl").c_str(), 0600), 0);
  const fs::path day = codex_dir() / "sessions" / "2026" / "01" / "01";
  fs::create_directories(day);
  ASSERT_EQ(::mkfifo((day / "rollout-planted.jsonl").c_str(), 0600), 0);

  const std::string command = R"({"type":"loadUsageHistory","window":{"trailingDays":7},"projectRoots":["/work"]})";
  // Both requests go out before any answer is read, so the daemon has them pending together.
  const std::string first = client_->send(new_uuid(), new_uuid(), command);
  const std::string second = client_->send(new_uuid(), new_uuid(), command);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<json::Value> histories;
  // One deadline covers both answers. On a timeout the daemon's threads are printed, to show where
  // a scan is stuck.
  for (const auto& id : {first, second}) {
    auto answer = client_->response_by(id, deadline);
    ASSERT_TRUE(answer) << "no answer; the daemon's threads:\n" << daemon_->threads();
    ASSERT_EQ(error(*answer), "") << answer->text;
    histories.push_back(*payload(*answer).find("history"));
  }
  for (auto& history : histories) {
    // The one regular file gives one record of 10 + 40 = 50 tokens. The FIFOs add no records but
    // do count among the three scanned files.
    EXPECT_EQ(history.find("records")->as_u64(), 1u) << json::to_string(history);
    EXPECT_EQ(history.find("totalTokens")->as_u64(), 50u) << json::to_string(history);
    EXPECT_EQ(history.find("scannedFiles")->as_u64(), 3u) << json::to_string(history);
    // The duration may differ between two scans, so it is removed before the texts are compared.
    std::erase_if(history.as_object(), [](const json::Member& member) { return member.key == "scanDuration"; });
  }
  EXPECT_EQ(json::to_string(histories[0]), json::to_string(histories[1]));
  EXPECT_EQ(history().find("records")->as_u64(), 1u);
}

}  // namespace
}  // namespace orvo::e2e
