/*
 * Pins the JSON forms of two checkpoint records and of the commit message trailer that carries the
 * second one. Reading goes through tables: a row holds the input, the readers it must pass
 * through, and either the expected value or the exact failure. Writing is checked apart, against
 * full text, because reading accepts more forms than writing produces. The trailer tests go one
 * layer up: they build a commit message from metadata and find the JSON in such a message again.
 */
#include "protocol/checkpoint.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Leaves files, additions and deletions to their member defaults, so the result equals what a
// reader must build when those keys are absent. Designated initializers must follow declaration
// order, which is also the order of the values in the array form.
Checkpoint minimal_checkpoint(CheckpointStatus status = CheckpointStatus::ready) {
  return Checkpoint{.turn_count = 1, .git_ref = "r", .status = status, .created_at = 5};
}

// The row with 18446744073709551615 holds the largest u64, which would be lost in a signed or
// floating type on the way. Its expected value leaves out the status although the JSON says
// "ready", so it also relies on ready being the member's default.
TEST(Checkpoint, Reads) {
  auto with_files = minimal_checkpoint();
  // The matching row gives the first file as an object and the second as an array of path,
  // additions, deletions; both must end up as the same struct.
  with_files.files = {{"a.txt", 2, 1}, {"b/c.md", 0, 4}};
  // The totals match the files, 2 + 0 added and 1 + 4 deleted, but the JSON states them under keys
  // of their own.
  with_files.additions = 2;
  with_files.deletions = 5;
  // Rows for text expect a line and column after the message, in-memory rows the bare message. For
  // [1,"r","ready"] the error says length 6, not 3: files, additions and deletions fall back to
  // their defaults when the array ends, and created_at, at index 6, is the first value that
  // cannot.
  check_reads<Checkpoint>({
      // The defaulted keys take no files and zero counts.
      {R"({"turn_count":1,"git_ref":"r","status":"ready","created_at":5})", all, minimal_checkpoint()},
      {R"({"created_at":5,"status":"unavailable","git_ref":"r","turn_count":1,"x":[{}]})", all,
       minimal_checkpoint(CheckpointStatus::unavailable)},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","files":[{"path":"a.txt","additions":2,"deletions":1},)"
       R"(["b/c.md",0,4]],"additions":2,"deletions":5,"created_at":5})",
       all, with_files},
      {R"([1,"r","ready",[],0,0,5])", all, minimal_checkpoint()},
      // Missing keys: the first required one in declaration order.
      {R"({"turn_count":1,"git_ref":"r","status":"ready"})", in_memory, Fails{"missing field `created_at`"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready"})", text,
       Fails{"missing field `created_at` at line 1 column 47"}},
      {R"({"turn_count":1})", in_memory, Fails{"missing field `git_ref`"}},
      // None of the keys takes null.
      {R"({"turn_count":1,"git_ref":"r","status":"ready","files":null,"created_at":5})", in_memory,
       Fails{"invalid type: null, expected a sequence"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","additions":null,"created_at":5})", in_memory,
       Fails{"invalid type: null, expected u64"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","files":[5],"created_at":5})", in_memory,
       Fails{"invalid type: integer `5`, expected struct CheckpointFile"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","files":[{"path":"a","additions":1}],"created_at":5})",
       in_memory, Fails{"missing field `deletions`"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","files":[["a",1]],"created_at":5})", in_memory,
       Fails{"invalid length 2, expected struct CheckpointFile with 3 elements"}},
      // The turn count is a size count, the other numbers u64.
      {R"({"turn_count":-1,"git_ref":"r","status":"ready","created_at":5})", in_memory,
       Fails{"invalid value: integer `-1`, expected usize"}},
      {R"({"turn_count":1.5,"git_ref":"r","status":"ready","created_at":5})", in_memory,
       Fails{"invalid type: floating point `1.5`, expected usize"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","created_at":-1})", in_memory,
       Fails{"invalid value: integer `-1`, expected u64"}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","created_at":18446744073709551615})", all,
       Checkpoint{.turn_count = 1, .git_ref = "r", .created_at = 18446744073709551615u}},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","status":"ready","created_at":5})", in_memory,
       Fails{"duplicate field `status`"}},
      // Statuses: exact names, or the one-entry object; never a number.
      {R"({"turn_count":1,"git_ref":"r","status":"Ready","created_at":5})", in_memory,
       Fails{"unknown variant `Ready`, expected one of `ready`, `unavailable`, `error`"}},
      {R"({"turn_count":1,"git_ref":"r","status":{"error":null},"created_at":5})", all,
       minimal_checkpoint(CheckpointStatus::error)},
      {R"({"turn_count":1,"git_ref":"r","status":{"error":{}},"created_at":5})", buffered,
       minimal_checkpoint(CheckpointStatus::error)},
      {R"({"turn_count":1,"git_ref":"r","status":0,"created_at":5})", in_memory,
       Fails{"invalid type: integer `0`, expected string or map"}},
      // The array form needs "created_at", so all seven values.
      {R"([1,"r","ready"])", in_memory, Fails{"invalid length 6, expected struct Checkpoint with 7 elements"}},
      {R"([1,"r","ready"])", text,
       Fails{"invalid length 6, expected struct Checkpoint with 7 elements at line 1 column 15"}},
      {R"([1,"r","ready",[],0,0,5,9])", buffered, Fails{"invalid length 8, expected 7 elements in sequence"}},
      {R"([1,"r","ready",[],0,0,5,9])", parsed, Fails{"invalid length 8, expected fewer elements in array"}},
      {R"("x")", in_memory, Fails{"invalid type: string \"x\", expected struct Checkpoint"}},
  });
}

// Null becomes an empty optional here, but a wrong type must still name the struct as expected,
// just as it does without the optional.
TEST(Checkpoint, NullIsNoCheckpointWhereOneIsOptional) {
  check_reads<std::optional<Checkpoint>>({
      {"null", all, std::nullopt},
      {R"({"turn_count":1,"git_ref":"r","status":"ready","created_at":5})", all, minimal_checkpoint()},
      {"7", text, Fails{"invalid type: integer `7`, expected struct Checkpoint at line 1 column 1"}},
  });
}

// Keys that may be left out when reading are still written, as an empty list and zeros. Files are
// written as objects, never in the array form.
TEST(Checkpoint, WritesEveryKey) {
  auto full = Checkpoint{.turn_count = 3,
                         .git_ref = "refs/orvo/session-0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11-turn-3",
                         .status = CheckpointStatus::ready,
                         .files = {{"src/a.cpp", 10, 2}, {"docs/b.md", 0, 7}},
                         .additions = 10,
                         .deletions = 9,
                         .created_at = 1765700000};
  check_writes<Checkpoint>({
      {minimal_checkpoint(),
       R"({"turn_count":1,"git_ref":"r","status":"ready","files":[],"additions":0,"deletions":0,"created_at":5})"},
      {minimal_checkpoint(CheckpointStatus::unavailable),
       R"({"turn_count":1,"git_ref":"r","status":"unavailable","files":[],"additions":0,"deletions":0,"created_at":5})"},
      {minimal_checkpoint(CheckpointStatus::error),
       R"({"turn_count":1,"git_ref":"r","status":"error","files":[],"additions":0,"deletions":0,"created_at":5})"},
      {full,
       R"({"turn_count":3,"git_ref":"refs/orvo/session-0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11-turn-3","status":"ready",)"
       R"("files":[{"path":"src/a.cpp","additions":10,"deletions":2},{"path":"docs/b.md","additions":0,"deletions":7}],)"
       R"("additions":10,"deletions":9,"created_at":1765700000})"},
  });
}

// --- turn-start metadata ---

TEST(TurnStartMetadata, Reads) {
  // In an object, head and branch may be absent or null, but refs is required and takes no null.
  // The array form needs all three positions. Duplicates differ by level: a repeated ref name
  // inside the map overwrites, while a repeated refs key is an error.
  check_reads<TurnStartMetadata>({
      {R"({"refs":{}})", text, TurnStartMetadata{}},
      {R"({"head":"c1","branch":"refs/heads/main","refs":{"refs/tags/v1":"c0","refs/heads/main":"c1"}})", text,
       TurnStartMetadata{"c1", "refs/heads/main", {{"refs/heads/main", "c1"}, {"refs/tags/v1", "c0"}}}},
      // A ref named twice holds its later value.
      {R"({"refs":{"refs/heads/a":"1","refs/heads/a":"2"}})", text, TurnStartMetadata{{}, {}, {{"refs/heads/a", "2"}}}},
      {R"({"head":null,"branch":null})", text, Fails{"missing field `refs` at line 1 column 27"}},
      {R"({"refs":null})", text, Fails{"invalid type: null, expected a map at line 1 column 12"}},
      {R"({"refs":{"refs/heads/a":1}})", text, Fails{"invalid type: integer `1`, expected a string at line 1 column 25"}},
      {R"({"refs":{},"refs":{}})", text, Fails{"duplicate field `refs` at line 1 column 17"}},
      {R"([null,null,{}])", text, TurnStartMetadata{}},
      {R"([null,null])", text, Fails{"invalid length 2, expected struct TurnStartMetadata with 3 elements at line 1 column 11"}},
  });
}

TEST(TurnStartMetadata, TrailerRoundTripsThroughTheCommitMessage) {
  // The refs are listed out of order on purpose of the expected text below, where refs/heads/main
  // comes before refs/remotes/origin/main.
  TurnStartMetadata metadata{"c1", {}, {{"refs/remotes/origin/main", "c0"}, {"refs/heads/main", "c1"}}};
  auto message = turn_start_commit_message(metadata);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "Orvo turn start snapshot\n\nOrvo-Turn-Start: "
            R"({"head":"c1","branch":null,"refs":{"refs/heads/main":"c1","refs/remotes/origin/main":"c0"}})");
  // The text was compared first, so a failure here alone points at the reading side.
  EXPECT_EQ(read_turn_start_metadata(*message), metadata);
}

// The carriage return before the newline must not count as trailing characters after the JSON, and
// the trailer need not be the last line of the message.
TEST(TurnStartMetadata, TrailerParsesOutOfACrlfMessage) {
  auto read = read_turn_start_metadata(
      "Orvo turn start snapshot\r\n\r\nOrvo-Turn-Start: {\"head\":\"c1\",\"branch\":\"refs/heads/main\","
      "\"refs\":{\"refs/heads/main\":\"c1\"}}\r\nSigned-off-by: someone\r\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (TurnStartMetadata{"c1", "refs/heads/main", {{"refs/heads/main", "c1"}}}));
}

// Without a trailer line the chain has one message; with a trailer whose JSON cannot be read it
// has two, the context first and the JSON error after it. Columns count from the start of the
// JSON, not of the line: in {"refs":{}} trailing, the object takes 11 columns and the space one,
// so the error is at 13.
TEST(TurnStartMetadata, TrailerFailures) {
  struct Case {
    std::string_view message;
    std::vector<std::string> chain;
  };
  for (const auto& [message, chain] : {
           Case{"Orvo turn start snapshot\n", {"turn starting checkpoint metadata is unavailable"}},
           Case{"", {"turn starting checkpoint metadata is unavailable"}},
           // The key must open the line, exactly.
           Case{"x Orvo-Turn-Start: {\"refs\":{}}", {"turn starting checkpoint metadata is unavailable"}},
           Case{"orvo-turn-start: {\"refs\":{}}", {"turn starting checkpoint metadata is unavailable"}},
           Case{"Orvo-Turn-Start: {\"refs\":{}} trailing",
                {"invalid turn starting checkpoint metadata", "trailing characters at line 1 column 13"}},
           Case{"Orvo-Turn-Start: {\"head\":null,\"branch\":null}\n",
                {"invalid turn starting checkpoint metadata", "missing field `refs` at line 1 column 27"}},
           // Only the first trailer line counts.
           Case{"Orvo-Turn-Start: {}\nOrvo-Turn-Start: {\"refs\":{}}\n",
                {"invalid turn starting checkpoint metadata", "missing field `refs` at line 1 column 2"}},
       }) {
    SCOPED_TRACE(message);
    auto read = read_turn_start_metadata(message);
    // Ends the whole test at the first message that reads successfully, because there is then no
    // error to take a chain from.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), chain);
  }
}

}  // namespace
}  // namespace orvo::protocol
