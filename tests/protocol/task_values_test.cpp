/*
 * Checks the JSON forms of the values a task carries: its status and modes, reported commands,
 * context usage and event cursor. Tables of input and expected result go through check_reads and
 * check_writes, and the commands name a codec of their own, AvailableCommandsCodec, to accept two
 * shapes for one element. The mode parsers are tested apart from JSON, since they take a bare name
 * and return an error with a chain of messages. Error texts are compared word for word, so
 * rewording one in the readers breaks these tests.
 */
#include "protocol/task_values.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// The JSON names are camel case where the enumerators use underscores: auto_accept_edits is
// written autoAcceptEdits. The trailing underscore of auto_, needed because auto is a C++ keyword,
// does not reach the JSON.
TEST(TaskEnums, WriteEveryNameAndReadItBack) {
  check_writes<SessionStatus>({
      {SessionStatus::idle, "\"idle\""},
      {SessionStatus::connecting, "\"connecting\""},
      {SessionStatus::working, "\"working\""},
      {SessionStatus::waiting, "\"waiting\""},
      {SessionStatus::failed, "\"failed\""},
  });
  check_writes<RuntimeMode>({
      {RuntimeMode::plan, "\"plan\""},
      {RuntimeMode::ask, "\"ask\""},
      {RuntimeMode::auto_accept_edits, "\"autoAcceptEdits\""},
      {RuntimeMode::auto_, "\"auto\""},
      {RuntimeMode::full_access, "\"fullAccess\""},
  });
  check_writes<InteractionMode>({
      {InteractionMode::build, "\"build\""},
      {InteractionMode::plan, "\"plan\""},
  });
}

// Names must match exactly: Idle fails on case, and full_access is the enumerator's spelling, not
// the JSON name. The wording depends on the number of values: two are joined by "or", longer lists
// start with "one of".
TEST(TaskEnums, UnknownNamesListTheValuesInOrder) {
  check_reads<SessionStatus>({
      {R"("Idle")", in_memory,
       Fails{"unknown variant `Idle`, expected one of `idle`, `connecting`, `working`, `waiting`, `failed`"}},
  });
  check_reads<RuntimeMode>({
      {R"("full_access")", in_memory,
       Fails{"unknown variant `full_access`, expected one of `plan`, `ask`, `autoAcceptEdits`, `auto`, `fullAccess`"}},
  });
  // The column depends on what went wrong. An unknown name is noticed once the string is read, at
  // its closing quote in column 5; null is refused at its first letter, column 1.
  check_reads<InteractionMode>({
      {R"("ask")", text, Fails{"unknown variant `ask`, expected `build` or `plan` at line 1 column 5"}},
      {"null", text, Fails{"expected value at line 1 column 1"}},
  });
}

// These parsers take the name without JSON quotes. On failure they wrap the reader's own message
// in an outer one that quotes the rejected text.
TEST(ProtocolEnums, ParseExactNamesOnly) {
  EXPECT_EQ(parse_runtime_mode("fullAccess"), RuntimeMode::full_access);
  EXPECT_EQ(parse_runtime_mode("auto"), RuntimeMode::auto_);
  EXPECT_EQ(parse_runtime_mode("autoAcceptEdits"), RuntimeMode::auto_accept_edits);
  EXPECT_EQ(parse_interaction_mode("plan"), InteractionMode::plan);

  constexpr std::string_view modes = "expected one of `plan`, `ask`, `autoAcceptEdits`, `auto`, `fullAccess`";
  // A rejected input and the two messages it must produce, in the order chain() gives them: the
  // outer one first, then its cause.
  struct Case {
    std::string_view text;
    std::string outer;
    std::string cause;
  };
  // Nothing is trimmed, case-folded or completed: a leading space, a lower-case a or a missing
  // ending each makes the name unknown, and so does empty text. In the last case the two messages
  // differ: the outer one shows the tab as a backslash and a t, while the cause holds the tab
  // character itself.
  for (const auto& [text, outer, cause] : {
           Case{"fullaccess", R"(invalid protocol enum value "fullaccess")",
                "unknown variant `fullaccess`, " + std::string(modes)},
           Case{"autoAccept", R"(invalid protocol enum value "autoAccept")",
                "unknown variant `autoAccept`, " + std::string(modes)},
           Case{" plan", R"(invalid protocol enum value " plan")", "unknown variant ` plan`, " + std::string(modes)},
           Case{"", R"(invalid protocol enum value "")", "unknown variant ``, " + std::string(modes)},
           // The text is quoted as a literal: quotes, backslashes and control characters escaped.
           Case{"a\"b\\c\td\ne", R"(invalid protocol enum value "a\"b\\c\td\ne")",
                "unknown variant `a\"b\\c\td\ne`, " + std::string(modes)},
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_runtime_mode(text);
    ASSERT_FALSE(parsed);
    // Comparing the whole vector also fixes its length at two, so another layer of wrapping would
    // fail here.
    EXPECT_EQ(parsed.error().chain(), (std::vector<std::string>{outer, cause}));
  }

  // ask is a runtime mode but no interaction mode, so the two parsers must not share a list of
  // names.
  auto ask = parse_interaction_mode("ask");
  ASSERT_FALSE(ask);
  EXPECT_EQ(ask.error().chain(), (std::vector<std::string>{R"(invalid protocol enum value "ask")",
                                                           "unknown variant `ask`, expected `build` or `plan`"}));
}

// --- available commands ---

using Commands = std::vector<ReportedCommand>;

// An element is either a bare name or an object with a name and an optional description, and both
// give the same ReportedCommand; a bare name gets an empty description. Unknown keys such as k are
// ignored.
TEST(AvailableCommands, Reads) {
  // When neither shape fits, the particular reason is lost: a missing name, a null description, a
  // repeated name and a number all give this one message.
  constexpr std::string_view no_match = "data did not match any variant of untagged enum ReportedCommandRepr";
  // The text columns fall at the end of the failing element, since it is read whole before the
  // shapes are tried: 20 is the closing brace of the object, and 6 the inner closing bracket of
  // [["x"]].
  check_reads<Commands, AvailableCommandsCodec>({
      {R"(["x",{"name":"y","description":""},{"name":"z","description":"d","k":[1]}])", all,
       Commands{{"x", ""}, {"y", ""}, {"z", "d"}}},
      {"[]", all, Commands{}},
      {"null", in_memory, Fails{"invalid type: null, expected a sequence"}},
      {"null", text, Fails{"invalid type: null, expected a sequence at line 1 column 4"}},
      {R"([{"description":"d"}])", in_memory, Fails{std::string(no_match)}},
      {R"([{"description":"d"}])", text, Fails{std::string(no_match) + " at line 1 column 20"}},
      {R"([{"name":"x","description":null}])", in_memory, Fails{std::string(no_match)}},
      {R"([{"name":"x","name":"y"}])", in_memory, Fails{std::string(no_match)}},
      {R"(["x",1])", in_memory, Fails{std::string(no_match)}},
      {R"([null])", in_memory, Fails{std::string(no_match)}},
      {R"([true])", in_memory, Fails{std::string(no_match)}},
      // The object form has no array form.
      {R"([["x"]])", in_memory, Fails{std::string(no_match)}},
      {R"([["x"]])", text, Fails{std::string(no_match) + " at line 1 column 6"}},
  });
}

// A bare name is not written back as one: x comes out as an object, so reading and writing again
// can change the text but not the value.
TEST(AvailableCommands, WriteTheObjectFormWithADescriptionOnlyWhenThereIsOne) {
  check_writes<Commands, AvailableCommandsCodec>({
      {Commands{{"x", ""}, {"z", "does z"}}, R"([{"name":"x"},{"name":"z","description":"does z"}])"},
      {Commands{}, "[]"},
  });
}

// --- context usage and event cursor ---

TEST(ContextUsage, ReadsAndWrites) {
  // A null window, a missing one and a one-element array all leave the window unset. tokens has no
  // default, so an empty array fails, and its message counts both fields.
  check_reads<ContextUsage>({
      {R"({"tokens":1})", all, ContextUsage{1, {}}},
      {R"({"tokens":1,"window":null})", all, ContextUsage{1, {}}},
      {R"([5])", all, ContextUsage{5, {}}},
      {R"([5,200000])", all, ContextUsage{5, 200000}},
      {R"({"window":2})", in_memory, Fails{"missing field `tokens`"}},
      {R"({"tokens":-1})", in_memory, Fails{"invalid value: integer `-1`, expected u64"}},
      {R"([])", in_memory, Fails{"invalid length 0, expected struct ContextUsage with 2 elements"}},
  });
  // An unset window is left out, not written as null.
  check_writes<ContextUsage>({
      {ContextUsage{1, {}}, R"({"tokens":1})"},
      {ContextUsage{5, 200000}, R"({"tokens":5,"window":200000})"},
  });
  // null is accepted for the usage as a whole only when the type is optional.
  check_reads<std::optional<ContextUsage>>({{"null", all, std::nullopt}});
}

// All three fields are required, in the object and the array form alike. A bad value or a repeated
// key is reported before missing fields are looked for, so those rows can leave other fields out.
TEST(RuntimeEventCursor, ReadsAndWrites) {
  const auto runtime = *Uuid::parse("0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11");
  const auto epoch = *Uuid::parse("a1b2c3d4-0000-4000-8000-00000000000f");
  // The expected value for three spellings of the same ids: plain, with a urn prefix or braces,
  // and without hyphens.
  const RuntimeEventCursor cursor{runtime, epoch, 7};
  check_reads<RuntimeEventCursor>({
      {R"({"runtime_id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","epoch":"a1b2c3d4-0000-4000-8000-00000000000f",)"
       R"("sequence":7})",
       all, cursor},
      // Any UUID text form.
      {R"({"sequence":7,"epoch":"urn:uuid:a1b2c3d4-0000-4000-8000-00000000000f",)"
       R"("runtime_id":"{0F6B6AD6-8C3E-4B8E-9A3C-2F7F0A2A7C11}"})",
       all, cursor},
      {R"(["0f6b6ad68c3e4b8e9a3c2f7f0a2a7c11","a1b2c3d4-0000-4000-8000-00000000000f",7])", all, cursor},
      {R"({"runtime_id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","epoch":"a1b2c3d4-0000-4000-8000-00000000000f"})",
       in_memory, Fails{"missing field `sequence`"}},
      {R"({"sequence":1,"sequence":1})", in_memory, Fails{"duplicate field `sequence`"}},
      {R"({"runtime_id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","epoch":"a1b2c3d4-0000-4000-8000-00000000000f",)"
       R"("sequence":-1})",
       in_memory, Fails{"invalid value: integer `-1`, expected u64"}},
      {R"({"runtime_id":7})", in_memory, Fails{"invalid type: integer `7`, expected a formatted UUID string"}},
      {R"(["0f6b6ad68c3e4b8e9a3c2f7f0a2a7c11","a1b2c3d4-0000-4000-8000-00000000000f"])", in_memory,
       Fails{"invalid length 2, expected struct RuntimeEventCursor with 3 elements"}},
      {R"(["0f6b6ad68c3e4b8e9a3c2f7f0a2a7c11","a1b2c3d4-0000-4000-8000-00000000000f",7,8])", buffered,
       Fails{"invalid length 4, expected 3 elements in sequence"}},
  });
  // Whatever form the ids were read in, they are written in lower case with hyphens.
  check_writes<RuntimeEventCursor>({
      {cursor,
       R"({"runtime_id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","epoch":"a1b2c3d4-0000-4000-8000-00000000000f",)"
       R"("sequence":7})"},
  });

  // The sources are tried one by one because only the start of the message is compared, which
  // leaves room for a position after it.
  for (unsigned source : {text, buffered, parsed}) {
    SCOPED_TRACE(source_name(source));
    auto bad = read_from<RuntimeEventCursor>(
        source, R"({"runtime_id":"0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11","epoch":"not-a-uuid","sequence":1})");
    // A failure here ends the whole test, so the remaining sources are not tried; the trace names
    // the one that failed.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("UUID parsing failed: ")) << bad.error().message();
  }
}

}  // namespace
}  // namespace orvo::protocol
