// Locating and reading Claude Code's session transcripts.

#include <sys/stat.h>

#include <fstream>

#include "providers/claude/session_files.hpp"
#include "json/writer.hpp"
#include "platform/file_lines.hpp"
#include "tests/support/temp_dir.hpp"
#include <gtest/gtest.h>

namespace orvo::providers::claude {
namespace {

namespace fs = std::filesystem;

// Exercises the lookup and reading of session transcripts against real files in temporary
// directories, with environment variables supplied by a map instead of the process. The path under
// test runs from the configuration folder to a projects directory, then to the file named after a
// session ID, then to the newest message and title in it. Branch and title cases go through both
// the in-memory parser and the streaming reader, which must agree. Each test that touches the disk
// makes its own temporary directory, so no files are shared between tests.
platform::EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    // A name missing from the map gives nullopt, while one mapped to "" gives an empty string, so
    // tests can tell unset from set but empty.
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Creates missing parent folders first, since opening an ofstream does not. The stream is a
// temporary, so it is flushed and closed before the function returns and a reader may follow at
// once. An existing file is replaced, not extended, and binary mode keeps bytes such as \r\n as
// given.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ClaudeSessionFiles, ProjectsDirectory) {
  EXPECT_EQ(*claude_projects_dir(env_with({{"CLAUDE_CONFIG_DIR", "/cfg"}, {"HOME", "/home/u"}})), "/cfg/projects");
  // An empty CLAUDE_CONFIG_DIR counts as unset, so the path falls back to .claude under HOME.
  EXPECT_EQ(*claude_projects_dir(env_with({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/home/u"}})),
            "/home/u/.claude/projects");
}

TEST(ClaudeSessionFiles, FindsTheNonEmptyFileUnderTheIdAsPassed) {
  test_support::TempDir dir;
  const auto projects = dir.path() / "projects";
  const std::string plain = "0a1b2c3d-0000-4000-8000-00000000000a";
  // Upper case and braces must survive into the file name: a search that first normalised the ID
  // to lower-case hyphenated form would miss this file.
  const std::string braced = "{0A1B2C3D-0000-4000-8000-00000000000B}";
  const std::string urn = "urn:uuid:0a1b2c3d-0000-4000-8000-00000000000c";
  const std::string bare = "0a1b2c3d000040008000000000000000";
  // Same name as the file in "b" but empty, so the search has to go on past a match with no
  // content.
  write_file(projects / "a" / (plain + ".jsonl"), "");
  write_file(projects / "b" / (plain + ".jsonl"), "{}\n");
  write_file(projects / "a" / (braced + ".jsonl"), "{}\n");
  write_file(projects / "c" / (urn + ".jsonl"), "{}\n");
  write_file(projects / "c" / (bare + ".jsonl"), "{}\n");
  write_file(projects / "only-empty" / "0a1b2c3d-0000-4000-8000-00000000000d.jsonl", "");
  // A plain file among the project folders must not make the search fail.
  write_file(projects / "stray-file", "x");

  struct Case {
    std::string id;
    std::string found;  // or the error
  };
  // An ID whose only file is empty is reported as not found, whereas a path-like or empty ID is
  // refused as invalid, a different error.
  const std::vector<Case> cases = {
      {plain, (projects / "b" / (plain + ".jsonl")).string()},
      {braced, (projects / "a" / (braced + ".jsonl")).string()},
      {urn, (projects / "c" / (urn + ".jsonl")).string()},
      {bare, (projects / "c" / (bare + ".jsonl")).string()},
      {"0a1b2c3d-0000-4000-8000-00000000000d",
       "Claude session 0a1b2c3d-0000-4000-8000-00000000000d was not found on disk"},
      {"../../etc/passwd", "Claude returned an invalid session ID"},
      {"", "Claude returned an invalid session ID"},
  };
  for (const auto& c : cases) {
    auto found = find_claude_session_file(projects, c.id);
    EXPECT_EQ(found ? found->string() : found.error().message(), c.found) << c.id;
  }
  // An unreadable root is an error of its own, distinct from a session that was not found, and its
  // diagnostic carries the system's reason.
  auto missing = find_claude_session_file(dir.path() / "nope", plain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().diagnostic(), "could not read Claude's session directory at " +
                                              (dir.path() / "nope").string() +
                                              ": No such file or directory (os error 2)");
}

TEST(ClaudeSessionFiles, TranscriptLines) {
  test_support::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  // Blank lines and "not json" are skipped without an error, and the \r before a newline does no
  // harm. {"c":3} is valid but follows the \xff byte, so it is never reached: only {"a":1} and [2]
  // come back, and the call still succeeds.
  write_file(file, "{\"a\":1}\r\n\n  \nnot json\n[2]\n{\"b\":\xff}\n{\"c\":3}\n");
  auto values = read_claude_transcript(file);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 2u);  // invalid UTF-8 ends the reading
  EXPECT_EQ(json::to_string((*values)[0]), R"({"a":1})");
  EXPECT_EQ(json::to_string((*values)[1]), "[2]");
  // A last line still being written is skipped.
  write_file(file, "{\"a\":1}\n{\"b\":");
  EXPECT_EQ(read_claude_transcript(file)->size(), 1u);
  auto absent = read_claude_transcript(dir.path() / "absent.jsonl");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "could not open Claude session " + (dir.path() / "absent.jsonl").string());
}

TEST(ClaudeSessionFiles, ActiveBranchAndTitle) {
  struct Case {
    const char* name;
    std::string transcript;
    // nullopt when the branch holds no user or assistant message.
    std::optional<std::string> latest;
    std::optional<std::string> title;
  };
  // More entries than the streamed lookup keeps: a walk past them reads the
  // transcript again for each step back, and finds the same.
  std::string filler;
  // Each filler entry has its own uuid, no parent and a closing newline. A walk therefore cannot
  // pass through them; only the last entry's parentUuid reaches across to what stands before.
  for (int i = 0; i < 20'000; ++i) filler += R"({"type":"progress","uuid":"p)" + std::to_string(i) + "\"}\n";
  // The walk starts at the newest entry outside a sidechain and follows parentUuid to a user or
  // assistant message. With duplicates, z leads to d, whose later copy names u2; the earlier copy
  // would have given u1. Where the later copy of x has no parent, the result is nullopt although
  // the first copy led to u0. The transcripts end without a newline, yet a complete last entry
  // counts.
  const std::vector<Case> cases = {
      {"the last sidechain entry is invisible",
       R"({"type":"user","uuid":"u1"}
{"type":"assistant","uuid":"a1","parentUuid":"u1"}
{"type":"assistant","uuid":"s1","parentUuid":"a1","isSidechain":true})",
       "a1", std::nullopt},
      {"the newest entry is progress: the message before it",
       R"({"type":"user","uuid":"u1"}
{"type":"assistant","uuid":"a1","parentUuid":"u1"}
{"type":"progress","uuid":"p1","parentUuid":"a1"})",
       "a1", std::nullopt},
      {"a parent naming a sidechain entry ends the branch there",
       R"({"type":"user","uuid":"u1"}
{"type":"assistant","uuid":"s1","isSidechain":true}
{"type":"system","uuid":"x1","parentUuid":"s1"})",
       std::nullopt, std::nullopt},
      {"a parent loop ends the walk",
       R"({"type":"user","uuid":"u1","parentUuid":"a1"}
{"type":"assistant","uuid":"a1","parentUuid":"u1"})",
       "a1", std::nullopt},
      {"duplicate uuids resolve to the later entry",
       R"({"type":"user","uuid":"u1"}
{"type":"system","uuid":"d","parentUuid":"u1"}
{"type":"user","uuid":"u2"}
{"type":"system","uuid":"d","parentUuid":"u2"}
{"type":"system","uuid":"z","parentUuid":"d"})",
       "u2", std::nullopt},
      {"titles: the newest non-blank one of either kind, trimmed",
       R"({"type":"custom-title","customTitle":"Mine"}
{"type":"ai-title","aiTitle":"  Generated  "}
{"type":"custom-title","customTitle":"   "})",
       std::nullopt, "Generated"},
      {"past the kept entries: one step back",
       R"({"type":"user","uuid":"u0"})" "\n" + filler + R"({"type":"system","uuid":"s","parentUuid":"u0"})", "u0",
       std::nullopt},
      {"past the kept entries: two steps back",
       R"({"type":"user","uuid":"u0"})" "\n" R"({"type":"system","uuid":"x","parentUuid":"u0"})" "\n" + filler +
           R"({"type":"system","uuid":"s","parentUuid":"x"})",
       "u0", std::nullopt},
      {"past the kept entries: a later copy of the parent is the one that counts",
       R"({"type":"user","uuid":"u0"})" "\n" R"({"type":"system","uuid":"x","parentUuid":"u0"})" "\n" + filler +
           R"({"type":"system","uuid":"x"})" "\n" + filler + R"({"type":"system","uuid":"s","parentUuid":"x"})",
       std::nullopt, std::nullopt},
      {"past the kept entries: a parent never written",
       filler + R"({"type":"system","uuid":"s","parentUuid":"gone"})", std::nullopt, std::nullopt},
  };
  test_support::TempDir dir;
  // One path serves all cases, because write_file replaces the previous transcript.
  const auto file = dir.path() / "t.jsonl";
  for (const auto& c : cases) {
    const auto info = claude_session_info(parse_claude_transcript(c.transcript));
    EXPECT_EQ(info.latest_message_uuid, c.latest) << c.name;
    EXPECT_EQ(info.title, c.title) << c.name;
    // Streamed from the file, line by line, the same.
    write_file(file, c.transcript);
    const auto streamed = read_claude_session_info(file);
    ASSERT_TRUE(streamed) << c.name;
    EXPECT_EQ(*streamed, info) << c.name;
  }
}

// A transcript planted as a FIFO is refused at once; lines over the log line
// cap are passed over, and the lines after them still count.
TEST(ClaudeSessionFiles, SessionInfoOfPlantedFiles) {
  test_support::TempDir dir;
  const auto fifo = dir.path() / "fifo.jsonl";
  // No process opens the writing end, so a plain blocking open for reading would hang the test
  // here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_claude_session_info(fifo));
  EXPECT_FALSE(read_claude_transcript(fifo));
  const auto file = dir.path() / "t.jsonl";
  write_file(file, "{\"type\":\"custom-title\",\"customTitle\":\"Old\"}\n");
  {
    // Append mode keeps the "Old" line, and the enclosing block closes the stream so that
    // everything is on disk before the read.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    // One byte over the cap, the shortest line that must be passed over.
    out << std::string(platform::kLogLineCap + 1, ' ') << "\n";
    out << "{\"type\":\"user\",\"uuid\":\"u1\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"New\"}\n";
  }
  const auto info = read_claude_session_info(file);
  ASSERT_TRUE(info);
  // Both values come from after the oversized line; stopping there would have left the title at
  // "Old" and no message.
  EXPECT_EQ(*info, (ClaudeSessionInfo{"u1", "New"}));
}

TEST(ClaudeSessionFiles, SessionTitleThroughTheConfigurationFolder) {
  test_support::TempDir dir;
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000e";
  write_file(dir.path() / "projects" / "p" / (id + ".jsonl"),
        "{\"type\":\"user\",\"uuid\":\"u1\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"T\"}\n");
  auto info = read_claude_session_title(id, env_with({{"CLAUDE_CONFIG_DIR", dir.path().string()}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ClaudeSessionInfo{"u1", "T"}));
  // A well-formed ID without a file is a failure, not an empty info.
  EXPECT_FALSE(read_claude_session_title("0a1b2c3d-0000-4000-8000-00000000000f",
                                         env_with({{"CLAUDE_CONFIG_DIR", dir.path().string()}})));
}

}  // namespace
}  // namespace orvo::providers::claude
