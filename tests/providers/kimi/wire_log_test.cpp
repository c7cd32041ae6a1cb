/*
 * Tests reading the reason for a failed turn out of Kimi's JSON-lines log, which another process
 * may still be appending to. A caller takes the log's size before a turn as the start offset, then
 * polls from there until a turn end settles the answer or the time limit passes. The tests write
 * logs under a temporary home and cover finding the log, refusing unsuitable ids, choosing the
 * deciding line, and limiting each pass to the end of a long file.
 */
#include "providers/kimi/wire_log.hpp"

#include <fcntl.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvo::providers::kimi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::write_text;

constexpr const char* kId = "session-1";
// Cases that expect no message may wait out the whole limit, so it is kept short.
const KimiPollTimings kShort{.limit = 300ms, .pause = 10ms};

// The message goes into the JSON unescaped, so callers must pass text that is already valid inside
// a JSON string. The line feed ends the log line.
std::string failed(std::string_view message) {
  return R"({"type":"turn.ended","reason":"failed","error":{"message":")" + std::string(message) + "\"}}\n";
}

struct KimiHome {
  test_support::TempDir root{"orvo-kimi"};
  // The initializer calls home(), which reads root, so root has to be declared first.
  std::map<std::string, std::string> vars{{"HOME", (root.path() / "profile").string()},
                                          {"KIMI_CODE_HOME", home().string()}};
  fs::path home() const { return root.path() / "kimi"; }
  fs::path log(const std::string& group = "g1", const std::string& id = kId) const {
    return home() / "sessions" / group / id / "agents" / "main" / "wire.jsonl";
  }
  platform::EnvLookup env() const {
    // The lambda holds its own copy of the variables. A lookup made earlier does not see later
    // changes to vars, so tests call env() again after editing them.
    return [vars = vars](std::string_view name) -> std::optional<std::string> {
      auto found = vars.find(std::string(name));
      return found == vars.end() ? std::nullopt : std::optional(found->second);
    };
  }
  std::optional<std::string> poll(std::uint64_t start, std::string_view id = kId) const {
    return poll_kimi_wire_log(id, start, env(), kShort);
  }
};

TEST(KimiHomeDir, EmptyMeansTheProfileOne) {
  KimiHome k;
  EXPECT_EQ(kimi_code_home(k.env()), k.home());
  k.vars["KIMI_CODE_HOME"] = "";
  EXPECT_EQ(kimi_code_home(k.env()), k.root.path() / "profile" / ".kimi-code");
}

TEST(KimiWireLog, FindsTheLogAndItsSize) {
  KimiHome k;
  EXPECT_EQ(find_kimi_wire_log(kId, k.env()), 0u);  // no sessions folder
  fs::create_directories(k.log("a-folder"));       // a folder named wire.jsonl is no log
  // Ten digits and a line feed make the 11 bytes expected below. The folder in group a-folder has
  // the right name but must not end the search.
  write_text(k.log("b"), "0123456789\n");
  EXPECT_EQ(kimi_wire_log_path(k.home(), kId), k.log("b"));
  EXPECT_EQ(find_kimi_wire_log(kId, k.env()), 11u);
}

TEST(KimiWireLog, RefusesIdsThatLeaveTheirFolder) {
  KimiHome k;
  // A log placed where each id would lead if it were used as a path.
  write_text(k.home() / "sessions" / "agents" / "main" / "wire.jsonl", failed("planted"));
  write_text(k.home() / "x" / "agents" / "main" / "wire.jsonl", failed("planted"));
  write_text(k.log("g", "b"), failed("planted"));
  // The explicit length of 3 keeps the embedded NUL in the view. Built from the literal alone, the
  // id would stop at "a" and be an ordinary one.
  const std::string_view ids[] = {"", "..", ".", "../x", "g/b", "a\\b", "-x", std::string_view("a\0b", 3)};
  for (std::string_view id : ids) {
    EXPECT_EQ(find_kimi_wire_log(id, k.env()), 0u) << id;
    EXPECT_EQ(kimi_wire_log_path(k.home(), id), std::nullopt) << id;
    const auto started = std::chrono::steady_clock::now();
    // The limit is well above the one-second bound checked below, so an implementation that polled
    // for a refused id until its limit would fail the test.
    EXPECT_EQ(poll_kimi_wire_log(id, 0, k.env(), {.limit = 5s, .pause = 25ms}), std::nullopt) << id;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << id;  // answered at once
  }
}

TEST(KimiWireLog, TheFirstTurnEndAfterTheStartDecides) {
  const std::string done = R"({"type":"turn.ended","reason":"completed"})" "\n";
  const std::string blank = R"({"type":"turn.ended","reason":"failed","error":{"message":"  "}})" "\n";
  struct Case {
    const char* name;
    std::string before;  // written before the start offset
    std::string after;
    std::optional<std::string> message;
  };
  // In the first case the doubled backslash leaves a JSON tab escape in the log, so both the
  // leading spaces and the decoded tab must be trimmed. A completed turn or a failure with a blank
  // message also settles the answer, and a later failure is not consulted. Lines that are cut, are
  // not objects or are not UTF-8 are passed over instead.
  const Case cases[] = {
      {"failed", "", R"({"type":"turn.started"})" "\n" + failed("  quota exceeded\\t"), "quota exceeded"},
      {"an older failure is not this turn's", failed("old"), done, std::nullopt},
      {"completed first", "", done + failed("later"), std::nullopt},
      {"blank message first", "", blank + failed("later"), std::nullopt},
      {"error is no object", "", R"({"type":"turn.ended","reason":"failed","error":"x"})" "\n", std::nullopt},
      {"cut and broken lines skipped", "", "{\"type\":\"turn.en\n[1]\n\xff\xfe\n" + failed("after junk"),
       "after junk"},
      {"crlf and no final line feed", "",
       "{}\r\n" R"({"type":"turn.ended","reason":"failed","error":{"message":"crlf"}}
)", "crlf"},
      {"nothing written since", failed("old"), "", std::nullopt},
  };
  for (const auto& c : cases) {
    KimiHome k;
    write_text(k.log(), c.before + c.after);
    // The length of the earlier text is the start offset, just as if the size had been sampled
    // before the turn began.
    EXPECT_EQ(k.poll(c.before.size()), c.message) << c.name;
  }
}

TEST(KimiWireLog, ReadsOnlyTheTailOfALongLog) {
  KimiHome k;
  const std::size_t total = 300 * 1024;
  // Holds only if the finished log is exactly total bytes long, which is why the filler below is
  // padded to the byte and the size asserted.
  const std::size_t window = total - kKimiWireLogTail;  // where a pass starts reading
  const std::string noise = R"({"type":"noise"})" "\n";
  const std::string tail = failed("in the tail");
  // Centred on the window's start: cut there, what is left does not parse.
  const std::string early = failed(std::string(4000, 'e'));
  std::string log(10 * 1024, 'x');
  log += '\n';
  while (log.size() + noise.size() <= window - early.size() / 2) log += noise;
  log += early;
  while (log.size() + noise.size() + tail.size() <= total) log += noise;
  // Fewer than 17 bytes can remain here, too few for another noise line. They become one junk
  // line, for example 5 bytes as four letters and a line feed.
  if (const std::size_t rest = total - tail.size() - log.size(); rest > 0) log += std::string(rest - 1, 'x') + "\n";
  log += tail;
  ASSERT_EQ(log.size(), total);
  write_text(k.log(), log);
  // The start offset lies far before the window, so the tail limit decides where reading begins.
  EXPECT_EQ(k.poll(10 * 1024), "in the tail");
}

// Kimi may append while a pass reads: the pass stops at the size it
// sampled, so it never reads more than the tail.
TEST(KimiWireLog, APassReadsUpToTheSampledSizeOnly) {
  test_support::TempDir dir{"orvo-kimi-tail"};
  std::string text;
  // The byte at offset n is the digit n % 10, so a range shifted by one byte gives different text.
  for (std::size_t i = 0; text.size() < 300 * 1024; ++i) text += std::to_string(i % 10);
  write_text(dir.path() / "wire.jsonl", text);
  platform::UniqueFd fd(::open((dir.path() / "wire.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  struct Row {
    std::uint64_t size, start;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // [from, to) of the file
  };
  const std::uint64_t tail = kKimiWireLogTail;
  // Reading begins at the later of the start offset and the sampled size less the tail. The first
  // row is held back by the tail, the second by its start, and the third fits whole. A start at or
  // past the sampled size leaves nothing to read, even though the file itself is longer.
  const Row rows[] = {
      {150 * 1024, 0, std::pair{150 * 1024 - tail, 150 * 1024}},  // the file has grown past the sample
      {150 * 1024, 100 * 1024, std::pair{100 * 1024, 150 * 1024}},
      {1000, 0, std::pair{0, 1000}},
      {1000, 1000, std::nullopt},
      {1000, 2000, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " from " + std::to_string(row.start));
    const auto read = read_kimi_wire_log_tail(fd.get(), row.size, row.start);
    if (!row.range) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_LE(read->size(), tail);
    EXPECT_EQ(*read, text.substr(row.range->first, row.range->second - row.range->first));
  }
}

TEST(KimiWireLog, AFailureAppendedDuringThePollIsFound) {
  KimiHome k;
  // With no log the offset is 0, so the file created later is read from its beginning.
  const std::uint64_t start = find_kimi_wire_log(kId, k.env());  // no log yet: 0
  EXPECT_EQ(start, 0u);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    // Stops in the middle of the word "failed". A pass that sees this must skip the cut line
    // without giving up, so that a later pass can read it whole.
    write_text(k.log(), R"({"type":"turn.started"})" "\n" R"({"type":"turn.ended","reason":"fai)");
    std::this_thread::sleep_for(50ms);
    // Append mode keeps the first half in place. The temporary stream closes at the end of the
    // statement, which flushes the rest of the line to the file.
    std::ofstream(k.log(), std::ios::app) << R"(led","error":{"message":"quota exceeded"}})" "\n";
  });
  // Polling runs before the join so that it overlaps the writes. The long limit is only a ceiling,
  // since a found message ends the poll.
  EXPECT_EQ(poll_kimi_wire_log(kId, start, k.env(), {.limit = 10s, .pause = 10ms}), "quota exceeded");
  writer.join();
}

}  // namespace
}  // namespace orvo::providers::kimi
