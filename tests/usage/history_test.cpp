/*
 * Checks the usage history from its parts up to the whole report: which calendar days a range
 * covers, how old a log file may be, and how a scan sums, prices and groups records. The
 * UsageHistoryScan fixture holds a temporary home, the cache, the rates, a fixed clock and a UTC
 * zone; tests write logs under that home, then scan. The last test runs two scans on one cache
 * from two threads and judges their order by the questions they ask of the clock and the
 * environment.
 */
#include "usage/history.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/usage/usage_log_fixture.hpp"
#include "usage/rfc3339.hpp"

namespace orvo::usage {
namespace {

namespace chr = std::chrono;
namespace ur = protocol::usage_range;
using test::ClaudeLine;
using test::codex_meta;
using test::codex_tokens;
using test::codex_turn;
using test::log_lines;
using test::write_log;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  // The C library may keep the zone it read earlier, so tzset must follow the change of TZ. The
  // setting holds for the whole process. Objects may be nested: they are destroyed in reverse
  // order, so the inner one puts back the zone of the outer one.
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string at once, since the setenv below may invalidate the pointer from getenv.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string and is restored
  // by unsetenv.
  std::optional<std::string> old_;
};

CalendarDay calendar_day(int y, unsigned m, unsigned d) { return CalendarDay(chr::year(y), chr::month(m), chr::day(d)); }
// The text must be a valid timestamp with a zone, because the parse result is dereferenced
// unchecked.
std::int64_t instant_of(std::string_view text) { return *parse_rfc3339_millis(text); }

TEST(UsageWindow, DaysOfEachRange) {
  struct Case {
    UsageHistoryRange range;
    CalendarDay today;
    UsageWindow want;
  };
  // Today is part of the count: 30 days up to 20 March are 20 days of March and the 10 from 19 to
  // 28 February. A count of 0 acts as 1. Months{3} takes the current month and the two before it,
  // so from 10 February 2026 it reaches back to 1 December 2025. LastMonth on 31 March 2024 must
  // end on 29 February, not on a 31st that does not exist.
  const Case cases[] = {
      {ur::TrailingDays{0}, calendar_day(2026, 3, 20), {calendar_day(2026, 3, 20), calendar_day(2026, 3, 20)}},
      {ur::TrailingDays{1}, calendar_day(2026, 3, 20), {calendar_day(2026, 3, 20), calendar_day(2026, 3, 20)}},
      {ur::TrailingDays{30}, calendar_day(2026, 3, 20), {calendar_day(2026, 2, 19), calendar_day(2026, 3, 20)}},
      {ur::LastMonth{}, calendar_day(2026, 1, 15), {calendar_day(2025, 12, 1), calendar_day(2025, 12, 31)}},
      {ur::LastMonth{}, calendar_day(2024, 3, 31), {calendar_day(2024, 2, 1), calendar_day(2024, 2, 29)}},
      {ur::Months{3}, calendar_day(2026, 5, 10), {calendar_day(2026, 3, 1), calendar_day(2026, 5, 10)}},
      {ur::Months{3}, calendar_day(2026, 2, 10), {calendar_day(2025, 12, 1), calendar_day(2026, 2, 10)}},
      {ur::Months{0}, calendar_day(2026, 5, 10), {calendar_day(2026, 5, 1), calendar_day(2026, 5, 10)}},
      {ur::ThisMonth{}, calendar_day(2026, 5, 10), {calendar_day(2026, 5, 1), calendar_day(2026, 5, 10)}},
      // Past 1970 the window is clamped: no log is older.
      {ur::TrailingDays{4'294'967'295u}, calendar_day(2026, 5, 10), {calendar_day(1970, 1, 1), calendar_day(2026, 5, 10)}},
      {ur::Months{4'294'967'295u}, calendar_day(2026, 5, 10), {calendar_day(1970, 1, 1), calendar_day(2026, 5, 10)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_usage_window(c.range, c.today), c.want) << json::to_string(c.range).value_or("?");
  }
}

TEST(UsageWindow, LocalDaysAndTheFileCutoff) {
  {
    // In this notation the sign is reversed: JST-9 is nine hours ahead of UTC. So 23:30 UTC falls
    // at 08:30 the next day, while 14:59:59.999 UTC is the last millisecond of the same day.
    const ScopedTimeZone zone("JST-9");
    EXPECT_EQ(local_day_of(instant_of("2026-03-10T23:30:00Z")), calendar_day(2026, 3, 11));
    EXPECT_EQ(local_day_of(instant_of("2026-03-10T14:59:59.999Z")), calendar_day(2026, 3, 10));
    // Midnight in Tokyo is 15:00 UTC the day before; then 36 hours earlier.
    EXPECT_EQ(usage_file_cutoff({calendar_day(2026, 3, 11), calendar_day(2026, 3, 12)}, 0),
              instant_of("2026-03-10T15:00:00Z") - 36 * 3'600'000);
  }
  // Summer time starts at midnight on the first Sunday of November (skipping
  // to 01:00) and ends at 01:00 on the third Sunday of February (back to
  // midnight, which so occurs twice).
  const ScopedTimeZone zone("AAA3BBB,M11.1.0/0,M2.3.0/1");
  // On 15 February 2026 midnight occurs first in summer time, at 02:00 UTC, and again an hour
  // later in standard time, at 03:00 UTC. The cutoff must take the earlier one, or the first hour
  // of the day would be lost from the window.
  EXPECT_EQ(usage_file_cutoff({calendar_day(2026, 2, 15), calendar_day(2026, 2, 20)}, 0), instant_of("2026-02-15T02:00:00Z") - 36 * 3'600'000);
  const std::int64_t now = instant_of("2026-11-05T12:00:00Z");
  // Midnight of 1 November 2026 does not exist in this zone, so the cutoff counts back from the
  // clock instead: four days from 1 to 5 November, then the usual 36 hours. That gives 31 October
  // at 00:00 UTC, still before the window begins.
  EXPECT_EQ(usage_file_cutoff({calendar_day(2026, 11, 1), calendar_day(2026, 11, 5)}, now), now - 4 * 86'400'000LL - 36 * 3'600'000);
  // The window starts and ends on the same day, a distance of 0, yet one whole day is taken off.
  EXPECT_EQ(usage_file_cutoff({calendar_day(2026, 11, 1), calendar_day(2026, 11, 1)}, now), now - 86'400'000LL - 36 * 3'600'000);
}

class UsageHistoryScan : public ::testing::Test {
 protected:
  // Only HOME is answered, so a CODEX_HOME or CLAUDE_CONFIG_DIR of the machine running the test
  // cannot lead the scan to real logs. The cache is the fixture's, so a second scan in one test
  // meets what the first left there.
  protocol::UsageHistory scan(const UsageHistoryRange& range, std::vector<std::filesystem::path> roots = {}) {
    const UsageHistorySystem system{
        .env = [this](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home().string();
          return std::nullopt;
        },
        .now_ms = [this] { return now_; }};
    return scan_usage_history(cache_, rates_, range, roots, system);
  }
  std::filesystem::path home() const { return dir_.path(); }
  std::filesystem::path claude(std::string_view name) const { return home() / ".claude/projects" / name; }
  std::filesystem::path codex(std::string_view name) const { return home() / ".codex/sessions" / name; }

  test_support::TempDir dir_{"orvo-usage-history"};
  UsageLogCache cache_;
  // The four rates are for input, output, cache reads and cache creation, in that order, as the
  // sums worked out below show. They are sums of powers of two, so products with small counts are
  // exact.
  ModelRateTable rates_{.rates = {{"claude-sonnet-4-5", {1, 2, 0.5, 1.5}}, {"gpt-5", {0.25, 1, 0.125, 0.25}}},
                        .source = PricingSource::cached};
  std::int64_t now_ = instant_of("2026-03-20T12:00:00Z");
  // Fixes the days to UTC wherever the test runs; a test may put another zone on top of it.
  ScopedTimeZone zone_{"UTC0"};
};

TEST_F(UsageHistoryScan, NoLogsAtAll) {
  // Without rates the report must say that pricing is unavailable.
  rates_ = {};
  const auto history = scan(ur::TrailingDays{7});
  protocol::UsageHistory want;
  want.window = ur::TrailingDays{7};
  want.since_day = calendar_day(2026, 3, 14);
  want.until_day = calendar_day(2026, 3, 20);
  want.pricing = PricingSource::unavailable;
  // The duration is measured and differs on each run, so it is taken from the result. The
  // remaining fields are compared, which also shows that missing log folders give no error.
  want.scan_duration = history.scan_duration;
  EXPECT_EQ(history, want);
}

// Figures worked out by hand; the lines are described where they are written.
TEST_F(UsageHistoryScan, TotalsTablesAndShares) {
  // The counts are input, cache read, cache creation and output. The request id is fixed, so the
  // message id alone tells calls apart.
  auto claude_line = [](std::string id, std::string timestamp, std::string model, std::string session,
                        std::string cwd, std::array<std::uint64_t, 4> counts, std::optional<std::string> cost = {}) {
    ClaudeLine line{.timestamp = std::move(timestamp), .model = std::move(model), .id = std::move(id),
                    .request_id = "r", .session = std::move(session), .cwd = std::move(cwd),
                    .input = counts[0], .cache_read = counts[1], .cache_creation = counts[2], .output = counts[3],
                    .cost = std::move(cost)};
    return line.text();
  };
  // Priced: (0.5×20 + 1×10) + 1.5×30 + 2×40 = 145, saving (1−0.5)×20 = 10.
  const std::string first = claude_line("a", "2026-03-10T12:00:00Z", "claude-sonnet-4-5", "s1", "/work/app/src", {10, 20, 30, 40});
  write_log(claude("p1/a.jsonl"),
            log_lines({first,
                       // Its own cost, 7; the saving still counts: 0.5×2 = 1.
                       claude_line("b", "2026-03-11T12:00:00Z", "claude-sonnet-4-5", "s1", "/work", {1, 2, 0, 3}, "7"),
                       // A family name: unpriced.
                       claude_line("c", "2026-03-11T13:00:00Z", "opus", "s2", "", {5, 0, 0, 5}),
                       // Before the window.
                       claude_line("d", "2026-01-05T12:00:00Z", "claude-sonnet-4-5", "s1", "/work", {1000, 0, 0, 0}),
                       // 0.25×4 + 1×4 = 5.
                       claude_line("e", "2026-03-12T09:00:00Z", "gpt-5", "s1", "/work/app", {4, 0, 0, 4})}),
            now_);
  // The same call in another transcript counts once.
  write_log(claude("p2/b.jsonl"), log_lines({first}), now_);
  // (0.125×200 + 0.25×800) + 1×100 = 325, saving (0.25−0.125)×200 = 25.
  write_log(codex("2026/03/12/rollout.jsonl"),
            log_lines({codex_meta("c1", "2026-03-12T09:59:00Z", "", "/work/app"), codex_turn("gpt-5"),
                       codex_tokens("2026-03-12T10:00:00Z", 1000, 200, 100)}),
            now_);
  // Last modified long before the window, so this file is skipped by its time and shows up only in
  // skipped_files.
  write_log(codex("2025/01/01/old.jsonl"), log_lines({codex_turn("gpt-5")}), instant_of("2025-01-01T00:00:00Z"));

  // The roots are nested on purpose: a folder below both belongs to the deeper one, so
  // /work/app/src counts for /work/app.
  const auto history = scan(ur::TrailingDays{30}, {"/work", "/work/app"});
  using protocol::UsageByProvider;
  using protocol::UsageCostTokens;
  EXPECT_EQ(history.since_day, calendar_day(2026, 2, 19));
  EXPECT_EQ(history.until_day, calendar_day(2026, 3, 20));
  // Uncached input is 10+1+5+4+800 = 820, cache reads are 20+2+200 = 222 and output is
  // 40+3+5+4+100 = 152. With the 30 of cache creation that makes 1224.
  EXPECT_EQ(history.totals, (protocol::UsageTokenTotals{820, 222, 30, 152, 0}));
  EXPECT_EQ(history.total_tokens, 1224u);
  // 145+7+0+5+325, the unpriced call adding tokens but no cost.
  EXPECT_DOUBLE_EQ(history.cost_usd, 482);
  EXPECT_EQ(history.records, 5u);
  EXPECT_EQ(history.sessions, 3u);
  // Ordered by cost, highest first. The two fractions are the share of the cost and the share of
  // the tokens.
  EXPECT_EQ(history.providers,
            (std::vector<protocol::UsageProviderSummary>{
                {UsageProvider::codex, 325, 1100, 325.0 / 482, 1100.0 / 1224},
                {UsageProvider::claude, 157, 124, 157.0 / 482, 124.0 / 1224}}));
  // A model is listed per provider, so gpt-5 appears twice, with 325 and with 5. The Claude model
  // joins the priced call and the one with its own cost: 145+7 = 152.
  EXPECT_EQ(history.models, (std::vector<protocol::UsageModelSummary>{
                                {UsageProvider::codex, "gpt-5", 325, 1100, 325.0 / 482},
                                {UsageProvider::claude, "claude-sonnet-4-5", 152, 106, 152.0 / 482},
                                {UsageProvider::claude, "gpt-5", 5, 8, 5.0 / 482},
                                {UsageProvider::claude, "opus", 0, 10, 0}}));
  // Days run from oldest to newest and those without records are left out. On 11 March the 16
  // tokens are 6 from the call with its own cost and 10 from the unpriced one.
  EXPECT_EQ(history.daily,
            (std::vector<protocol::UsageDay>{
                {calendar_day(2026, 3, 10), 145, 100, UsageByProvider{UsageCostTokens{145, 100}, UsageCostTokens{}}},
                {calendar_day(2026, 3, 11), 7, 16, UsageByProvider{UsageCostTokens{7, 16}, UsageCostTokens{}}},
                {calendar_day(2026, 3, 12), 330, 1108, UsageByProvider{UsageCostTokens{5, 8}, UsageCostTokens{325, 1100}}}}));
  // gpt-5 of both providers is one pair.
  EXPECT_EQ(history.months, (std::vector<protocol::UsageMonth>{
                                {calendar_day(2026, 3, 1), 482, 1224,
                                 UsageByProvider{UsageCostTokens{157, 124}, UsageCostTokens{325, 1100}}, 3, 3,
                                 {{"gpt-5", 330}, {"claude-sonnet-4-5", 152}, {"opus", 0}}}}));
  // The first project gathers 145+5 from Claude and 325 from Codex, in two sessions, s1 and c1.
  // The record without a cwd keeps its own entry with an empty path and is not dropped.
  EXPECT_EQ(history.projects,
            (std::vector<protocol::UsageProject>{
                {"/work/app", 475, 1208, UsageByProvider{UsageCostTokens{150, 108}, UsageCostTokens{325, 1100}}, 2,
                 475.0 / 482, calendar_day(2026, 3, 12), {{"gpt-5", 330}, {"claude-sonnet-4-5", 145}}},
                {"/work", 7, 6, UsageByProvider{UsageCostTokens{7, 6}, UsageCostTokens{}}, 1, 7.0 / 482,
                 calendar_day(2026, 3, 11), {{"claude-sonnet-4-5", 7}}},
                {"", 0, 10, UsageByProvider{UsageCostTokens{0, 10}, UsageCostTokens{}}, 1, 0, calendar_day(2026, 3, 11),
                 {{"opus", 0}}}}));
  // Of five records three are priced from the table, one brings its own cost and one has no rate,
  // hence 0.6 and twice 0.2. The savings are 10+1+25 = 36.
  EXPECT_EQ(history.quality, (protocol::UsageQuality{0.2, 0.6, 0.2, 36}));
  EXPECT_EQ(history.pricing, PricingSource::cached);
  EXPECT_EQ(history.scanned_files, 3u);
  EXPECT_EQ(history.skipped_files, 1u);
  EXPECT_TRUE(history.errors.empty());

  // Without roots each cwd is its own project.
  std::vector<std::string> paths;
  // The temporary history lives as long as the loop, because the loop binds directly to one of its
  // members. The cache already holds these files, so the scan also shows that the earlier roots
  // were not stored with the records.
  for (const auto& project : scan(ur::TrailingDays{30}).projects) paths.push_back(project.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/work/app", "/work/app/src", "/work", ""}));
}

TEST_F(UsageHistoryScan, ZeroTokenMonthsAndLocalDays) {
  // A call with no tokens still counts as a record and gives its day an entry, but it does not
  // make the day active.
  ClaudeLine zero{.timestamp = "2026-02-25T10:00:00Z", .id = "z", .input = 0, .cache_read = 0, .cache_creation = 0,
                  .output = 0};
  // 23:30 UTC is the next morning in Tokyo.
  ClaudeLine late{.timestamp = "2026-03-10T23:30:00Z", .id = "late"};
  write_log(claude("p/a.jsonl"), log_lines({zero.text(), late.text()}), now_);
  // Replaces the fixture's UTC until the end of this test.
  const ScopedTimeZone zone("JST-9");
  const auto history = scan(ur::Months{2});
  EXPECT_EQ(history.since_day, calendar_day(2026, 2, 1));
  ASSERT_EQ(history.months.size(), 2u);
  EXPECT_EQ(history.months[0].first_day, calendar_day(2026, 2, 1));
  EXPECT_EQ(history.months[0].active_days, 0u);
  EXPECT_EQ(history.months[0].total_tokens, 0u);
  EXPECT_EQ(history.months[1].active_days, 1u);
  ASSERT_EQ(history.daily.size(), 2u);
  EXPECT_EQ(history.daily[1].day, calendar_day(2026, 3, 11));
  EXPECT_EQ(history.records, 2u);
  // Both lines carry the default session id.
  EXPECT_EQ(history.sessions, 1u);
}

TEST_F(UsageHistoryScan, RootsThatAreMissingOrNotFolders) {
  // CODEX_HOME names a folder that does not exist; the Claude root is a file.
  std::filesystem::create_directories(home() / ".claude");
  test_support::write_text(home() / ".claude/projects", "");
  // Built by hand because the fixture's own lookup answers nothing but HOME. The variable must win
  // over the profile folder here, so the missing folder is really the one looked at.
  const UsageHistorySystem system{.env = [this](std::string_view name) -> std::optional<std::string> {
                                    if (name == "HOME") return home().string();
                                    if (name == "CODEX_HOME") return (home() / "nowhere").string();
                                    return std::nullopt;
                                  },
                                  .now_ms = [this] { return now_; }};
  const auto history = scan_usage_history(cache_, rates_, ur::ThisMonth{}, {}, system);
  EXPECT_TRUE(history.errors.empty());
  EXPECT_EQ(history.scanned_files, 0u);
}

// Whether thread `tid` of this process sleeps in a futex wait, as a thread
// does that waits for a mutex another thread holds; nothing when the kernel
// does not tell.
std::optional<bool> sleeps_in_futex(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!syscall) return std::nullopt;
  long number = -1;  // the file reads "running" while the thread runs
  // When the text is not a number the read fails and the answer is false, meaning known and not
  // asleep. The read comes first, so the number is compared only after a successful one.
  return static_cast<bool>(syscall >> number) && number == SYS_futex;
}

// Two scans of one cache made at once: the second begins only once the
// first has finished, and both answer alike. The clock and the environment
// are the scan's first and last questions, so the order of their calls shows
// whether the scans overlapped. The first scan is held at its clock until
// the second one sleeps on a lock (or, were there none, has begun beside
// it). A FIFO among each provider's logs, which no writer ever opens, stalls
// neither scan.
TEST_F(UsageHistoryScan, ScansMadeAtOnceRunOneAfterTheOther) {
  write_log(claude("p/a.jsonl"), log_lines({ClaudeLine{}.text()}), now_);
  write_log(codex("2026/03/12/rollout.jsonl"),
            log_lines({codex_meta("c1", "2026-03-12T09:59:00Z"), codex_turn("gpt-5"),
                       codex_tokens("2026-03-12T10:00:00Z", 1000, 200, 100)}),
            now_);
  for (const auto& fifo : {claude("p/fifo.jsonl"), codex("2026/03/12/fifo.jsonl")}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    // Set to the test's clock, so the FIFOs pass the cutoff and are truly tried, whatever the real
    // time is.
    test::set_modified_ms(fifo, now_);
  }

  // One deadline serves all the timed waits, so a scan that never gets going fails the test
  // instead of hanging there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;  // "<scan> <question>", in the order asked
  bool first_held = false;
  bool release_first = false;
  // Must be called with the mutex held, because it changes the shared list.
  auto seen = [&](const std::string& call) {
    calls.push_back(call);
    changed.notify_all();
  };
  auto system_of = [&](const std::string& scan) {
    return UsageHistorySystem{
        .env = [&, scan](std::string_view name) -> std::optional<std::string> {
          std::lock_guard lock(mutex);
          seen(scan + " " + std::string(name));
          if (name == "HOME") return home().string();
          return std::nullopt;
        },
        .now_ms = [&, scan] {
          // A unique_lock, because the wait below has to give the mutex up. Otherwise neither the
          // test nor the second scan's callbacks could go on while the first is held.
          std::unique_lock lock(mutex);
          seen(scan + " clock");
          if (scan == "first") {
            first_held = true;
            changed.notify_all();
            changed.wait_until(lock, deadline, [&] { return release_first; });
          }
          return now_;
        }};
  };
  // Reads the shared list, so the caller must hold the mutex.
  auto second_began = [&] {
    return std::ranges::any_of(calls, [](const std::string& call) { return call.starts_with("second "); });
  };

  std::optional<protocol::UsageHistory> first_history;
  std::optional<protocol::UsageHistory> second_history;
  std::thread first([&] { first_history = scan_usage_history(cache_, rates_, ur::TrailingDays{30}, {}, system_of("first")); });
  {
    std::unique_lock lock(mutex);
    // EXPECT and not ASSERT: returning from here would destroy a thread that is not joined, which
    // ends the whole program. The same holds up to the joins below.
    EXPECT_TRUE(changed.wait_until(lock, deadline, [&] { return first_held; })) << "the first scan never began";
  }
  // Zero until the second thread has stored its kernel id, the one /proc uses.
  std::atomic<pid_t> second_tid{0};
  std::thread second([&] {
    second_tid = ::gettid();
    second_history = scan_usage_history(cache_, rates_, ur::TrailingDays{30}, {}, system_of("second"));
  });
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock ends with this block, so the loop does not itself make the second thread wait for
      // the mutex while it is being watched.
      std::unique_lock lock(mutex);
      if (second_began()) break;
    }
    if (const pid_t tid = second_tid; tid != 0) {
      // Where the kernel does not tell, the order below is still checked.
      if (sleeps_in_futex(tid).value_or(true)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    // Changed under the mutex, so the first scan cannot miss it between testing the flag and going
    // to sleep.
    std::lock_guard lock(mutex);
    release_first = true;
  }
  changed.notify_all();
  first.join();
  second.join();

  // Every call of the first scan, then every call of the second.
  std::vector<std::string> first_calls;
  std::vector<std::string> second_calls;
  // Counts the places where the caller changes. Two blocks in a row give 1; first, second, first
  // would give 2 and betray an overlap.
  std::size_t switches = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const bool of_first = calls[i].starts_with("first ");
    (of_first ? first_calls : second_calls).push_back(calls[i].substr(calls[i].find(' ') + 1));
    if (i > 0 && of_first != calls[i - 1].starts_with("first ")) ++switches;
  }
  const std::string order = ::testing::PrintToString(calls);
  EXPECT_TRUE(!calls.empty() && calls.front().starts_with("first ")) << order;
  EXPECT_EQ(switches, 1u) << order;
  EXPECT_EQ(first_calls, second_calls) << order;
  // With a single question per scan, an overlap after that question could not be seen.
  EXPECT_GT(first_calls.size(), 1u) << order;

  ASSERT_TRUE(first_history && second_history);
  EXPECT_EQ(first_history->records, 2u);
  // Two logs and two FIFOs: a file that cannot be read still counts as scanned.
  EXPECT_EQ(first_history->scanned_files, 4u);
  // 10+20+30+40 from the Claude line and 1000+100 from Codex, whose 200 cached tokens are part of
  // the 1000.
  EXPECT_EQ(first_history->total_tokens, 1200u);
  second_history->scan_duration = first_history->scan_duration;
  EXPECT_EQ(*second_history, *first_history);
}

}  // namespace
}  // namespace orvo::usage
