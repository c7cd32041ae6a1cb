/*
 * Checks how usage logs are found, read and remembered: the folder walk with its cutoff, the
 * choice of the log root, the line rules of the Claude and Codex formats, the cache, and the
 * handling of files that cannot be read. Parsing tests hand lines directly to read_usage_log_text
 * through two helpers, while the others write real files with set modification times. The cache
 * tests turn a file's current size and time into a stamp before asking for its records, since that
 * stamp decides whether the file is read again.
 */
#include "usage/logs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/usage/usage_log_fixture.hpp"
#include "usage/rfc3339.hpp"

namespace orvo::usage {
namespace {

using test::ClaudeLine;
using test::codex_meta;
using test::codex_tokens;
using test::codex_turn;
using test::log_lines;
using test::write_log;

// In milliseconds, like the modification times it is compared with.
constexpr std::int64_t kCutoff = 1'770'000'000'000;

// Lines go in as one file, so repeated calls among them are already removed from the result. A
// failed read is reported and gives an empty list, which lets the calling test carry on.
std::vector<UsageRecord> claude_records(const std::vector<std::string>& lines) {
  auto records = read_usage_log_text(log_lines(lines), UsageProvider::claude);
  EXPECT_TRUE(records);
  return records ? *records : std::vector<UsageRecord>{};
}

// Session, model and folder carry over from line to line, so the order of the lines matters here.
std::vector<UsageRecord> codex_records(const std::vector<std::string>& lines) {
  auto records = read_usage_log_text(log_lines(lines), UsageProvider::codex);
  EXPECT_TRUE(records);
  return records ? *records : std::vector<UsageRecord>{};
}

TEST(UsageLogWalk, OnlyJsonlFilesThroughRealFoldersAndAfterTheCutoff) {
  test_support::TempDir dir("orvo-usage-walk");
  const auto root = dir.path() / "root";
  // A file exactly at the cutoff is kept; old.jsonl below is one millisecond older and is skipped.
  write_log(root / "a.jsonl", "", kCutoff);
  // The suffix is matched with its case, and a name that is nothing but ".jsonl" does not qualify
  // either.
  write_log(root / "x.JSONL", "", kCutoff);
  write_log(root / ".jsonl", "", kCutoff);
  write_log(root / "notes.jsonl.txt", "", kCutoff);
  write_log(root / "one" / "two" / "three" / "deep.jsonl", "", kCutoff + 5);
  write_log(root / "old.jsonl", "", kCutoff - 1);
  write_log(root / "one" / "older.jsonl", "", 0);
  // A link to a folder is not descended, whatever it holds.
  write_log(dir.path() / "elsewhere" / "linked.jsonl", "", kCutoff);
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", root / "link");

  std::vector<UsageLogFile> files;
  const auto collected = collect_usage_log_files(root, kCutoff, files);
  // Only the two files that are too old count as skipped. Names that do not match and the linked
  // folder leave no trace in the number.
  EXPECT_EQ(collected.skipped, 2u);
  EXPECT_FALSE(collected.cut_short);
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(std::filesystem::relative(file.path, root).string());
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.jsonl", "one/two/three/deep.jsonl"}));
  for (const auto& file : files) {
    if (file.path.filename() == "deep.jsonl") {
      EXPECT_EQ(file.modified_ms, kCutoff + 5);
    }
  }
  files.clear();
  // A root that does not exist is an ordinary case: no files, nothing skipped.
  EXPECT_EQ(collect_usage_log_files(dir.path() / "missing", kCutoff, files).skipped, 0u);
  EXPECT_TRUE(files.empty());
}

TEST(UsageLogRoot, VariablesThenTheProfileFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    UsageProvider provider;
    std::optional<std::string> want;
  };
  // A variable set to an empty string counts as unset, but blanks inside a value are kept, so " /c
  // " becomes " /c /projects". The variable replaces the whole profile folder and only the last
  // part is added. CODEX_HOME has no effect on the Claude root.
  const Case cases[] = {
      {{{"HOME", "/h"}}, UsageProvider::claude, "/h/.claude/projects"},
      {{{"HOME", "/h"}}, UsageProvider::codex, "/h/.codex/sessions"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}}, UsageProvider::claude, "/h/.claude/projects"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", " /c "}}, UsageProvider::claude, " /c /projects"},
      {{{"HOME", "/h"}, {"CODEX_HOME", "/x"}}, UsageProvider::codex, "/x/sessions"},
      {{{"HOME", "/h"}, {"CODEX_HOME", "/x"}}, UsageProvider::claude, "/h/.claude/projects"},
  };
  for (const auto& c : cases) {
    // Holds a reference to the current case, so it must not outlive this turn of the loop.
    const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [key, value] : c.env)
        if (key == name) return value;
      return std::nullopt;
    };
    const auto root = usage_log_root(c.provider, env);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->string(), *c.want);
  }
}

TEST(ClaudeLog, LinesThatCountAndLinesPassedOver) {
  // Starts from a valid default line and lets the caller alter one field, so a rejected case fails
  // for that reason alone.
  auto with = [](auto change) {
    ClaudeLine line;
    change(line);
    return line.text();
  };
  const std::string base = ClaudeLine{}.text();
  struct Case {
    std::string name;
    std::string line;
    bool counted;
  };
  // Changes the raw text, for faults the line builder cannot express. The searched text must be
  // present, otherwise replace throws; only its first occurrence is changed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The case where usage is not an object moves the counts under another key, so the line stays
  // valid JSON and only the type is wrong. The one that is not JSON merely loses its last
  // character.
  const Case cases[] = {
      {"plain", base, true},
      // Valid and with usage, but the quoted key is spelled with an escape:
      // the substring test comes before any parse.
      {"usage key escaped", replaced(R"("usage")", R"("us\u0061ge")"), false},
      {"user line", replaced(R"("type":"assistant")", R"("type":"user")"), false},
      {"timestamp missing", replaced(R"("timestamp")", R"("time")"), false},
      {"timestamp without zone", with([](auto& l) { l.timestamp = "2026-03-10T12:00:00"; }), false},
      {"model empty", with([](auto& l) { l.model = ""; }), false},
      {"usage not an object", replaced(R"("usage":{)", R"("usage":7,"u":{)"), false},
      {"array line", "[" + base + "]", false},
      {"not JSON", base.substr(0, base.size() - 1), false},
      {"blanks around", " \t" + base + " \r", true},
  };
  for (const auto& c : cases) {
    // Read one line at a time: the lines share the same ids, so in one file the later ones would
    // be dropped as duplicates.
    EXPECT_EQ(claude_records({c.line}).size(), c.counted ? 1u : 0u) << c.name;
  }
}

TEST(ClaudeLog, RecordFieldsCountsAndCosts) {
  ClaudeLine line;
  // A reported cost of zero is still a reported cost and must not be mistaken for a missing one.
  line.cost = "0";
  auto records = claude_records({line.text()});
  ASSERT_EQ(records.size(), 1u);
  // The whole record is compared. The key joins message id and request id with a colon, and the
  // time is 12:00 UTC on 10 March 2026.
  const UsageRecord want{.cost_reported = true,
                         .reported_cost = 0,
                         .model = "claude-sonnet-4-5",
                         .session_id = "s1",
                         .cwd = "/work/app",
                         .dedup_key = "msg_1:req_1",
                         .timestamp_ms = 1'773'144'000'000,
                         .uncached_input = 10,
                         .cached_input = 20,
                         .cache_creation = 30,
                         .output = 40,
                         .reasoning = 0,
                         .provider = UsageProvider::claude};
  EXPECT_EQ(records[0], want);

  // Counts: fractions truncate, huge values saturate, the rest is 0.
  std::string odd = ClaudeLine{}.text();
  // Searching for the opening quote as well keeps "input_tokens" from matching inside
  // "cache_read_input_tokens". The value is replaced up to the next comma or brace, which suits
  // plain numbers only.
  auto set = [&](std::string_view key, std::string_view value) {
    const auto at = odd.find(std::string("\"") + std::string(key) + "\":");
    const auto start = odd.find(':', at) + 1;
    odd.replace(start, odd.find_first_of(",}", start) - start, value);
  };
  set("input_tokens", "12.9");
  set("cache_read_input_tokens", "-5");
  set("cache_creation_input_tokens", "\"30\"");
  set("output_tokens", "1e30");
  // Placed before the closing brace. The cost is a string here, so it does not count as reported.
  odd.insert(odd.size() - 1, R"(,"costUSD":"1.5")");
  records = claude_records({odd});
  ASSERT_EQ(records.size(), 1u);
  // 12.9 is cut to 12, while -5 and the quoted 30 both give 0. 1e30 does not fit in 64 bits and
  // becomes the largest value, where a plain conversion would be undefined.
  EXPECT_EQ(records[0].uncached_input, 12u);
  EXPECT_EQ(records[0].cached_input, 0u);
  EXPECT_EQ(records[0].cache_creation, 0u);
  EXPECT_EQ(records[0].output, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(records[0].cost_reported);
}

TEST(ClaudeLog, DeduplicationKeys) {
  auto line = [](std::optional<std::string> id, std::optional<std::string> request) {
    ClaudeLine l;
    l.id = std::move(id);
    l.request_id = std::move(request);
    return l.text();
  };
  // Only the exact repeat of m1 and r1 is removed. A missing half leaves its side of the colon
  // empty, so "m1:" is a different key. Two lines without either id have no key and both count,
  // giving five records from six lines.
  const auto records = claude_records({line("m1", "r1"), line("m1", "r1"), line("m1", std::nullopt),
                                       line(std::nullopt, "r2"), line(std::nullopt, std::nullopt),
                                       line(std::nullopt, std::nullopt)});
  std::vector<std::optional<std::string>> keys;
  for (const auto& r : records) keys.push_back(r.dedup_key);
  EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{"m1:r1", "m1:", ":r2", std::nullopt, std::nullopt}));
}

TEST(CodexLog, ModelSessionAndDuplicates) {
  // Token counts before a model is known, or while it is empty, give no record. The session comes
  // from the meta line and the folder from the latest turn that names one. Of the remaining counts
  // one repeats its predecessor, one is all zero and one has no info, which leaves two.
  const auto records = codex_records({
      codex_meta("sess-1", "2026-03-10T11:59:00Z"),
      codex_tokens("2026-03-10T12:00:01Z", 100, 0, 5),  // no model yet
      codex_turn(""),
      codex_tokens("2026-03-10T12:00:02Z", 101, 0, 5),  // the model is empty
      codex_turn("gpt-5-codex", "/work/other"),
      codex_tokens("2026-03-10T12:00:03Z", 100, 80, 20, R"(,"cache_write_input_tokens":30,"reasoning_output_tokens":50)"),
      codex_turn("gpt-5-codex"),
      // The same usage again, a line between: Codex repeats it when idle.
      codex_tokens("2026-03-10T12:00:04Z", 100, 80, 20, R"(,"cache_write_input_tokens":30,"reasoning_output_tokens":50)"),
      codex_tokens("2026-03-10T12:00:05Z", 0, 0, 0),  // all zero: nothing
      codex_tokens("2026-03-10T12:00:06Z", 500, 100, 7),
      R"({"timestamp":"2026-03-10T12:00:07Z","type":"event_msg","payload":{"type":"token_count","info":null}})",
  });
  ASSERT_EQ(records.size(), 2u);
  // Input includes the cached and the written tokens: 100-80-30 would be -10, so the uncached part
  // stops at 0 instead of wrapping around. Reasoning is part of the output, so 50 is cut to 20.
  const UsageRecord want{.model = "gpt-5-codex",
                         .session_id = "sess-1",
                         .cwd = "/work/other",
                         .timestamp_ms = 1'773'144'003'000,
                         .uncached_input = 0,
                         .cached_input = 80,
                         .cache_creation = 30,
                         .output = 20,
                         .reasoning = 20,
                         .provider = UsageProvider::codex};
  EXPECT_EQ(records[0], want);
  // 500-100, with no cache writes to take off.
  EXPECT_EQ(records[1].uncached_input, 400u);
  EXPECT_EQ(records[1].cached_input, 100u);
  // Codex repeats are recognised by comparing the usage, so these records carry no key.
  EXPECT_FALSE(records[1].dedup_key);
}

// A forked log replays its parent's lines after the parent's session_meta;
// they come in quick succession and must not count again.
TEST(CodexLog, ForkStatesAndTheReplayGap) {
  // Two ways for a log to be marked as forked: naming its parent directly, or being started as a
  // subagent. Either makes a later foreign session_meta begin a replay.
  const std::string fork = R"(,"forked_from_id":"parent")";
  const std::string subagent = R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"p"}}})";
  // The input grows by one on each call. Equal counts would be dropped by the rule for repeated
  // usage, and a case could then pass for the wrong reason.
  auto tokens = [n = 0](std::string_view timestamp) mutable {
    return codex_tokens(timestamp, 100 + n++, 0, 1);  // each usage differs
  };
  // A forked file becomes live at its first count that is not zero, unless a foreign session_meta
  // comes first and starts a replay. A long enough gap or the file's own session_meta ends the
  // replay, and live is final: later foreign lines and short gaps change nothing.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> recorded;  // timestamps of the records
  };
  const Case cases[] = {
      {"replayed lines within a second of each other are passed over",
       {codex_meta("child", "2026-03-10T10:00:00Z", fork), codex_turn("m"),
        codex_meta("parent", "2026-03-10T10:00:00Z"), tokens("2026-03-10T10:00:00.200Z"),
        tokens("2026-03-10T10:00:00.900Z"), tokens("2026-03-10T10:00:01.500Z"), tokens("2026-03-10T10:00:02.200Z"),
        tokens("2026-03-10T10:00:07.200Z"), tokens("2026-03-10T10:00:07.300Z")},
       {"2026-03-10T10:00:07.200Z", "2026-03-10T10:00:07.300Z"}},
      {"a timestamp before the reference is passed over too",
       {codex_meta("child", "2026-03-10T10:00:00Z", fork), codex_turn("m"),
        codex_meta("parent", "2026-03-10T10:00:00Z"), tokens("2026-03-10T09:00:00Z"),
        tokens("2026-03-10T09:00:05Z")},
       {"2026-03-10T09:00:05Z"}},
      {"the fork's own session_meta ends the replay",
       {codex_meta("child", "2026-03-10T10:00:00Z", subagent), codex_turn("m"),
        codex_meta("parent", "2026-03-10T10:00:00Z"), codex_meta("child", "2026-03-10T10:00:00Z"),
        tokens("2026-03-10T10:00:00.100Z")},
       {"2026-03-10T10:00:00.100Z"}},
      {"once live, a foreign session_meta changes nothing",
       {codex_meta("child", "2026-03-10T10:00:00Z", fork), codex_turn("m"), tokens("2026-03-10T10:00:00.100Z"),
        codex_meta("parent", "2026-03-10T10:00:01Z"), tokens("2026-03-10T10:00:03Z"),
        codex_meta("other", "2026-03-10T10:00:03Z"), tokens("2026-03-10T10:00:03.100Z")},
       {"2026-03-10T10:00:00.100Z", "2026-03-10T10:00:03Z", "2026-03-10T10:00:03.100Z"}},
      {"zero counts leave a forked file forked",
       {codex_meta("child", "2026-03-10T10:00:00Z", fork), codex_turn("m"),
        codex_tokens("2026-03-10T10:00:00.100Z", 0, 0, 0), codex_meta("parent", "2026-03-10T10:00:01Z"),
        tokens("2026-03-10T10:00:01.500Z")},
       {}},
      {"an untimed fork meets an untimed foreign session_meta: still forked",
       {codex_meta("child", "never", fork), codex_turn("m"), codex_meta("parent", "never"),
        tokens("2026-03-10T10:00:00Z")},
       {"2026-03-10T10:00:00Z"}},
      {"a replay re-anchored by an untimed session_meta keeps its reference",
       {codex_meta("child", "2026-03-10T10:00:00Z", fork), codex_turn("m"),
        codex_meta("parent", "2026-03-10T10:00:00Z"), codex_meta("grandparent", "never"),
        tokens("2026-03-10T10:00:00.500Z"), tokens("2026-03-10T10:00:02Z")},
       {"2026-03-10T10:00:02Z"}},
      {"a plain file ignores later session_meta lines",
       {codex_meta("own", "2026-03-10T10:00:00Z"), codex_turn("m"), codex_meta("parent", "2026-03-10T10:00:00Z"),
        tokens("2026-03-10T10:00:00.100Z")},
       {"2026-03-10T10:00:00.100Z"}},
  };
  // Without a usable time there is no reference. If none was set, the file stays forked and its
  // next count is live. If one was set, it stays: from 10:00:00, the line at 0.5 seconds is passed
  // over and moves it, and the line at 2 seconds is 1.5 later and counts.
  for (const auto& c : cases) {
    std::vector<std::int64_t> got;
    for (const auto& r : codex_records(c.lines)) got.push_back(r.timestamp_ms);
    std::vector<std::int64_t> want;
    for (const auto& t : c.recorded) want.push_back(*parse_rfc3339_millis(t));
    EXPECT_EQ(got, want) << c.name;
  }
}

class UsageLogCacheTest : public ::testing::Test {
 protected:
  // Describes the file as it is now, like an entry from the walk. Nanoseconds are cut to
  // milliseconds, the unit in which write_log sets the time.
  UsageLogFile stamp(const std::filesystem::path& path) const {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return UsageLogFile{path, static_cast<std::uint64_t>(info.st_size),
                        info.st_mtim.tv_sec * 1000 + info.st_mtim.tv_nsec / 1'000'000};
  }
  // Gives 0 both for an unreadable file and for one without records, so tests that must tell these
  // apart check the cache as well.
  std::size_t records(const std::filesystem::path& path) {
    const auto log = cached_usage_records(cache_, stamp(path), UsageProvider::claude);
    return log ? log->records.size() : 0;
  }
  test_support::TempDir dir_{"orvo-usage-cache"};
  UsageLogCache cache_;
};

TEST_F(UsageLogCacheTest, UnchangedSizeAndTimeAreServedFromTheCache) {
  const auto path = dir_.path() / "t.jsonl";
  const std::string one = log_lines({ClaudeLine{}.text()});
  write_log(path, one, kCutoff);
  EXPECT_EQ(records(path), 1u);
  // Same size and time, other content: the cache answers.
  std::string blank(one.size() - 1, ' ');
  // Blanks for all but the last byte, then a line feed: the same length as before, with no record
  // in it. An answer of 1 can therefore come only from the cache.
  write_log(path, blank + "\n", kCutoff);
  EXPECT_EQ(records(path), 1u);
  // The time changes: read again.
  test::set_modified_ms(path, kCutoff + 1);
  // Zero shows that the blank content was really read this time.
  EXPECT_EQ(records(path), 0u);
  // The new result replaces the old entry for the path and does not stand beside it.
  EXPECT_EQ(cache_.size(), 1u);
  // The same file named with a doubled separator is the same entry.
  EXPECT_NE(cache_.find(dir_.path().string() + "//t.jsonl"), nullptr);
}

TEST_F(UsageLogCacheTest, ALineThatIsNotUtf8MakesTheFileUnreadableEveryTime) {
  const auto path = dir_.path() / "t.jsonl";
  ClaudeLine second;
  second.id = "msg_2";
  const std::string good = log_lines({ClaudeLine{}.text(), second.text()});
  std::string bad = good;
  // The byte c3 opens a sequence of two bytes, but an ordinary character follows it, so the text
  // is not valid UTF-8. One byte is added here and one removed below, which leaves the size equal
  // to that of the good text.
  bad.insert(bad.size() - 3, "\xc3");
  bad.erase(0, 1);  // keep the size
  EXPECT_FALSE(read_usage_log_text(bad, UsageProvider::claude));
  write_log(path, bad, kCutoff);
  EXPECT_FALSE(read_usage_log(path, UsageProvider::claude));
  EXPECT_EQ(records(path), 0u);
  // A failure must not be stored. Size and time will match after the repair, so a stored failure
  // would hide the good file for as long as they stay the same.
  EXPECT_EQ(cache_.find(path), nullptr);
  // Nothing was cached, so the repaired file, same size and time, is read.
  write_log(path, good, kCutoff);
  EXPECT_EQ(records(path), 2u);
}

TEST(UsageLogRead, LongLinesAcrossTheBuffer) {
  test_support::TempDir dir("orvo-usage-read");
  ClaudeLine big;
  big.id = "big";
  // Pushes the line past 20,000 bytes. The full name is compared below, so a piece lost or doubled
  // while the line is put together would show.
  big.model = "m-" + std::string(20'000, 'x');
  const std::string text = log_lines({big.text(), ClaudeLine{}.text()}) + ClaudeLine{}.text();  // no final line feed
  write_log(dir.path() / "t.jsonl", text, kCutoff);
  const auto records = read_usage_log(dir.path() / "t.jsonl", UsageProvider::claude);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);  // the third repeats the second's key
  EXPECT_EQ((*records)[0].model, big.model);
  // Reading from the file and reading from memory must agree on the same bytes.
  EXPECT_EQ(read_usage_log_text(text, UsageProvider::claude), records);
  EXPECT_FALSE(read_usage_log(dir.path() / "missing.jsonl", UsageProvider::claude));
}

// A log planted as a FIFO, a device or a kernel file that reports no size
// is unreadable at once; a line of 256 MiB of zero bytes holds no record and
// is never held whole.
TEST(UsageLogRead, WhatIsNotABoundedRegularFile) {
  test_support::TempDir dir("orvo-usage-read");
  const auto fifo = dir.path() / "fifo.jsonl";
  // Nobody opens the other end, so a reader that waited for a writer would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_usage_log(fifo, UsageProvider::claude));
  // This device never reaches an end, so reading until the end of the file would not return.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.jsonl");
  EXPECT_FALSE(read_usage_log(dir.path() / "zero.jsonl", UsageProvider::codex));
  // The kernel reports a size of 0 for this file although reading it yields data, so the size
  // alone would make it look like an empty log.
  std::filesystem::create_symlink("/proc/self/pagemap", dir.path() / "pagemap.jsonl");
  EXPECT_FALSE(read_usage_log(dir.path() / "pagemap.jsonl", UsageProvider::claude));
  const auto sparse = dir.path() / "sparse.jsonl";
  write_log(sparse, log_lines({ClaudeLine{}.text()}), kCutoff);
  // Growing the file adds zero bytes without storing them, so the test needs little disk space.
  // After the first line feed they form one line without an end, which must neither exhaust memory
  // nor cost the record before it.
  std::filesystem::resize_file(sparse, std::uintmax_t{256} << 20);
  const auto records = read_usage_log(sparse, UsageProvider::claude);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
}

TEST(UsageLogScan, UnlistableRootGivesTheErrorText) {
  // Permission bits do not hold root back, so the listing would succeed and there would be no
  // error to check.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  test_support::TempDir dir("orvo-usage-scan");
  const auto root = dir.path() / "projects";
  std::filesystem::create_directories(root);
  // The folder exists but cannot be listed, which is an error, whereas a missing root is not.
  std::filesystem::permissions(root, std::filesystem::perms::none);
  UsageLogCache cache;
  const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return dir.path().string();
    return std::nullopt;
  };
  const auto scan = scan_provider_logs(cache, UsageProvider::claude, 0, env, [](auto) {});
  // Restored before the check, so the temporary folder can be removed whatever the outcome.
  std::filesystem::permissions(root, std::filesystem::perms::owner_all);
  EXPECT_EQ(scan.error, "Claude Code transcripts at " + root.string() + " could not be read.");
}

}  // namespace
}  // namespace orvo::usage
