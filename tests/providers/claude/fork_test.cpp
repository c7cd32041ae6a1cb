// Forking a Claude transcript, finding a native turn's closing message and
// handing a Cursor task its source's conversation.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/uuid.hpp"
#include "providers/claude/fork.hpp"
#include "providers/claude/session_files.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "tests/support/temp_dir.hpp"
#include <gtest/gtest.h>

namespace orvo::providers::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Each case has a pair of files here: "branches.jsonl" is copied in as the source transcript, and
// "branches.expected.jsonl" is what the copy must read once mapped_back has replaced its new
// uuids.
const fs::path kFixtures = fs::path(ORVO_FAKES_DIR) / ".." / "providers" / "claude" / "fixtures" / "claude_fork";
const std::string kSource = "11111111-1111-4111-8111-111111111111";
// The 123 ms matter: a timestamp that dropped or misplaced the fraction would no longer end in
// "00:00:00.123Z".
const auto kNow = sys_days{2026y / 12 / 15} + milliseconds(123);
ForkClock fixed_clock() {
  return [] { return system_clock::time_point(kNow); };
}

// Puts n into the last two hex digits, so id(14) ends in "0e" and id(99) in "63". Up to 255 the
// text keeps the 36 characters of a UUID; a larger n would make the last group too long.
std::string id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-0000000000%02x", n);
  return text;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// std::getline drops the line end, so text with and without a final newline gives the same lines.
// The copy test therefore checks the last byte by itself.
std::vector<std::string> split_lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Paths of files and folders at all depths, in a set because the iterator's order is unspecified.
// Two equal listings show that nothing was added or removed, temporary files included; they say
// nothing about contents.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
  return names;
}

platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Writes each line of the copy with the new uuids mapped back: a copied
// uuid as "new:<source uuid>", the new session as "NEW-SESSION", and the
// uuids of the title and replacement records, which nothing else names, as
// "FRESH".
std::string mapped_back(const std::string& line, const ClaudeTranscriptFork& fork) {
  auto value = json::parse(line);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
  // must return a string. The raw line then goes back to the caller's comparison.
  EXPECT_TRUE(value) << line;
  if (!value) return line;
  const auto* type = value->find("type");
  if (type && type->is_string() && (type->as_string() == "custom-title" || type->as_string() == "content-replacement")) {
    auto* uuid = value->find("uuid");
    // These records get a new uuid that is not in message_ids, so it cannot be mapped back. Its
    // form is checked first, because the fixed word put in its place hides it.
    EXPECT_TRUE(uuid && uuid->is_string() && Uuid::parse(uuid->as_string())) << line;
    if (uuid) *uuid = "FRESH";
  }
  std::string text = json::to_string(*value);
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // Replaces text anywhere in the line, so parent links and other references are mapped as well. A
  // source uuid that the fork failed to renew stays without the "new:" prefix and fails the
  // comparison.
  for (const auto& [source, copy] : fork.message_ids) replace_all(copy, "new:" + source);
  replace_all(fork.session_id, "NEW-SESSION");
  return text;
}

TEST(ClaudeFork, CopyMatchesTheExpectedLines) {
  struct Case {
    const char* fixture;
    std::string checkpoint;
    std::string title;
    std::vector<int> mapped;  // the source uuids of message_ids
  };
  const std::vector<Case> cases = {
      // Abandoned branch, sidechain, duplicates, progress parents, the
      // checkpoint twice, replacement records of both sessions, and an
      // entry with teamName in the middle and slug last.
      {"branches", id(14), "  Forked task  ", {1, 2, 3, 4, 5, 6, 8, 10, 12, 14}},
      // The checkpoint is progress; a loop of progress parents; a blank title.
      {"progress_checkpoint", id(5), " \t ", {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    test_support::TempDir dir;
    const auto projects = dir.path() / "projects";
    const auto source_file = projects / "-work-project" / (kSource + ".jsonl");
    const std::string source_bytes = read_bytes(kFixtures / (std::string(c.fixture) + ".jsonl"));
    write(source_file, source_bytes);
    // A second project folder, so the fork has to find the one that holds the session; the copy is
    // then expected next to its source.
    write(projects / "-other" / "unrelated.jsonl", "{}\n");

    auto fork = fork_claude_transcript(projects, kSource, c.checkpoint, c.title, fixed_clock());
    ASSERT_TRUE(fork) << fork.error().diagnostic();
    ASSERT_TRUE(Uuid::parse(fork->session_id));
    EXPECT_EQ(fork->session_id, Uuid::parse(fork->session_id)->to_string());

    std::set<std::string> sources, copies;
    for (const auto& [source, copy] : fork->message_ids) {
      sources.insert(source);
      copies.insert(copy);
    }
    std::set<std::string> wanted;
    for (int n : c.mapped) wanted.insert(id(n));
    EXPECT_EQ(sources, wanted);
    // A set drops equal values, so two source uuids sharing one copy would make this set smaller.
    EXPECT_EQ(copies.size(), sources.size()) << "every source uuid gets its own new uuid";

    const auto copy_file = projects / "-work-project" / (fork->session_id + ".jsonl");
    struct stat info {};
    ASSERT_EQ(::stat(copy_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string copy_bytes = read_bytes(copy_file);
    ASSERT_FALSE(copy_bytes.empty());
    EXPECT_EQ(copy_bytes.back(), '\n');

    const auto actual = split_lines(copy_bytes);
    const auto expected = split_lines(read_bytes(kFixtures / (std::string(c.fixture) + ".expected.jsonl")));
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_EQ(mapped_back(actual[i], *fork), expected[i]) << i;
    EXPECT_EQ(read_bytes(source_file), source_bytes) << "the source is only read";
  }
}

// All rows share one folder tree, which works because a failed fork must leave it unchanged. The
// comparison inside the loop names the row that left something behind.
TEST(ClaudeFork, ErrorsLeaveTheFoldersAsTheyWere) {
  test_support::TempDir dir;
  const auto projects = dir.path() / "projects";
  write(projects / "p" / (kSource + ".jsonl"), read_bytes(kFixtures / "branches.jsonl"));
  // Its two entries form a valid chain, and the checkpoint id(2) exists, but both are progress
  // entries: the fork has to fail for lack of messages, not for a missing checkpoint.
  const std::string progress_only = "22222222-2222-4222-8222-222222222222";
  write(projects / "p" / (progress_only + ".jsonl"),
        R"({"type":"progress","uuid":")" + id(1) + R"("}
{"type":"progress","uuid":")" + id(2) + R"(","parentUuid":")" + id(1) + "\"}\n");
  const auto before = listing(dir.path());

  struct Case {
    fs::path projects;
    std::string session;
    std::string checkpoint;
    std::string error;
  };
  // A well-formed UUID that nothing uses. It passes the format checks, so as a session and as a
  // checkpoint it reaches the "not found" and "missing" errors.
  const std::string absent = "33333333-3333-4333-8333-333333333333";
  const std::vector<Case> cases = {
      {projects, "not-a-uuid", id(2), "Claude returned an invalid session ID"},
      {projects, kSource, "../x", "Claude returned an invalid message checkpoint"},
      {projects, absent, id(2), "Claude session " + absent + " was not found on disk"},
      {dir.path() / "none", kSource, id(2),
       "could not read Claude's session directory at " + (dir.path() / "none").string() +
           ": No such file or directory (os error 2)"},
      {projects, kSource, absent, "Claude message checkpoint " + absent + " is missing from the session"},
      // A sidechain entry is no checkpoint.
      {projects, kSource, id(7), "Claude message checkpoint " + id(7) + " is missing from the session"},
      {projects, progress_only, id(2), "Claude session " + progress_only + " has no messages to rewind"},
  };
  for (const auto& c : cases) {
    auto fork = fork_claude_transcript(c.projects, c.session, c.checkpoint, "t", fixed_clock());
    ASSERT_FALSE(fork) << c.error;
    EXPECT_EQ(fork.error().diagnostic(), c.error);
    EXPECT_EQ(listing(dir.path()), before) << c.error;
  }
}

// The parent cannot see the fork's error, only an exit code: the child turns the expected EFBIG
// into 0 and anything else into 1, then the parent checks that no partial file is left.
TEST(ClaudeFork, AFailedWriteLeavesNoFile) {
  test_support::TempDir dir;
  const auto projects = dir.path() / "projects";
  write(projects / "p" / (kSource + ".jsonl"), read_bytes(kFixtures / "branches.jsonl"));
  const auto before = listing(dir.path());
  // In a child, so that the file size limit binds only the fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit. Returning from the test would go on with the rest of the
  // test program in this second process and run destructors for objects the parent still uses.
  if (child == 0) {
    // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write return EFBIG, the error path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit of 100 bytes, less than the copy needs. The parent wrote the source
    // before the limit was set, so that file is whole.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto fork = fork_claude_transcript(projects, kSource, id(14), "t", fixed_clock());
    const bool file_too_large = !fork && fork.error().os_code() == EFBIG;
    if (!file_too_large) std::fprintf(stderr, "%s\n", fork ? "written" : fork.error().diagnostic().c_str());
    ::_exit(file_too_large ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write must fail with EFBIG";
  EXPECT_EQ(listing(dir.path()), before);
}

TEST(ClaudeFork, TimestampFormat) {
  EXPECT_EQ(format_fork_timestamp(system_clock::time_point(kNow)), "2026-12-15T00:00:00.123Z");
  EXPECT_EQ(format_fork_timestamp(system_clock::time_point(sys_days{2024y / 2 / 29} + hours(23) + minutes(59) +
                                                           seconds(59) + milliseconds(7))),
            "2024-02-29T23:59:59.007Z");
}

// content_json is pasted in as raw JSON, so a string brings its own quotes, while [] or 7 needs
// none. A parent of 0 leaves parentUuid out, which makes a first entry. A non-empty extra follows
// the message and must start with a comma.
std::string user_text(int n, int parent, const std::string& content_json, const std::string& extra = "") {
  return R"({"type":"user","uuid":")" + id(n) + R"(")" +
         (parent ? R"(,"parentUuid":")" + id(parent) + R"(")" : std::string()) + R"(,"message":{"content":)" +
         content_json + "}" + extra + "}\n";
}
std::string entry(const char* type, int n, int parent, const std::string& extra = "") {
  return R"({"type":")" + std::string(type) + R"(","uuid":")" + id(n) + R"(","parentUuid":")" + id(parent) + "\"" +
         extra + "}\n";
}

// A turn starts at a user entry with prompt text and ends at the last user or assistant entry
// before the next start. In the meta case, entries 1 to 3 are turn one, as the meta entry opens
// nothing, and 4 and 5 are turn two: {3, 5}. In the branch case the newest entry, 5, has parent 1,
// so 2 and 3 drop out and 5 closes turn one.
TEST(ClaudeTurnLookup, ClosingMessages) {
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<int> closing;  // per turn
  };
  const std::vector<Case> cases = {
      {"a tool round trip stays in one turn",
       user_text(1, 0, R"("hi")") + entry("assistant", 2, 1) + entry("assistant", 3, 2) +
           user_text(4, 3, R"([{"type":"tool_result","content":"x"}])") + entry("assistant", 5, 4),
       {5}},
      {"a meta user entry closes the earlier turn",
       user_text(1, 0, R"("one")") + entry("assistant", 2, 1) + user_text(3, 2, R"("meta")", R"(,"isMeta":true)") +
           user_text(4, 3, R"("two")") + entry("assistant", 5, 4),
       {3, 5}},
      {"assistant entries before the first prompt open no turn",
       entry("assistant", 1, 99) + user_text(2, 1, R"("one")"), {2}},
      {"text blocks start a turn; a block list with a tool result does not",
       user_text(1, 0, R"([{"type":"text","text":"a"}])") + entry("assistant", 2, 1) +
           user_text(3, 2, R"([{"type":"text","text":"b"},{"type":"tool_result"}])") +
           user_text(4, 3, R"([{"type":"text","text":"c"}])"),
       {3, 4}},
      {"empty, number, null and object contents continue the turn",
       user_text(1, 0, R"("one")") + user_text(2, 1, "[]") + user_text(3, 2, "7") + user_text(4, 3, "null") +
           user_text(5, 4, "{}") + entry("user", 6, 5),
       {6}},
      {"system and progress never close a turn",
       user_text(1, 0, R"("one")") + entry("system", 2, 1) + entry("progress", 3, 2) + entry("attachment", 4, 3),
       {1}},
      {"abandoned branches and sidechains do not count",
       user_text(1, 0, R"("one")") + user_text(2, 1, R"("abandoned")") + entry("assistant", 3, 2) +
           user_text(4, 1, R"("side")", R"(,"isSidechain":true)") + entry("assistant", 5, 1),
       {5}},
  };
  for (const auto& c : cases) {
    const auto values = parse_claude_transcript(c.transcript);
    for (std::size_t turn = 1; turn <= c.closing.size(); ++turn)
      EXPECT_EQ(claude_turn_message(values, turn), id(c.closing[turn - 1])) << c.name << " turn " << turn;
    // One turn past the end must give nothing; without this, an entry that wrongly opened an extra
    // turn could go unnoticed.
    EXPECT_EQ(claude_turn_message(values, c.closing.size() + 1), std::nullopt) << c.name;
  }
}

TEST(ClaudeTurnLookup, ThroughTheConfigurationFolder) {
  test_support::TempDir dir;
  write(dir.path() / "projects" / "p" / (kSource + ".jsonl"),
        user_text(1, 0, R"("one")") + entry("assistant", 2, 1) + user_text(3, 2, R"("two")"));
  const auto env = env_of({{"CLAUDE_CONFIG_DIR", dir.path().string()}});
  struct Case {
    std::string session;
    std::uint64_t turn;
    std::string result;  // or the error
  };
  const std::vector<Case> cases = {
      {kSource, 1, id(2)},
      {kSource, 2, id(3)},
      {kSource, 3, "Claude's message checkpoint for that turn was not found"},
      // A count of 0 fails before the file is sought.
      {"not-a-uuid", 0, "Claude has no native turn at that checkpoint"},
      {"not-a-uuid", 1, "Claude returned an invalid session ID"},
  };
  for (const auto& c : cases) {
    auto found = find_claude_turn_message(c.session, c.turn, env);
    EXPECT_EQ(found ? *found : found.error().diagnostic(), c.result) << c.turn;
  }
}

// A given checkpoint decides alone: its row passes turn 0, which the lookup by turn would refuse.
// Without one, the turn is first resolved to its closing message, 1 to id(2) and 2 to id(4).
TEST(ClaudeNativeFork, CheckpointOrTurn) {
  test_support::TempDir dir;
  const auto source_file = dir.path() / "projects" / "p" / (kSource + ".jsonl");
  write(source_file, user_text(1, 0, R"("one")") + entry("assistant", 2, 1) + user_text(3, 2, R"("two")") +
                         entry("assistant", 4, 3));
  const auto env = env_of({{"CLAUDE_CONFIG_DIR", dir.path().string()}});
  struct Case {
    std::optional<std::string> checkpoint;
    std::uint64_t turn;
    std::string resume_at;  // in the source
  };
  for (const auto& c : std::vector<Case>{{id(3), 0, id(3)}, {std::nullopt, 1, id(2)}, {std::nullopt, 2, id(4)}}) {
    auto fork = fork_claude_session(kSource, "Forked task", c.checkpoint, c.turn, env, fixed_clock());
    ASSERT_TRUE(fork) << fork.error().diagnostic();
    EXPECT_EQ(fork->source_resume_at, c.resume_at);
    const auto& cursor = std::get<protocol::ClaudeResumeCursor>(fork->cursor);
    // source_resume_at stays in the source's uuids while the cursor names the same message in the
    // copy, so message_ids has to join the two.
    EXPECT_EQ(cursor.resume_at, fork->message_ids.at(c.resume_at));
    EXPECT_TRUE(fs::exists(source_file.parent_path() / (cursor.session_id + ".jsonl")));
  }
  auto no_turn = fork_claude_session(kSource, "t", std::nullopt, 3, env, fixed_clock());
  ASSERT_FALSE(no_turn);
  EXPECT_EQ(no_turn.error().message(), "Claude's message checkpoint for that turn was not found");
}

// The context keeps the messages of the first N turns in stored order, not turn order. For 2,
// "hello" of turn two comes before the late answer of turn one; the message without a turn, the
// system note and the blank answer drop out, and the third turn's message lies past the count.
TEST(CursorForkContext, History) {
  using protocol::MessageRole;
  protocol::AgentSession task;
  for (int i = 0; i < 3; ++i) task.turns.push_back({.id = Uuid::new_v4()});
  auto message = [&](std::optional<int> turn, MessageRole role, std::string content) {
    protocol::Message m;
    m.id = Uuid::new_v4();
    if (turn) m.turn_id = task.turns[static_cast<std::size_t>(*turn)].id;
    m.role = role;
    m.content = std::move(content);
    task.messages.push_back(std::move(m));
  };
  message(0, MessageRole::user, "  Say \"hi\"\n");
  message(std::nullopt, MessageRole::user, "outside every turn");
  message(0, MessageRole::system, "system note");
  message(2, MessageRole::user, "third turn, stored early");
  message(0, MessageRole::assistant, " \t\n");
  message(1, MessageRole::assistant, "hello");
  message(0, MessageRole::assistant, "late answer of turn one");

  struct Case {
    std::uint64_t turns;
    // For 0 turns no context is set at all, which differs from an empty list.
    std::optional<std::string> context;  // or the error, behind "!"
  };
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {1, R"([{"role":"user","content":"  Say \"hi\"\n"},{"role":"assistant","content":"late answer of turn one"}])"},
      {2,
       R"([{"role":"user","content":"  Say \"hi\"\n"},{"role":"assistant","content":"hello"},{"role":"assistant","content":"late answer of turn one"}])"},
      {3,
       R"([{"role":"user","content":"  Say \"hi\"\n"},{"role":"user","content":"third turn, stored early"},{"role":"assistant","content":"hello"},{"role":"assistant","content":"late answer of turn one"}])"},
      {4, "!Cursor branch requested 4 turns from a 3-turn task"},
  };
  for (const auto& c : cases) {
    auto cursor = build_cursor_branch_context(task, c.turns);
    if (c.context && c.context->starts_with("!")) {
      ASSERT_FALSE(cursor) << c.turns;
      EXPECT_EQ(cursor.error().message(), c.context->substr(1));
      continue;
    }
    ASSERT_TRUE(cursor) << c.turns;
    const auto& cur = std::get<protocol::CursorResumeCursor>(*cursor);
    EXPECT_EQ(cur.session_id, "");
    EXPECT_EQ(cur.fork_context, c.context) << c.turns;
  }

  protocol::AgentSession two_turns;
  two_turns.turns.resize(2);
  auto too_many = build_cursor_branch_context(two_turns, 3);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "Cursor branch requested 3 turns from a 2-turn task");
}

}  // namespace
}  // namespace orvo::providers::claude
