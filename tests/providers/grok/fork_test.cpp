/*
 * Tests how a Grok session is copied and cut back to its first turns, from the single steps up to
 * a whole fork. The first tests call the parsing, cutting and writing functions directly. The
 * GrokFork fixture writes a session of two turns and runs fork_grok_session against a fake Grok
 * behind a shell wrapper. A test can call script() before the fork to change the fake's answers
 * and logged() after it to see what was exchanged. Snapshots of the source folder, compared byte
 * for byte, show whether a fork touched the source.
 */
#include "providers/grok/fork.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/providers/grok/fixture.hpp"

namespace orvo::providers::grok {
namespace {

using namespace std::chrono_literals;
using test_support::read_text;
using test_support::write_text;
namespace fs = std::filesystem;
using testing::GrokHomeFixture;
using testing::kSession;

// For text that should parse. A failure is recorded and gives an empty list, so the test runs on;
// bad input is tested by calling parse_grok_history itself. The error is read only when the check
// fails, because gtest does not evaluate the streamed part otherwise.
std::vector<json::Value> parse_lines(std::string_view text) {
  auto values = parse_grok_history(text);
  EXPECT_TRUE(values) << values.error().diagnostic();
  return values ? std::move(*values) : std::vector<json::Value>{};
}

// Chat history and updates mark their turns differently, so the same cut is checked on both. What
// stays is always an unbroken run from the first record.
TEST(GrokHistoryCut, KeepsTheRecordsBeforeTheCutTurn) {
  // A chat turn starts at a user record whose prompt_index is a whole number from 0 up. Keeping 1
  // turn cuts before the record with index 1, the eighth, so 7 records stay, including the four
  // user records that start no turn. Keeping 0 leaves the system record, which comes before the
  // first turn.
  const std::string chat =
      R"({"type":"system"})" "\n"
      R"({"type":"user","prompt_index":0,"text":"one"})" "\n"
      R"({"type":"assistant","text":"a1"})" "\n"
      R"({"type":"user","prompt_index":"1"})" "\n"      // text index: no turn
      R"({"type":"user","prompt_index":-1})" "\n"       // negative: no turn
      R"({"type":"user","prompt_index":1.0})" "\n"      // fraction: no turn
      R"({"type":"user"})" "\n"                         // absent: no turn
      R"({"type":"user","prompt_index":1,"text":"two"})" "\n"
      R"({"type":"assistant","text":"a2"})" "\n";
  // Updates carry no index; here each user_message_chunk starts a turn. Keeping 1 turn leaves 1
  // record, keeping 2 leaves all 3, and keeping 0 leaves none, as nothing comes before the first
  // turn.
  const std::string updates =
      R"({"params":{"update":{"sessionUpdate":"user_message_chunk"}}})" "\n"
      R"({"params":{"update":{"sessionUpdate":"user_message_chunk"}}})" "\n"  // a second turn
      R"({"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})" "\n";
  struct Case {
    GrokHistoryFile file;
    const std::string* text;
    std::uint64_t turns;
    std::size_t kept;  // records, or npos for the too-few failure
  };
  // Asking for exactly the 2 turns there are is valid and keeps the whole file; asking for 3 is
  // the failure.
  const Case cases[] = {
      {GrokHistoryFile::chat_history, &chat, 0, 1},  {GrokHistoryFile::chat_history, &chat, 1, 7},
      {GrokHistoryFile::chat_history, &chat, 2, 9},  {GrokHistoryFile::chat_history, &chat, 3, std::string::npos},
      {GrokHistoryFile::updates, &updates, 0, 0},    {GrokHistoryFile::updates, &updates, 1, 1},
      {GrokHistoryFile::updates, &updates, 2, 3},
  };
  for (const auto& c : cases) {
    auto records = parse_lines(*c.text);
    // Copied first, since the cut takes the records by move and the expected part is taken from
    // the full list.
    const auto all = records;
    auto cut = cut_grok_history(std::move(records), c.file, c.turns);
    if (c.kept == std::string::npos) {
      ASSERT_FALSE(cut.has_value());
      // The numbers are fixed in this text, so it fits just the one failing case, which asks for 3
      // turns. Another such case would need its own message.
      EXPECT_EQ(cut.error().message(), "Grok has only 2 native turns, but Orvo needs 3");
      continue;
    }
    ASSERT_TRUE(cut.has_value()) << c.turns;
    EXPECT_EQ(*cut, std::vector<json::Value>(all.begin(), all.begin() + static_cast<long>(c.kept))) << c.turns;
  }
}

TEST(GrokHistoryFile, ReadsLinesStrictly) {
  EXPECT_EQ(parse_lines("{\"a\":1}\r\n[2]").size(), 2u);  // CRLF, and no final line feed
  EXPECT_EQ(parse_lines("").size(), 0u);
  // A blank line between records, an object that is not closed, and two values on one line. One
  // bad line fails the whole file; it is not skipped.
  for (const char* bad : {"{}\n\n{}\n", "{}\n{\n", "{} {}\n"}) {
    auto values = parse_grok_history(bad);
    ASSERT_FALSE(values.has_value()) << bad;
    EXPECT_EQ(values.error().message(), "Grok's history contains invalid JSON") << bad;
  }
  // The byte 0xff cannot occur in UTF-8, so a string that holds it is refused although its quotes
  // are in order.
  EXPECT_FALSE(parse_grok_history("\"\xff\"\n").has_value());
  test_support::TempDir dir;
  EXPECT_EQ(read_grok_history(dir.path() / "none.jsonl").error().message(),
            "could not open Grok history at " + (dir.path() / "none.jsonl").string());
}

TEST(GrokHistoryFile, ReplacesTargetsWholeAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto history = dir.path() / "chat_history.jsonl";
  const auto summary = dir.path() / "summary.json";
  write_text(history, "old\n");
  // The input's spacing is dropped and the order of members kept, so b stays before a. Every
  // record is ended with a line feed, also the last one, which had none in the input.
  ASSERT_TRUE(write_grok_history(history, parse_lines("{ \"b\" : 1, \"a\" : [1, 2] }\n{}")));
  EXPECT_EQ(read_text(history), "{\"b\":1,\"a\":[1,2]}\n{}\n");
  // An empty list must still replace the file, leaving it with no bytes and not with its former
  // records.
  ASSERT_TRUE(write_grok_history(history, {}));
  EXPECT_EQ(read_text(history), "");
  // Unlike the history lines, the summary is written indented by two spaces.
  ASSERT_TRUE(write_grok_summary(summary, *json::parse(R"({"a":{"b":1}})")));
  EXPECT_EQ(read_text(summary), "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The two targets and nothing else: a third entry would be a temporary file left behind.
  EXPECT_EQ(entries, 2u);
  // A missing folder fails at the temporary file, naming it.
  auto missing = write_grok_history(dir.path() / "gone" / "x.jsonl", {});
  ASSERT_FALSE(missing.has_value());
  // Just the start of the message is compared, as the name of the temporary file goes on after
  // .orvo-.
  EXPECT_TRUE(missing.error().message().starts_with("could not create " + (dir.path() / "gone" / ".orvo-").string()));
}

// Runs tests/fakes/fake_grok through a wrapper that passes its home, script and log.
class GrokFork : public ::testing::Test {
 protected:
  void SetUp() override {
    // The summary is made so that each change shows: 9 is not the number of updates, updated_at is
    // not a time, and num_chat_messages is missing. The chat has a system record before its two
    // turns, five records in all, and the updates have three.
    source_ = fx_.session("group", kSession, R"({"id":"x","num_messages":9,"title":"T","updated_at":"old"})",
                          R"({"type":"system"})" "\n"
                          R"({"type":"user","prompt_index":0,"text":"one"})" "\n"
                          R"({"type":"assistant","text":"a1"})" "\n"
                          R"({"type":"user","prompt_index":1,"text":"two"})" "\n"
                          R"({"type":"assistant","text":"a2"})" "\n",
                          R"({"params":{"update":{"sessionUpdate":"user_message_chunk","text":"one"}}})" "\n"
                          R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","text":"a1"}}})" "\n"
                          R"({"params":{"update":{"sessionUpdate":"user_message_chunk","text":"two"}}})" "\n");
    // Taken before any fork, as the state that the source must still have afterwards.
    source_bytes_ = folder_bytes(source_);
    binary_ = fx_.root.path() / "grok-bin";
    // The single quotes keep a path with spaces in one piece for the shell. The wrapper's own
    // options come first and the arguments of the caller follow, unchanged.
    write_text(binary_, "#!/bin/sh\nexec " ORVO_FAKES_DIR "/fake_grok --home '" + fx_.home().string() +
                            "' --script '" + script_path().string() + "' --log '" + log_path().string() +
                            "' \"$@\"\n");
    fs::permissions(binary_, fs::perms::owner_all);
  }

  fs::path script_path() const { return fx_.root.path() / "script.json"; }
  fs::path log_path() const { return fx_.root.path() / "grok.log"; }
  // Must be called before fork(). Without it the wrapper still names the script, but there is no
  // such file and the fake gives its normal answers.
  void script(const std::string& text) { write_text(script_path(), text); }

  // Forks the fixture's one session, so a test varies just the turns and the time limit. The cwd
  // comes back in the fork request as sourceCwd and newCwd.
  Result<protocol::GrokResumeCursor> fork(std::uint64_t turns, std::chrono::milliseconds limit = 30s) {
    return fork_grok_session({.binary = binary_, .cwd = "/work/project", .session_id = kSession, .turn_count = turns},
                             {.env = fx_.env(), .message_limit = limit});
  }

  // Maps bare file names to contents. It looks one level deep and reads each entry as text, so the
  // folder must hold plain files.
  static std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
    std::map<std::string, std::string> bytes;
    for (const auto& entry : fs::directory_iterator(folder)) bytes[entry.path().filename()] = read_text(entry.path());
    return bytes;
  }
  // Session folders beside the source, other than it.
  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    // The iterator builds its entries from the parent path plus the name, so they compare equal to
    // source_ without being resolved.
    for (const auto& entry : fs::directory_iterator(source_.parent_path()))
      if (entry.path() != source_) found.push_back(entry.path());
    return found;
  }
  // The log holds one JSON value per line, and the key tells the kinds of entry apart: request,
  // reply or argv. Lines that do not parse or lack the key are passed over, and a log that does
  // not exist gives an empty list.
  std::vector<json::Value> logged(std::string_view key) const {
    std::vector<json::Value> found;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);)
      if (auto value = json::parse(line); value && value->find(key)) found.push_back(*value->find(key));
    return found;
  }

  GrokHomeFixture fx_;
  fs::path source_;
  fs::path binary_;
  std::map<std::string, std::string> source_bytes_;
};

TEST_F(GrokFork, CopiesThroughGrokAndCutsTheCopy) {
  auto cursor = fork(1);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().diagnostic();
  const fs::path copy = source_.parent_path() / cursor->session_id;
  EXPECT_EQ(read_text(copy / "chat_history.jsonl"),
            "{\"type\":\"system\"}\n{\"type\":\"user\",\"prompt_index\":0,\"text\":\"one\"}\n"
            "{\"type\":\"assistant\",\"text\":\"a1\"}\n");
  EXPECT_EQ(read_text(copy / "updates.jsonl"),
            "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\",\"text\":\"one\"}}}\n"
            "{\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"text\":\"a1\"}}}\n");
  auto summary = json::parse(read_text(copy / "summary.json"));
  ASSERT_TRUE(summary);
  // Members keep their place; the missing one is appended.
  std::vector<std::string> keys;
  // Collected in the order of the file, because find() would not show that a member had moved.
  for (const auto& m : summary->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "num_messages", "title", "updated_at", "num_chat_messages"}));
  // num_messages counts the updates that were kept, here 2, and num_chat_messages the chat
  // records, here 3 with the system record.
  EXPECT_EQ(summary->find("num_messages")->as_u64(), 2u);
  EXPECT_EQ(summary->find("num_chat_messages")->as_u64(), 3u);
  // Date and time to the second take 19 characters, so the dot is at index 19; with six digits and
  // the Z that makes 27.
  const std::string stamp = summary->find("updated_at")->as_string();
  EXPECT_EQ(stamp.size(), 27u) << stamp;  // 2026-12-16T03:04:05.123456Z
  EXPECT_EQ(stamp[19], '.');
  EXPECT_EQ(stamp.back(), 'Z');
  EXPECT_EQ(folder_bytes(source_), source_bytes_);

  // What Grok was asked, in order.
  const auto requests = logged("request");
  // Asserted because both entries are indexed below. They are compared as whole texts, so the ids
  // 1 and 2 and the order of members count too.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::to_string(requests[0]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
            R"("clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true}}})");
  EXPECT_EQ(json::to_string(requests[1]),
            std::string(R"({"jsonrpc":"2.0","id":2,"method":"_x.ai/session/fork","params":{"sourceSessionId":")") +
                kSession + R"(","sourceCwd":"/work/project","newCwd":"/work/project"}})");
  EXPECT_EQ(json::to_string(logged("argv")[0]), R"(["agent","--always-approve","--no-leader","stdio"])");
}

// Even with nothing to cut, the files may be parsed and written anew. They still match byte for
// byte, because the source's lines are already in the compact form the writer uses. The summary is
// not compared, since its counts and time change.
TEST_F(GrokFork, KeepsEverythingWhenAllTurnsAreKept) {
  auto cursor = fork(2);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().diagnostic();
  const auto copy = folder_bytes(source_.parent_path() / cursor->session_id);
  EXPECT_EQ(copy.at("chat_history.jsonl"), source_bytes_.at("chat_history.jsonl"));
  EXPECT_EQ(copy.at("updates.jsonl"), source_bytes_.at("updates.jsonl"));
}

TEST_F(GrokFork, AnswersGrokRequestsAndIgnoresItsNotices) {
  // The fake sends these before an answer of its own: a notice without an id, a request with an id
  // of its own, and a request whose id 2 is also that of the fork request.
  script(R"({"before":[{"jsonrpc":"2.0","method":"session/update","params":{}},
                      {"jsonrpc":"2.0","id":77,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}},
                      {"jsonrpc":"2.0","id":2,"method":"session/request_permission","params":{}}]})");
  auto cursor = fork(1);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().diagnostic();
  const auto replies = logged("reply");
  // Three messages came in but two replies went out, as a notice has no id to answer to.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(json::to_string(replies[0]),
            R"({"jsonrpc":"2.0","id":77,"error":{"code":-32601,"message":"method not found"}})");
  // A request that happens to carry our id is still a request, not our answer.
  EXPECT_EQ(replies[1].find("id")->as_u64(), 2u);
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(GrokFork, ServerFailuresLeaveNoCopy) {
  struct Case {
    const char* script;
    std::string message;
    std::chrono::milliseconds limit = 30s;
  };
  // An error member means failure even when it is null, and its JSON is quoted in the message. An
  // exit of the process is reported with the words of a timeout. The forked id becomes a folder
  // name, so one with path parts such as ../../escape is refused. An answer with id 9 matches no
  // request and is passed over until the limit runs out.
  const Case cases[] = {
      {R"({"initialize":{"error":null}})", "Grok initialize failed: null"},
      {R"({"fork":{"error":{"code":1,"message":"no"}}})", R"(Grok _x.ai/session/fork failed: {"code":1,"message":"no"})"},
      {R"({"initialize":{"exit":3}})", "timed out waiting for Grok initialize"},  // at once, not after 30 s
      {R"({"fork":{"newSessionId":""}})", "Grok returned no forked session ID"},
      {R"({"fork":{"newSessionId":7}})", "Grok returned no forked session ID"},
      {R"({"fork":{"newSessionId":"../../escape"}})", "Grok returned an invalid forked session ID"},
      // Limits sat out, yet long enough for the fake to start and answer what
      // comes before on a loaded machine.
      {R"({"fork":{"delay":60}})", "timed out waiting for Grok _x.ai/session/fork", 5s},
      {R"({"initialize":{"id":9}})", "timed out waiting for Grok initialize", 5s},
  };
  for (const auto& c : cases) {
    script(c.script);
    const auto started = std::chrono::steady_clock::now();
    auto cursor = fork(1, c.limit);
    ASSERT_FALSE(cursor.has_value()) << c.script;
    EXPECT_EQ(cursor.error().message(), c.message) << c.script;
    // The bound lies between the 5 s that two cases sit out and the 30 s default. The case where
    // Grok exits can therefore pass only if the end of the process is noticed, not by waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.script;
    EXPECT_TRUE(copies().empty()) << c.script;
    EXPECT_EQ(folder_bytes(source_), source_bytes_) << c.script;
  }
}

// Grok naming the source as its copy, or a copy folder that leads to the
// source: nothing is cut, nothing deleted.
TEST_F(GrokFork, ACopyThatIsTheSourceIsRefusedBeforeAnyWrite) {
  // In capitals the id differs as text but still has to count as the source's own.
  std::string upper = kSession;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string linked = "99999999-8888-4777-8666-555555555555";
  // This id differs from the source's in any spelling, so the match shows only once the folders
  // behind the two names are compared.
  fs::create_directory_symlink(source_, source_.parent_path() / linked);
  const std::pair<std::string, std::string> cases[] = {
      {kSession, "Grok answered the fork with the source session's own ID"},
      {upper, "Grok answered the fork with the source session's own ID"},
      {linked, "Grok's forked session folder is the source session's folder"},
  };
  for (const auto& [id, message] : cases) {
    SCOPED_TRACE(id);
    script(R"({"fork":{"newSessionId":")" + id + R"("}})");
    auto cursor = fork(1);
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().message(), message);
    EXPECT_EQ(folder_bytes(source_), source_bytes_);
    // Deleting a failed copy, as other failures do, must not happen here: the copy is the source
    // itself or a link to it.
    EXPECT_TRUE(fs::is_symlink(source_.parent_path() / linked));
  }
}

// Here the fake has already made the copy when the fork fails, so the copy has to be removed
// again.
TEST_F(GrokFork, CopyFailuresDeleteTheCopyAndSpareTheSource) {
  struct Case {
    const char* file;
    const char* text;  // the source's file before the fork; Grok copies it
    std::uint64_t turns;
    std::string message;
  };
  // The fault is planted in the source and reaches the copy through the fake. An empty chat file
  // is valid and has 0 turns, so it is the request for 5 that fails. A blank line at the end is
  // invalid JSON, not an end of file, and a summary of [1] parses but is no object.
  const Case cases[] = {
      {"chat_history.jsonl", "", 5, "Grok has only 0 native turns, but Orvo needs 5"},
      {"chat_history.jsonl", "{\"type\":\"user\",\"prompt_index\":0}\n\n", 1, "Grok's history contains invalid JSON"},
      {"summary.json", "[1]", 1, "Grok's fork summary is not a JSON object"},
      {"summary.json", "{", 1, "Grok's fork summary is invalid JSON"},
  };
  for (const auto& c : cases) {
    const std::string before = read_text(source_ / c.file);
    write_text(source_ / c.file, c.text);
    // Taken after the change above; source_bytes_ still holds the original file and would not
    // match.
    const auto bytes = folder_bytes(source_);
    auto cursor = fork(c.turns);
    ASSERT_FALSE(cursor.has_value()) << c.file << c.text;
    EXPECT_EQ(cursor.error().message(), c.message);
    EXPECT_TRUE(copies().empty()) << c.message;
    EXPECT_EQ(folder_bytes(source_), bytes) << c.message;
    // Puts the good file back, so that the next case has one fault and not two.
    write_text(source_ / c.file, before);
  }
}

TEST_F(GrokFork, ANullSummaryBecomesAnObject) {
  write_text(source_ / "summary.json", "null");
  // Keeping 0 turns leaves the system record in the chat and no update at all, hence num_messages
  // 0 below.
  auto cursor = fork(0);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().diagnostic();
  const auto copy = source_.parent_path() / cursor->session_id;
  auto summary = json::parse(read_text(copy / "summary.json"));
  ASSERT_TRUE(summary && summary->is_object());
  // The three members that a fork sets: both counts and updated_at.
  EXPECT_EQ(summary->as_object().size(), 3u);
  EXPECT_EQ(summary->find("num_messages")->as_u64(), 0u);
  EXPECT_EQ(read_text(copy / "chat_history.jsonl"), "{\"type\":\"system\"}\n");
}

// Each request fails on its own: an id with path parts, a well-formed id that has no folder, and a
// program that does not exist for a session that does.
TEST_F(GrokFork, RefusesBeforeStartingGrok) {
  auto bad_id = fork_grok_session({.binary = binary_, .cwd = "/", .session_id = "../group", .turn_count = 0},
                                  {.env = fx_.env()});
  EXPECT_EQ(bad_id.error().message(), "Grok returned an invalid source session ID");
  auto missing = fork_grok_session(
      {.binary = binary_, .cwd = "/", .session_id = "11111111-2222-3333-4444-555555555555", .turn_count = 0},
      {.env = fx_.env()});
  EXPECT_EQ(missing.error().message(), "Grok session 11111111-2222-3333-4444-555555555555 was not found on disk");
  auto no_program = fork_grok_session(
      {.binary = fx_.root.path() / "no-grok", .cwd = "/", .session_id = kSession, .turn_count = 0},
      {.env = fx_.env()});
  EXPECT_EQ(no_program.error().message(), "failed to start Grok's ACP server");
  // The fake writes this log when it runs, so its absence shows that the first two requests, which
  // name a working program, ended before it was started.
  EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace orvo::providers::grok
