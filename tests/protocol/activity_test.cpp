/*
 * Pins the JSON forms of activity items and of the records nested in them, as read and as written,
 * down to the exact error texts. Small builder functions make the expected values, and tables pair
 * each input with the sources it applies to and either a value or a failure. Object and array
 * inputs are held to the same values, so a builder's untouched members double as the expectation
 * for absent keys. Messages from a text source end in a line and column, those from memory do not.
 * Outside the tables, one test calls new_reasoning_activity twice and compares the results.
 */
#include "protocol/activity.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// A macro rather than a constant, because the rows splice it between raw literals and only
// adjacent literals are joined by the compiler. The builders parse the same macro, so the id in
// the input and the id in the expected item cannot drift apart.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"

// The tail of the message for an unknown kind, in the order the message lists the names. A kind
// added, renamed or moved changes this text. The row that uses it converts it to std::string
// first, since a literal and a string_view cannot be joined with `+`.
constexpr std::string_view nine_kinds =
    "expected one of `reasoning`, `command`, `fileChange`, `fileRead`, `fileSearch`, `fileList`, `search`, `plan`, "
    "`tool`";

// Leaves additions, deletions and diff at their defaults, so one value serves as the expectation
// for a key that is absent and for a key that is null.
ActivityFileChange change(std::optional<FileChangeStatus> status = {}) {
  return ActivityFileChange{.path = "a", .status = status};
}

TEST(ActivityFileChange, Reads) {
  using enum FileChangeStatus;
  // Duplicates count by key, not by value: `status` given as null and then as "added" is still
  // refused. The two reader families differ on a number as status. From text the reader stops at
  // the character that can start neither a string nor a map, column 22 in
  // `{"path":"a","status":2}`; in memory it names the integer it found. Inside the one-entry
  // object the value is consumed first, so both name the integer, and text adds column 34, where
  // the 1 stands. An empty object as the entry's value is asserted for the buffered source alone.
  check_reads<ActivityFileChange>({
      {R"({"path":"a"})", all, change()},
      {R"({"diff":"d","status":"modified","deletions":0,"additions":3,"path":"a"})", all,
       ActivityFileChange{"a", 3, 0, modified, "d"}},
      {R"({"path":"a","status":null,"diff":null,"additions":null})", all, change()},
      {R"({"additions":1})", in_memory, Fails{"missing field `path`"}},
      {R"({"path":"a","path":"b"})", in_memory, Fails{"duplicate field `path`"}},
      {R"({"path":"a","status":null,"status":"added"})", in_memory, Fails{"duplicate field `status`"}},
      {R"({"path":"a","additions":-2})", in_memory, Fails{"invalid value: integer `-2`, expected u64"}},
      {R"({"path":"a","additions":2.0})", in_memory, Fails{"invalid type: floating point `2.0`, expected u64"}},
      // The status: exact names, or the one-entry object; never a number.
      {R"({"path":"a","status":"moved"})", in_memory,
       Fails{"unknown variant `moved`, expected one of `added`, `modified`, `deleted`"}},
      {R"({"path":"a","status":{"deleted":null}})", all, change(deleted)},
      {R"({"path":"a","status":{"deleted":{}}})", buffered, change(deleted)},
      {R"({"path":"a","status":{"modified":1}})", in_memory, Fails{"invalid type: integer `1`, expected unit variant"}},
      {R"({"path":"a","status":{"modified":1}})", text,
       Fails{"invalid type: integer `1`, expected unit variant at line 1 column 34"}},
      {R"({"path":"a","status":{"added":null,"deleted":null}})", in_memory,
       Fails{"invalid value: map, expected map with a single key"}},
      {R"({"path":"a","status":2})", in_memory, Fails{"invalid type: integer `2`, expected string or map"}},
      {R"({"path":"a","status":2})", text, Fails{"expected value at line 1 column 22"}},
      // Array form: the path, then any of the rest.
      {R"(["a"])", all, change()},
      {R"(["a",3,0,"added","d"])", all, ActivityFileChange{"a", 3, 0, added, "d"}},
      {R"([])", in_memory, Fails{"invalid length 0, expected struct ActivityFileChange with 5 elements"}},
  });
  // A wrong element is described by the struct's name alone; the "with 5 elements" ending belongs
  // to the length error of the array form.
  check_reads<std::vector<ActivityFileChange>>({
      {"[]", all, std::vector<ActivityFileChange>{}},
      {"[1]", in_memory, Fails{"invalid type: integer `1`, expected struct ActivityFileChange"}},
  });
}

TEST(ActivityFileChange, WritesOnlyWhatIsPresent) {
  // Absent members leave no key behind, not even a null. The written order, path, additions,
  // deletions, status, diff, is also the order of the array form, so moving a member changes both.
  check_writes<ActivityFileChange>({
      {change(), R"({"path":"a"})"},
      {ActivityFileChange{"src/x.rs", 3, 1, FileChangeStatus::modified, "@@ -1 +1 @@"},
       R"({"path":"src/x.rs","additions":3,"deletions":1,"status":"modified","diff":"@@ -1 +1 @@"})"},
      {change(FileChangeStatus::deleted), R"({"path":"a","status":"deleted"})"},
  });
}

TEST(ReasoningBlock, Reads) {
  // Nothing here is optional, so the array form must hold exactly three values: two fail as too
  // short and four as too long, each with its own wording. A missing key is noticed only when the
  // object closes, which is why the text position is column 33, the closing brace of
  // `{"content":"x","started_at_ms":1}`.
  check_reads<ReasoningBlock>({
      {R"({"content":"x","started_at_ms":10,"finished_at_ms":20})", all, ReasoningBlock{"x", 10, 20}},
      {R"(["x",10,20])", all, ReasoningBlock{"x", 10, 20}},
      {R"(["x",10])", in_memory, Fails{"invalid length 2, expected struct ReasoningBlock with 3 elements"}},
      {R"(["x",10,20,30])", buffered, Fails{"invalid length 4, expected 3 elements in sequence"}},
      {R"({"content":"x","started_at_ms":-1,"finished_at_ms":20})", in_memory,
       Fails{"invalid value: integer `-1`, expected u64"}},
      {R"({"content":"x","started_at_ms":1.5,"finished_at_ms":20})", in_memory,
       Fails{"invalid type: floating point `1.5`, expected u64"}},
      {R"({"content":"x","started_at_ms":1})", text, Fails{"missing field `finished_at_ms` at line 1 column 33"}},
  });
}

// The shortest item that reads successfully. What it leaves unset must equal what the reader fills
// in for absent keys and for explicit nulls.
ActivityItem item() {
  return ActivityItem{.id = *Uuid::parse(ID), .kind = ActivityKind::command, .title = "Run", .complete = true};
}

// Sets all fourteen members, so a member dropped by the reader or writer shows up as a difference.
// `arguments` is a string that happens to hold JSON: its quotes appear escaped in the written text
// rather than as a nested object.
ActivityItem full_item() {
  return ActivityItem{.id = *Uuid::parse(ID),
                      .source_id = "toolu_1",
                      .kind = ActivityKind::file_change,
                      .title = "Edit",
                      .detail = "src/a.cpp",
                      .arguments = R"({"file":"src/a.cpp"})",
                      .output = "ok",
                      .image_urls = {"data:image/png;base64,AA=="},
                      .failed = true,
                      .complete = true,
                      .file_changes = {ActivityFileChange{"src/a.cpp", 1, 2, FileChangeStatus::modified, "d"}},
                      .display_target = "src/a.cpp",
                      .display_description = "Edited a file",
                      .reasoning = ReasoningBlock{"why", 1, 2}};
}

TEST(ActivityItem, Reads) {
  // A std::string so that rows can append to it with `+`. It is 45 characters long, 7 before the
  // id, 36 for the id and 2 after, which puts the 2 of `"kind":2` at column 53, as the text row
  // expects.
  const std::string head = R"({"id":")" ID R"(",)";
  // Null stands for absence only for the optional members; `image_urls` and `failed` may be left
  // out but not be null. Keys are case-sensitive, so `Title` is skipped as unknown and does not
  // supply `title`. The array form is stricter about `detail`: an object may omit it, yet four
  // values fail with length 4 because the fifth slot has to be there, if only as null. Nine values
  // stop just before `complete`. The id in braces and upper case equals the plain one.
  check_reads<ActivityItem>({
      {head + R"("kind":"command","title":"Run","complete":true})", all, item()},
      {head + R"("source_id":null,"kind":"command","title":"Run","detail":null,"arguments":null,"output":null,)"
              R"("failed":false,"complete":true,"display_target":null,"display_description":null,"reasoning":null})",
       all, item()},
      {R"({"reasoning":{"content":"why","started_at_ms":1,"finished_at_ms":2},"display_description":"Edited a file",)"
       R"("display_target":"src/a.cpp","file_changes":[{"path":"src/a.cpp","additions":1,"deletions":2,)"
       R"("status":"modified","diff":"d"}],"complete":true,"failed":true,"image_urls":["data:image/png;base64,AA=="],)"
       R"("output":"ok","arguments":"{\"file\":\"src/a.cpp\"}","detail":"src/a.cpp","title":"Edit","Title":1,)"
       R"("kind":"fileChange","source_id":"toolu_1","id":"{0F6B6AD6-8C3E-4B8E-9A3C-2F7F0A2A7C11}"})",
       all, full_item()},
      {head + R"("kind":"command","title":"Run"})", in_memory, Fails{"missing field `complete`"}},
      {head + R"("kind":"command","Title":"Run","complete":true})", in_memory, Fails{"missing field `title`"}},
      {head + R"("kind":"command","title":"Run","image_urls":null,"complete":true})", in_memory,
       Fails{"invalid type: null, expected a sequence"}},
      {head + R"("kind":"command","title":"Run","failed":null,"complete":true})", in_memory,
       Fails{"invalid type: null, expected a boolean"}},
      {head + R"("kind":"FileChange","title":"Run","complete":true})", in_memory,
       Fails{"unknown variant `FileChange`, " + std::string(nine_kinds)}},
      {head + R"("kind":2,"title":"Run","complete":true})", text, Fails{"expected value at line 1 column 53"}},
      {head + R"("kind":2,"title":"Run","complete":true})", in_memory,
       Fails{"invalid type: integer `2`, expected string or map"}},
      {R"({"id":null,"kind":"command","title":"Run","complete":true})", in_memory,
       Fails{"invalid type: null, expected a formatted UUID string"}},
      {head + R"("kind":"command","title":"Run","complete":true,"complete":true})", in_memory,
       Fails{"duplicate field `complete`"}},
      {head + R"("kind":"command","title":"Run","complete":true,"reasoning":{"content":"x"}})", in_memory,
       Fails{"missing field `started_at_ms`"}},
      // Array form: ten values up to `complete`, `detail` among them.
      {R"([")" ID R"(",null,"command","Run",null,null,null,[],false,true])", all, item()},
      {R"([")" ID R"(",null,"command","Run",null,null,null,[],false])", in_memory,
       Fails{"invalid length 9, expected struct ActivityItem with 14 elements"}},
      {R"([")" ID R"(",null,"command","Run"])", in_memory,
       Fails{"invalid length 4, expected struct ActivityItem with 14 elements"}},
      {R"([")" ID R"(",null,"command","Run",null,null,null,[],false,true,[],null,null,null,1])", buffered,
       Fails{"invalid length 15, expected 14 elements in sequence"}},
  });
}

TEST(ActivityItem, WritesSourceAndDetailAlwaysTheRestWhenPresent) {
  // `source_id` and `detail` are written as null when unset, while the other optional members and
  // the empty lists disappear. `failed` is written even when false.
  check_writes<ActivityItem>({
      {item(),
       R"({"id":")" ID R"(","source_id":null,"kind":"command","title":"Run","detail":null,"failed":false,"complete":true})"},
      {full_item(),
       R"({"id":")" ID R"(","source_id":"toolu_1","kind":"fileChange","title":"Edit","detail":"src/a.cpp",)"
       R"("arguments":"{\"file\":\"src/a.cpp\"}","output":"ok","image_urls":["data:image/png;base64,AA=="],)"
       R"("failed":true,"complete":true,"file_changes":[{"path":"src/a.cpp","additions":1,"deletions":2,)"
       R"("status":"modified","diff":"d"}],"display_target":"src/a.cpp","display_description":"Edited a file",)"
       R"("reasoning":{"content":"why","started_at_ms":1,"finished_at_ms":2}})"},
  });
  // Checks each spelling by itself, since the enumerator names use underscores and the JSON names
  // camel case. The items above write only two of the nine.
  check_writes<ActivityKind>({
      {ActivityKind::reasoning, R"("reasoning")"},
      {ActivityKind::command, R"("command")"},
      {ActivityKind::file_change, R"("fileChange")"},
      {ActivityKind::file_read, R"("fileRead")"},
      {ActivityKind::file_search, R"("fileSearch")"},
      {ActivityKind::file_list, R"("fileList")"},
      {ActivityKind::search, R"("search")"},
      {ActivityKind::plan, R"("plan")"},
      {ActivityKind::tool, R"("tool")"},
  });
}

TEST(ActivityItem, ReasoningItemIsFinishedAndFreshEachTime) {
  // Both calls get an equal block, so any difference between the results comes from the function
  // itself.
  auto a = new_reasoning_activity(ReasoningBlock{"x", 10, 20});
  auto b = new_reasoning_activity(ReasoningBlock{"x", 10, 20});
  EXPECT_NE(a.id, b.id);
  // With the id made equal, the comparison below covers the remaining members and shows that the
  // id was the sole difference.
  b.id = a.id;
  EXPECT_EQ(a, b);
  // The id is taken from the result because it differs from call to call. Members not named here,
  // such as `detail` and the display texts, are expected to stay at their defaults.
  auto want = ActivityItem{.id = a.id,
                           .kind = ActivityKind::reasoning,
                           .title = "Reasoning",
                           .failed = false,
                           .complete = true,
                           .reasoning = ReasoningBlock{"x", 10, 20}};
  EXPECT_EQ(a, want);
}

// The kind of a background-work key comes from a parsed value only.
TEST(BackgroundWorkKind, ReadsFromAParsedValue) {
  // A bare name and an object with one null entry are equivalent. Zero entries and two entries
  // give the same message, because the reader asks for exactly one key. The wrong-payload message
  // ends in "expected unit", not "expected unit variant" as for the file status above.
  check_reads<BackgroundWorkKind>({
      {R"("subagent")", parsed, BackgroundWorkKind::subagent},
      {R"({"subagent":null})", parsed, BackgroundWorkKind::subagent},
      {R"({"monitor":null})", parsed, BackgroundWorkKind::monitor},
      {R"({"subagent":1})", parsed, Fails{"invalid type: integer `1`, expected unit"}},
      {R"({"monitor":true})", parsed, Fails{"invalid type: boolean `true`, expected unit"}},
      {R"({"process":null,"monitor":null})", parsed, Fails{"invalid value: map, expected map with a single key"}},
      {R"({})", parsed, Fails{"invalid value: map, expected map with a single key"}},
      {"7", parsed, Fails{"invalid type: integer `7`, expected string or map"}},
      {R"("Process")", parsed, Fails{"unknown variant `Process`, expected one of `process`, `monitor`, `subagent`"}},
  });
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
