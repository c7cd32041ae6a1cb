/*
 * Fixes how a session record is read from JSON and written in its two forms, the response text and
 * the stored text. The macros hold the JSON fragments and minimal() the record they stand for, so
 * most expectations are minimal() itself or a copy changed by with(). Refused inputs run as a
 * parameterised suite, first from text with a position and then from a buffered element. Accepted
 * inputs go through tables and the read() helper. The write tests start from minimal() or full()
 * and, for the full record, read the result back to compare it.
 */
#include "protocol/agent_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// These four stay macros because the JSON fragments below are built by joining adjacent literals.
// Each id has 36 characters, and the columns expected in the failure rows depend on that length.
#define ID "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
#define PROJECT "a1b2c3d4-0000-4000-8000-00000000000f"
#define TURN "7d1e0c1a-5b2f-4f3e-8a9b-0c1d2e3f4a5b"
#define EPOCH "11111111-2222-4333-8444-555555555555"

// The eight required keys.
#define REQUIRED                                                                                          \
  R"("id":")" ID R"(","title":"t","project_id":")" PROJECT R"(","provider":"codex","runtime_mode":"ask",)" \
  R"("status":"idle","created_at":1,"updated_at":2)"

// Parsed from the same macros that the inputs contain, so a record read from JSON can be compared
// with one built in code. The results are dereferenced unchecked, which requires the macros to
// stay valid UUIDs.
const Uuid id = *Uuid::parse(ID);
const Uuid project = *Uuid::parse(PROJECT);
const Uuid turn = *Uuid::parse(TURN);
const Uuid epoch = *Uuid::parse(EPOCH);

// The counterpart of REQUIRED: the same eight values, with everything else at its default.
// Changing one without the other breaks nearly every comparison here. The defaults it relies on
// include a local workspace and the interaction mode `build`.
AgentSession minimal() {
  return AgentSession{.id = id,
                      .title = "t",
                      .project_id = project,
                      .provider = ProviderKind::codex,
                      .runtime_mode = RuntimeMode::ask,
                      .status = SessionStatus::idle,
                      .created_at = 1,
                      .updated_at = 2};
}

// Hands a fresh minimal record to the callable for editing and returns it, so an expectation
// states only where it departs from the minimum. The callable must take the record by reference,
// or its edits would be lost.
AgentSession with(std::invocable<AgentSession&> auto change) {
  AgentSession s = minimal();
  change(s);
  return s;
}

// Only the path varies. The rest is fixed, so even `/w/b.txt` is marked as an image; the written
// text expected for the queue relies on these values.
MessageAttachment attachment(std::string path) { return MessageAttachment{path, "@a", "a", false, true, "orvo-blob:b"}; }

// Every field set, none at its default.
AgentSession full() {
  // `provider_session_id` is deliberately not among the fields set below: it is never written, so
  // a record holding it could not equal its own copy after a write and a read.
  AgentSession s = minimal();
  s.auto_title = "Auto";
  s.workspace = WorktreeWorkspace{"/w/tree", "feature"};
  s.model = "gpt-5";
  s.interaction_mode = InteractionMode::plan;
  s.reasoning_effort = "high";
  s.service_tier = "flex";
  s.context_window = "1m";
  s.agent_preset = "reviewer";
  s.status = SessionStatus::waiting;
  s.created_at = 0;
  // The largest value of an unsigned 64-bit integer. Together with `created_at` at 0 it takes both
  // ends of the range through the round trip; passing through a double would round it.
  s.updated_at = 18446744073709551615u;
  s.last_reply_at = 3;
  s.provider_cursor = CodexResumeCursor{"thread-1"};
  s.available_commands = {{"init", ""}, {"review", "Review the diff"}};
  // The negative number needs a signed member: inside braces, -5 for an unsigned one would be a
  // narrowing error.
  s.thread_goal = ThreadGoal{"ship it", ThreadGoalStatus::budget_limited, 1000, -5, 60};
  s.context_usage = ContextUsage{1200, 200000};
  s.runtime_event_cursor = RuntimeEventCursor{turn, epoch, 42};
  s.messages = {Message{.id = id,
                        .turn_id = turn,
                        .role = MessageRole::assistant,
                        .content = "done",
                        .display_content = "Done.",
                        .attachments = {attachment("/w/a.png")},
                        .created_at = 5,
                        .streaming = true}};
  // Built in steps so that the nested file change and reasoning block travel inside a transcript
  // block, three levels below the session.
  ActivityItem item{.id = turn, .kind = ActivityKind::command, .title = "ls", .arguments = "ls -la", .complete = true};
  item.file_changes = {ActivityFileChange{"src/a.cpp", 3, 1, FileChangeStatus::modified, "@@"}};
  item.reasoning = ReasoningBlock{"thinking", 10, 20};
  s.transcript_blocks = {TranscriptBlock{1, turn, {item}}};
  // The checkpoint closes the stored text, which a write test compares literally up to the final
  // brace. Changing its values, or adding a second turn, means changing that expectation too.
  s.turns = {AgentTurn{.id = turn,
                       .turn_count = 1,
                       .status = TurnStatus::completed,
                       .provider_turn_started = true,
                       .provider_resume_at = "r1",
                       .started_at = 4,
                       .completed_at = 6,
                       .checkpoint = Checkpoint{1, "refs/orvo/1", CheckpointStatus::ready, {}, 0, 0, 7}}};
  // The third member stays empty, and the written text accordingly goes straight from `content` to
  // `attachments`.
  s.queued_messages = {QueuedMessage{id, "next", {}, {attachment("/w/b.txt")}, 8}};
  return s;
}

// --- reading: every row from text with its position, and from a buffered
// element of saveTaskState without one ---

constexpr const char* same = "";      // the buffered read gives the text's message
// A null pointer, so it can be told apart from any text. Rows carry it when the input breaks off
// or is malformed, since such input cannot be turned into a buffered element at all.
constexpr const char* text_only = nullptr;  // not a whole JSON value

// One refused input. The message is kept apart from the position because only the read from text
// reports where it stopped; the test joins the two for that read.
struct Failure {
  const char* name;
  std::string input;
  std::string message;
  std::string position;  // " at line L column C", from text
  const char* buffered = same;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// Failure. Reports then show the row's short name instead of a dump of the struct.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class Refused : public ::testing::TestWithParam<Failure> {};

// The text read comes first and must fail for every row. ASSERT guards each error() call, because
// a result that holds a value has no error to ask for.
TEST_P(Refused, FromTextAndBuffered) {
  const Failure& f = GetParam();
  auto from_text = read_from<AgentSession>(test_table::text, f.input);
  ASSERT_FALSE(from_text) << f.input;
  EXPECT_EQ(from_text.error().message(), f.message + f.position);
  // The null check has to come before the dereference below, which looks at the first character of
  // the row's own buffered message.
  if (f.buffered != text_only) {
    // The qualification is needed: the local variable is already in scope within its own
    // initialiser and would hide the source of the same name.
    auto buffered = read_from<AgentSession>(test_table::buffered, f.input);
    ASSERT_FALSE(buffered) << f.input;
    EXPECT_EQ(buffered.error().message(), *f.buffered ? std::string(f.buffered) : f.message);
  }
}

#define AT(L, C) " at line " #L " column " #C

// The first sixteen values of the array form: up to "updated_at".
#define ARRAY15 "\"" ID "\",\"t\",null,\"" PROJECT "\",{\"kind\":\"local\"},\"codex\",null,\"ask\",\"build\",null,null,null,null,\"idle\",1"
// Adds `updated_at`, the last value the array form requires. Sixteen values therefore read
// successfully and fifteen fail, and these sixteen plus the eleven of the tail make the full 27.
#define ARRAY16 ARRAY15 ",2"
// The other eleven, "provider_session_id" at its place.
#define ARRAY_TAIL "null,null,[],null,null,null,\"legacy\",[],[],[],[]"

// The value is checked against exact lower-case names, so "Idle" is unknown. Text and buffered
// reads share this wording.
const std::string unknown_variant_status =
    "unknown variant `Idle`, expected one of `idle`, `connecting`, `working`, `waiting`, `failed`";

// Positions follow how far the reader got. A bad number is reported at its last character: in
// `{"created_at":-1` that is column 16. A missing key is reported at the closing brace and a
// repeated one at the end of the second key. If several keys are missing, the first in declared
// order is named. The REQUIRED placed after a bad value repeats that key, but reading has stopped
// by then. Two array values give length 3, not 2, because the third slot may be defaulted and the
// fourth, the project id, is the one lacking.
INSTANTIATE_TEST_SUITE_P(
    Rows, Refused,
    ::testing::Values(
        Failure{"empty", "", "EOF while parsing a value", AT(1, 0), text_only},
        Failure{"white_space_only", " \n ", "EOF while parsing a value", AT(2, 1), text_only},
        Failure{"null", "null", "invalid type: null, expected struct AgentSession", AT(1, 4)},
        Failure{"string", R"("x")", "invalid type: string \"x\", expected struct AgentSession", AT(1, 3)},
        Failure{"number", "5", "invalid type: integer `5`, expected struct AgentSession", AT(1, 1)},
        Failure{"title_and_status_missing",
                R"({"id":")" ID R"(","project_id":")" PROJECT R"(","provider":"codex","runtime_mode":"ask","created_at":1,"updated_at":2})",
                "missing field `title`", AT(1, 167)},
        Failure{"runtime_mode_missing",
                R"({"id":")" ID R"(","title":"t","project_id":")" PROJECT R"(","provider":"codex","status":"idle","created_at":1,"updated_at":2})",
                "missing field `runtime_mode`", AT(1, 174)},
        Failure{"created_at_minus_one", R"({"created_at":-1,)" REQUIRED "}",
                "invalid value: integer `-1`, expected u64", AT(1, 16)},
        Failure{"created_at_fraction", R"({"created_at":1.5,)" REQUIRED "}",
                "invalid type: floating point `1.5`, expected u64", AT(1, 17)},
        Failure{"created_at_string", R"({"created_at":"1",)" REQUIRED "}",
                "invalid type: string \"1\", expected u64", AT(1, 17)},
        Failure{"created_at_too_big", R"({"created_at":18446744073709551616,)" REQUIRED "}",
                "invalid type: floating point `18446744073709552000.0`, expected u64", AT(1, 34)},
        Failure{"status_capitalised", R"({"status":"Idle",)" REQUIRED "}", unknown_variant_status, AT(1, 16)},
        Failure{"id_null", R"({"id":null})", "invalid type: null, expected a formatted UUID string", AT(1, 10)},
        Failure{"id_not_uuid", R"({"id":"nope"})", "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `n` at 1",
                AT(1, 12)},
        Failure{"title_null", R"({"title":null})", "invalid type: null, expected a string", AT(1, 13)},
        Failure{"workspace_null", R"({"workspace":null})",
                "invalid type: null, expected internally tagged enum SessionWorkspace", AT(1, 17)},
        // An enumeration read from text expects a string or a map before it
        // looks at the value; a buffered one names what it found.
        Failure{"interaction_mode_null", R"({"interaction_mode":null})", "expected value", AT(1, 21),
                "invalid type: null, expected string or map"},
        Failure{"available_commands_null", R"({"available_commands":null})",
                "invalid type: null, expected a sequence", AT(1, 26)},
        Failure{"messages_null", R"({"messages":null})", "invalid type: null, expected a sequence", AT(1, 16)},
        Failure{"transcript_blocks_null", R"({"transcript_blocks":null})", "invalid type: null, expected a sequence",
                AT(1, 25)},
        Failure{"turns_null", R"({"turns":null})", "invalid type: null, expected a sequence", AT(1, 13)},
        Failure{"queued_messages_null", R"({"queued_messages":null})", "invalid type: null, expected a sequence",
                AT(1, 23)},
        Failure{"created_at_null", R"({"created_at":null})", "invalid type: null, expected u64", AT(1, 18)},
        Failure{"context_window_number", R"({"context_window":5})", "invalid type: integer `5`, expected a string",
                AT(1, 19)},
        // A null counts as the key being there.
        Failure{"model_after_null", R"({"model":null,"model":"x"})", "duplicate field `model`", AT(1, 21)},
        // The repeated value is never read.
        Failure{"id_repeated_malformed", R"({"id":")" ID R"(","id":[1,}})", "duplicate field `id`", AT(1, 49),
                text_only},
        // Keys match exactly: "Title" is another key, so "title" is missing.
        Failure{"title_capitalised",
                R"({"id":")" ID R"(","Title":"t","project_id":")" PROJECT R"(","provider":"codex","runtime_mode":"ask",)"
                R"("status":"idle","created_at":1,"updated_at":2})",
                "missing field `title`", AT(1, 195)},
        Failure{"unknown_key_malformed", R"({"x":[1,],)" REQUIRED "}", "trailing comma", AT(1, 9), text_only},
        Failure{"array_id_and_title", R"([")" ID R"(","t"])",
                "invalid length 3, expected struct AgentSession with 27 elements", AT(1, 44)},
        Failure{"array_fifteen", "[" ARRAY15 "]",
                "invalid length 15, expected struct AgentSession with 27 elements", AT(1, 161)},
        Failure{"array_twenty_eight", "[" ARRAY16 "," ARRAY_TAIL ",null]", "trailing characters", AT(1, 213),
                "invalid length 28, expected 27 elements in sequence"},
        Failure{"array_trailing_comma", "[" ARRAY16 "," ARRAY_TAIL ",]", "trailing comma", AT(1, 213), text_only}),
    [](const auto& row) { return std::string(row.param.name); });

// Records read from either reader count as complete, whatever their lists.
AgentSession read(unsigned source, std::string_view input) {
  // Uses EXPECT because ASSERT returns without a value and does not compile in a function with a
  // result. After a failure the caller gets a default record, so the test goes on and its
  // comparisons fail as well instead of reading an absent value.
  auto got = read_from<AgentSession>(source, input);
  EXPECT_TRUE(got) << input << ": " << got.error().message();
  return got ? *got : AgentSession{};
}

// A complete object, unlike REQUIRED. The id is upper case in braces and the project id has no
// hyphens, yet both must parse to the ids used in minimal().
#define BRACED                                                                                                \
  R"({"id":"{0F6B6AD6-8C3E-4B8E-9A3C-2F7F0A2A7C11}","title":"t","project_id":"a1b2c3d400004000800000000000000f",)" \
  R"("provider":"codex","runtime_mode":"ask","status":"idle","created_at":1,"updated_at":2})"

TEST(AgentSessionRead, DefaultsNullsAndForms) {
  // The unknown key `x` appears twice in one row without an error: the duplicate check covers
  // known keys only. Zero and the largest 64-bit value are both accepted as times; the failure
  // rows above show one more than that largest value being refused.
  check_reads<AgentSession>({
      {"{" REQUIRED "}", all, minimal()},
      // Order does not matter; unknown keys are skipped, whatever they hold.
      {R"({"updated_at":2,"x":{"a":[1,{"b":null}]},"created_at":1,"status":"idle","runtime_mode":"ask",)"
       R"("provider":"codex","project_id":")" PROJECT R"(","title":"t","id":")" ID R"(","x":[]})",
       all, minimal()},
      // Null is none for the optional keys.
      {"{" REQUIRED R"(,"auto_title":null,"model":null,"reasoning_effort":null,"service_tier":null,)"
       R"("context_window":null,"agent_preset":null,"last_reply_at":null,"provider_cursor":null,)"
       R"("thread_goal":null,"context_usage":null,"runtime_event_cursor":null,"provider_session_id":null})",
       all, minimal()},
      // An explicit local workspace is the default.
      {"{" REQUIRED R"(,"workspace":{"kind":"local"},"interaction_mode":"build"})", all, minimal()},
      {"{" REQUIRED R"(,"interaction_mode":"plan"})", all,
       with([](auto& s) { s.interaction_mode = InteractionMode::plan; })},
      {R"({"id":")" ID R"(","title":"t","project_id":")" PROJECT R"(","provider":"codex","runtime_mode":"ask",)"
       R"("status":"idle","created_at":0,"updated_at":18446744073709551615})",
       all, with([](auto& s) { s.created_at = 0, s.updated_at = 18446744073709551615u; })},
      // Upper case and braces are read; the id is written hyphenated, lower case.
      {BRACED, all, minimal()},
      {"[" ARRAY16 "]", all, minimal()},
  });
  // Reading keeps the id's value, not its spelling, so a record that came in with braces or
  // without hyphens goes out in the standard form.
  EXPECT_TRUE(json::to_string(read(text, BRACED))->starts_with(R"({"id":")" ID R"(","title":"t","project_id":")" PROJECT));
}

TEST(AgentSessionRead, TwentySevenValuesGiveTheWholeRecord) {
  for (unsigned source : {text, buffered, parsed}) {
    AgentSession got = read(source, "[" ARRAY16 "," ARRAY_TAIL "]");
    EXPECT_EQ(got.provider_session_id, "legacy");
    // The tail sets just this one member to something other than its default. Clearing it after
    // the check lets a single comparison cover all the others, which would catch a value landing
    // in the wrong slot.
    got.provider_session_id.reset();
    EXPECT_EQ(got, minimal());
  }
}

TEST(AgentSessionRead, LegacySessionIdIsKeptAndNeverWritten) {
  // The search is for the value rather than the key, so it would also notice the legacy id being
  // written under another name, for instance inside the cursor.
  for (unsigned source : {text, buffered}) {
    AgentSession got = read(source, "{" REQUIRED R"(,"provider_session_id":"sess-9"})");
    EXPECT_EQ(got.provider_session_id, "sess-9");
    EXPECT_FALSE(got.provider_cursor);  // no cursor is made from it here
    EXPECT_EQ(json::to_string(got)->find("sess-9"), std::string::npos);
    EXPECT_EQ(write_stored_agent_session(got)->find("sess-9"), std::string::npos);
  }
}

TEST(AgentSessionRead, EveryRecordReadCountsAsComplete) {
  AgentSession summary = minimal();
  // The flag is cleared before writing to show that it does not survive: whatever the writer does
  // with it, the record read back has it set.
  summary.details_loaded = false;
  std::string written = *json::to_string(summary);
  for (unsigned source : {text, buffered, parsed}) EXPECT_TRUE(read(source, written).details_loaded);
  EXPECT_TRUE(read(text, "[" ARRAY16 "]").details_loaded);
}

// --- writing ---

TEST(AgentSessionWrite, MinimalRecordInBothForms) {
  // The beginning shared by both forms. Defaults that are left out, such as the local workspace
  // and the empty command list, differ here from `provider_cursor`, which is written as null, and
  // `interaction_mode`, which is written even at its default.
  const std::string head = R"({"id":")" ID R"(","title":"t","project_id":")" PROJECT
                           R"(","provider":"codex","runtime_mode":"ask","interaction_mode":"build","status":"idle",)"
                           R"("created_at":1,"updated_at":2,"provider_cursor":null,)";
  EXPECT_EQ(*json::to_string(minimal()), head + R"("messages":[],"transcript_blocks":[],"turns":[]})");
  // Leaving out the messages moves the last member into their place. The response ends messages,
  // transcript_blocks, turns; with the messages gone, turns takes the first of these slots and
  // comes before transcript_blocks.
  EXPECT_EQ(*write_stored_agent_session(minimal()), head + R"("turns":[],"transcript_blocks":[]})");
}

TEST(AgentSessionWrite, FullRecordReadsBackFromResponseAndStoredText) {
  const AgentSession s = full();
  auto response = json::to_string(s);
  ASSERT_TRUE(response) << response.error().message();
  // Comparing whole records from every source means a member lost by the writer or by any one
  // reader fails the test.
  for (unsigned source : {text, buffered, parsed}) EXPECT_EQ(read(source, *response), s) << *response;

  auto stored = write_stored_agent_session(s);
  ASSERT_TRUE(stored) << stored.error().message();
  // The opening quote in the pattern matters: `"queued_messages"` is expected in this text and
  // would match a search without it.
  EXPECT_EQ(stored->find(R"("messages")"), std::string::npos);
  // The queue, the last member, takes the place of the messages.
  EXPECT_NE(stored->find(R"("runtime_event_cursor":{"runtime_id":")" TURN R"(","epoch":")" EPOCH
                         R"(","sequence":42},"queued_messages":[)"),
            std::string::npos)
      << *stored;
  EXPECT_TRUE(stored->ends_with(R"(,"checkpoint":{"turn_count":1,"git_ref":"refs/orvo/1","status":"ready","files":[],)"
                                R"("additions":0,"deletions":0,"created_at":7}}]})"))
      << *stored;
  // The opposite order from the minimal record. With a queue present, the queue is the last member
  // and fills the gap, so transcript_blocks and turns keep their order.
  EXPECT_LT(stored->find(R"("transcript_blocks")"), stored->find(R"("turns")"));
  // The messages are the only loss the stored form may cause, so the expected record is the
  // original with just that list emptied.
  AgentSession without_messages = s;
  without_messages.messages.clear();
  EXPECT_EQ(read(text, *stored), without_messages);

  // The response text keeps the declared order, the queue last.
  EXPECT_TRUE(response->ends_with(R"("queued_messages":[{"id":")" ID R"(","content":"next","attachments":[)"
                                  R"({"path":"/w/b.txt","mention":"@a","name":"a","is_dir":false,"is_image":true,)"
                                  R"("blob_reference":"orvo-blob:b"}],"created_at":8}]})"))
      << *response;
  // The workspace carries its `kind` inside the same object as its other members, the tagged form
  // that the reader also expects.
  EXPECT_NE(response->find(R"("workspace":{"kind":"worktree","path":"/w/tree","branch":"feature"})"), std::string::npos);
}

TEST(AgentSessionWrite, PathThatIsNotUtf8FailsBothForms) {
  // The byte 0xff never occurs in valid UTF-8, so this path can be held in a std::string but not
  // written as JSON text.
  const std::string bad = "/w/\xff";
  // One record for each place a path can sit: the workspace, a message attachment and a queued
  // attachment. The lists are borrowed from full() because the minimal record has none to damage.
  const AgentSession cases[] = {
      with([&](auto& s) { s.workspace = WorktreeWorkspace{bad, "b"}; }),
      with([&](auto& s) { s.messages = full().messages, s.messages[0].attachments[0].path = bad; }),
      with([&](auto& s) { s.queued_messages = full().queued_messages, s.queued_messages[0].attachments[0].path = bad; }),
  };
  for (const auto& s : cases) {
    auto response = json::to_string(s);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "path contains invalid UTF-8 characters");
    // The stored form omits messages, so a bad path inside one says nothing about that writer. The
    // other two records must fail there with the same text.
    if (s.messages.empty()) {
      auto stored = write_stored_agent_session(s);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().message(), "path contains invalid UTF-8 characters");
    }
  }
}

}  // namespace
}  // namespace orvo::protocol

// A unity build compiles the next file in this unit: its macros end here.
#undef ID
#undef PROJECT
#undef TURN
#undef EPOCH
#undef REQUIRED
#undef AT
#undef ARRAY15
#undef ARRAY16
#undef ARRAY_TAIL
#undef BRACED
