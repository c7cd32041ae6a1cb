/*
 * Pins down the JSON form of provider kinds, resume cursors and session workspaces: which inputs
 * are read, the exact text written, and the exact error for what is refused. Tables pair an input
 * with the sources it is read from and either the expected record or a Fails message. An input
 * whose outcome depends on the source gets a row for each outcome, since a text reader can add a
 * line and column. The two entry points for start-command values are called directly, because
 * their errors are chains of two messages.
 */
#include "protocol/provider.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// ProviderKind order, as the error for an unknown kind lists it. It differs from cursor_tags in
// one stretch: deepSeek, fx, openCode here, but openCode, deepSeek, fx there.
constexpr std::string_view kind_names =
    "`amp`, `claude`, `codex`, `cursor`, `deepSeek`, `fx`, `openCode`, `grok`, `kimi`, `ohMyPi`, `pi`";
// The order of these tags is also the numbering of the cursor variants. Counting from 0, openCode
// is 4, deepSeek 5 and fx 6, which the position rows below rely on, so moving a tag changes what a
// number selects.
constexpr std::string_view cursor_tags =
    "`amp`, `claude`, `codex`, `cursor`, `openCode`, `deepSeek`, `fx`, `grok`, `kimi`, `ohMyPi`, `pi`";

std::string unknown(std::string_view name, std::string_view names) {
  return "unknown variant `" + std::string(name) + "`, expected one of " + std::string(names);
}

TEST(ProviderKind, WritesEveryNameAndReadsItBack) {
  using enum ProviderKind;
  // The JSON name is camel case while the enumerator is snake case, so deep_seek has to come out
  // as "deepSeek" and oh_my_pi as "ohMyPi".
  check_writes<ProviderKind>({
      {amp, "\"amp\""},
      {claude, "\"claude\""},
      {codex, "\"codex\""},
      {cursor, "\"cursor\""},
      {deep_seek, "\"deepSeek\""},
      {fx, "\"fx\""},
      {open_code, "\"openCode\""},
      {grok, "\"grok\""},
      {kimi, "\"kimi\""},
      {oh_my_pi, "\"ohMyPi\""},
      {pi, "\"pi\""},
  });
}

TEST(ProviderKind, Reads) {
  using K = ProviderKind;
  // A text error points at the last character consumed. `"deepseek"` with its quotes is 10
  // characters long, hence column 10, while `{"grok":{}}` fails at column 8, the colon, before the
  // inner map is entered. A buffered source takes `{}` as the unit value and a parsed one does
  // not, so that input needs three rows. A bare number is refused by both in-memory sources,
  // unlike a cursor's tag, which a buffered object may give as a number.
  check_reads<K>({
      // Names match exactly; the error lists the names in ProviderKind order.
      {R"("deepseek")", text, Fails{unknown("deepseek", kind_names) + " at line 1 column 10"}},
      {R"("deepseek")", in_memory, Fails{unknown("deepseek", kind_names)}},
      {R"("DeepSeek")", in_memory, Fails{unknown("DeepSeek", kind_names)}},
      {R"("")", in_memory, Fails{unknown("", kind_names)}},
      // The one-entry object form; `{}` in place of null only when buffered.
      {R"({"grok":null})", all, K::grok},
      {R"({"grok":{}})", buffered, K::grok},
      {R"({"grok":{}})", parsed, Fails{"invalid type: map, expected unit"}},
      {R"({"grok":{}})", text, Fails{"invalid type: map, expected unit at line 1 column 8"}},
      {R"({"grok":1})", in_memory, Fails{"invalid type: integer `1`, expected unit"}},
      {R"({"grok":null,"kimi":null})", in_memory, Fails{"invalid value: map, expected map with a single key"}},
      // Never a position.
      {"4", in_memory, Fails{"invalid type: integer `4`, expected string or map"}},
      {"4", text, Fails{"expected value at line 1 column 1"}},
      {"null", text, Fails{"expected value at line 1 column 1"}},
      {"null", in_memory, Fails{"invalid type: null, expected string or map"}},
  });
}

TEST(ProviderKind, ParsesTheStartCommandsProviderText) {
  EXPECT_EQ(parse_provider_kind("openCode"), ProviderKind::open_code);
  EXPECT_EQ(parse_provider_kind("ohMyPi"), ProviderKind::oh_my_pi);

  // The argument is the bare name, without JSON quotes, and case counts. The error chain runs from
  // the outer context to the cause, and that cause is the same unknown-variant text the JSON
  // reader gives.
  auto capital = parse_provider_kind("Claude");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().chain(),
            (std::vector<std::string>{"invalid protocol enum value \"Claude\"", unknown("Claude", kind_names)}));
}

// --- ProviderResumeCursor ---

TEST(ProviderResumeCursor, Reads) {
  using C = ProviderResumeCursor;
  // Faults in the tag or the outer shape carry a position when read from text, so they need
  // separate rows. Faults inside the chosen variant carry none, so one `all` row covers them. For
  // a repeated tag, column 28 is the end of the second `"provider"` key: the fault is raised
  // before its value is read. In the array form the reported length leaves out the tag but the
  // expected count includes optional fields, so `["amp"]` is length 0 against 2 elements, although
  // `["amp","T"]` is accepted.
  check_reads<C>({
      {R"({"provider":"openCode","sessionId":"S"})", all, OpenCodeResumeCursor{"S"}},
      {R"({"provider":"deepSeek","sessionId":"S"})", all, DeepSeekResumeCursor{"S"}},
      // The tag may stand anywhere among the keys.
      {R"({"sessionId":"S","provider":"kimi"})", all, KimiResumeCursor{"S"}},
      // A position selects a variant in cursor order, only from a buffered object.
      {R"({"provider":4,"sessionId":"S"})", buffered, OpenCodeResumeCursor{"S"}},
      {R"({"provider":6,"sessionId":"S"})", buffered, FxResumeCursor{"S"}},
      {R"({"provider":11,"sessionId":"S"})", buffered,
       Fails{"invalid value: integer `11`, expected variant index 0 <= i < 11"}},
      {R"({"provider":4,"sessionId":"S"})", parsed, Fails{"invalid type: integer `4`, expected variant identifier"}},
      {R"({"provider":4,"sessionId":"S"})", text,
       Fails{"invalid type: integer `4`, expected variant identifier at line 1 column 13"}},
      // Optional fields: missing or null is absent.
      {R"({"provider":"claude","sessionId":"S","resumeAt":null})", all, ClaudeResumeCursor{"S", {}}},
      {R"({"provider":"claude","sessionId":"S","resumeAt":"R"})", all, ClaudeResumeCursor{"S", "R"}},
      {R"({"provider":"claude","sessionId":"S","resumeAt":5})", all,
       Fails{"invalid type: integer `5`, expected a string"}},
      {R"({"provider":"ohMyPi","sessionId":"S"})", all, OhMyPiResumeCursor{"S", {}}},
      {R"({"provider":"pi","sessionId":"S","sessionFile":"rel/../s.jsonl"})", all,
       PiResumeCursor{"S", "rel/../s.jsonl"}},
      {R"({"provider":"pi","sessionId":"S","sessionFile":7})", all,
       Fails{"invalid type: integer `7`, expected path string"}},
      // Ids are opaque: an empty one is an id.
      {R"({"provider":"grok","sessionId":""})", all, GrokResumeCursor{""}},
      // Keys of other variants are skipped like any unknown key.
      {R"({"provider":"codex","sessionId":"S"})", all, Fails{"missing field `threadId`"}},
      {R"({"provider":"amp","sessionId":"S"})", all, Fails{"missing field `threadId`"}},
      {R"({"provider":"codex","threadId":"T","sessionId":"S"})", all, CodexResumeCursor{"T"}},
      {R"({"provider":"cursor","sessionId":"S","forkContext":"F","x":{"a":[1,{"b":null}]}})", all,
       CursorResumeCursor{"S", "F"}},
      {R"({"provider":"claude","sessionId":7})", all, Fails{"invalid type: integer `7`, expected a string"}},
      // Repeated keys, the tag included, whatever the second value holds.
      {R"({"provider":"amp","provider":"amp","threadId":"T"})", in_memory, Fails{"duplicate field `provider`"}},
      {R"({"provider":"amp","provider":"amp","threadId":"T"})", text,
       Fails{"duplicate field `provider` at line 1 column 28"}},
      {R"({"provider":"claude","resumeAt":null,"resumeAt":"x","sessionId":"S"})", all,
       Fails{"duplicate field `resumeAt`"}},
      {R"({"provider":"fx","sessionId":"a","sessionId":"a"})", all, Fails{"duplicate field `sessionId`"}},
      // Unknown tags list the tags in cursor order, not ProviderKind order.
      {R"({"provider":"deepseek","sessionId":"S"})", in_memory, Fails{unknown("deepseek", cursor_tags)}},
      {R"({"provider":"deepseek","sessionId":"S"})", text,
       Fails{unknown("deepseek", cursor_tags) + " at line 1 column 22"}},
      {R"({"sessionId":"S"})", in_memory, Fails{"missing field `provider`"}},
      {R"({"sessionId":"S"})", text, Fails{"missing field `provider` at line 1 column 17"}},
      {"[]", in_memory, Fails{"missing field `provider`"}},
      // Array form: trailing optional values may be left off.
      {R"(["amp","T"])", all, AmpResumeCursor{"T", {}}},
      {R"(["amp","T",null])", all, AmpResumeCursor{"T", {}}},
      {R"(["amp","T","F"])", all, AmpResumeCursor{"T", "F"}},
      {R"(["pi","S","/s"])", all, PiResumeCursor{"S", "/s"}},
      {R"(["amp"])", all, Fails{"invalid length 0, expected struct variant ProviderResumeCursor::Amp with 2 elements"}},
      {R"(["codex","T","X"])", all, Fails{"invalid length 2, expected 1 element in sequence"}},
      {R"(["kimi","a","b"])", all, Fails{"invalid length 2, expected 1 element in sequence"}},
      {R"(["pi","S",null,"x"])", all, Fails{"invalid length 3, expected 2 elements in sequence"}},
      {R"("abc")", in_memory, Fails{"invalid type: string \"abc\", expected internally tagged enum ProviderResumeCursor"}},
      {"true", in_memory, Fails{"invalid type: boolean `true`, expected internally tagged enum ProviderResumeCursor"}},
  });
}

TEST(ProviderResumeCursor, NullIsNoCursorWhereOneIsOptional) {
  // Null is a value of the optional and not of the cursor itself; anything else goes through the
  // cursor's own rules.
  check_reads<std::optional<ProviderResumeCursor>>({
      {"null", all, std::nullopt},
      {R"({"provider":"codex","threadId":"T"})", all, CodexResumeCursor{"T"}},
  });
}

TEST(ProviderResumeCursor, WritesEachVariant) {
  // The tag is written first, and an absent optional field is left out instead of being written as
  // null. The quoted forkContext and the backslashes in the sessionFile path check that strings
  // are escaped on the way out.
  check_writes<ProviderResumeCursor>({
      {AmpResumeCursor{"T", "F"}, R"({"provider":"amp","threadId":"T","forkContext":"F"})"},
      {AmpResumeCursor{"T", {}}, R"({"provider":"amp","threadId":"T"})"},
      {ClaudeResumeCursor{"S1", "R1"}, R"({"provider":"claude","sessionId":"S1","resumeAt":"R1"})"},
      {ClaudeResumeCursor{"S", {}}, R"({"provider":"claude","sessionId":"S"})"},
      {CodexResumeCursor{"T1"}, R"({"provider":"codex","threadId":"T1"})"},
      {CursorResumeCursor{"S", "ctx \"quoted\"\n"}, R"({"provider":"cursor","sessionId":"S","forkContext":"ctx \"quoted\"\n"})"},
      {OpenCodeResumeCursor{"S"}, R"({"provider":"openCode","sessionId":"S"})"},
      {DeepSeekResumeCursor{"S"}, R"({"provider":"deepSeek","sessionId":"S"})"},
      {FxResumeCursor{"S"}, R"({"provider":"fx","sessionId":"S"})"},
      {GrokResumeCursor{""}, R"({"provider":"grok","sessionId":""})"},
      {KimiResumeCursor{"S"}, R"({"provider":"kimi","sessionId":"S"})"},
      {OhMyPiResumeCursor{"S", {}}, R"({"provider":"ohMyPi","sessionId":"S"})"},
      {PiResumeCursor{"S", "C:\\pi\\s.jsonl"}, R"({"provider":"pi","sessionId":"S","sessionFile":"C:\\pi\\s.jsonl"})"},
  });
}

// The connected event's payload: the cursor's object, or null without one.
TEST(ProviderResumeCursor, AsAValueIsTheObjectOrNull) {
  auto none = json::to_value(std::optional<ProviderResumeCursor>());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // With resumeAt absent the object must hold exactly two members; a null resumeAt member would
  // make the comparison fail.
  auto value = json::to_value(ProviderResumeCursor(ClaudeResumeCursor{"S", {}}));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (json::Value(json::Object{{"provider", "claude"}, {"sessionId", "S"}})));
}

TEST(ProviderResumeCursor, ASessionFileThatIsNotUtf8CannotBeWritten) {
  // The byte 0xFF cannot occur in UTF-8, so this path has no faithful JSON string. Writing must
  // fail, because replacing the byte would name a different file on resume.
  auto text = json::to_string(ProviderResumeCursor(PiResumeCursor{"S", std::filesystem::path("s\xff.jsonl")}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ProviderResumeCursor, IdIsTheThreadIdOfAmpAndCodexAndTheSessionIdOfTheRest) {
  // The second field holds a different value from the id wherever one is given, so returning the
  // wrong field would show up.
  EXPECT_EQ(get_resume_cursor_id(AmpResumeCursor{"T", "F"}), "T");
  EXPECT_EQ(get_resume_cursor_id(CodexResumeCursor{"T2"}), "T2");
  EXPECT_EQ(get_resume_cursor_id(OhMyPiResumeCursor{"S", "/f"}), "S");
  EXPECT_EQ(get_resume_cursor_id(FxResumeCursor{"S3"}), "S3");
}

TEST(ProviderResumeCursor, StartCommandCursor) {
  // The result has two layers: the outer one says whether reading succeeded, the inner one whether
  // there is a cursor. A null pointer and a default-constructed Value both succeed with an empty
  // inner layer, hence the two checks each time.
  auto none = read_start_provider_cursor(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  json::Value null;
  ASSERT_TRUE(read_start_provider_cursor(&null));
  EXPECT_FALSE(*read_start_provider_cursor(&null));

  auto good = json::parse(R"({"provider":"codex","threadId":"T"})");
  auto cursor = read_start_provider_cursor(&*good);
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ(**cursor, ProviderResumeCursor(CodexResumeCursor{"T"}));

  struct Bad {
    std::string_view input;
    std::string_view cause;
  };
  // Both messages of the chain are compared, the fixed context first and then the cause. In the
  // last input, 1 would select claude in a buffered object and sessionId would satisfy it, so the
  // refusal comes only from the source being a parsed value.
  for (auto [input, cause] : {
           Bad{R"({"provider":"claude"})", "missing field `sessionId`"},
           Bad{R"("abc")", "invalid type: string \"abc\", expected internally tagged enum ProviderResumeCursor"},
           // A parsed value takes no variant index.
           Bad{R"({"provider":1,"sessionId":"S"})", "invalid type: integer `1`, expected variant identifier"},
       }) {
    SCOPED_TRACE(input);
    auto value = json::parse(input);
    auto read = read_start_provider_cursor(&*value);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(),
              (std::vector<std::string>{"daemon received an invalid provider cursor", std::string(cause)}));
  }
}

// --- SessionWorkspace ---

TEST(SessionWorkspace, Reads) {
  using W = SessionWorkspace;
  // Positions follow local 0, newWorktree 1, worktree 2, so 3 is the first one out of range. A
  // local workspace has no fields: its object form skips `path` as an unknown key, but its array
  // form refuses any extra element because there is no key to skip by. With both worktree fields
  // missing, the error names `path`, the first one. Unlike baseBranch, `path` may not be null.
  check_reads<W>({
      {R"({"kind":"local","path":"x"})", all, LocalWorkspace{}},
      {R"(["local"])", all, LocalWorkspace{}},
      {R"(["local","x"])", all, Fails{"invalid length 1, expected 0 elements in sequence"}},
      {R"({"kind":"newWorktree"})", all, NewWorktreeWorkspace{}},
      {R"({"kind":"newWorktree","baseBranch":null})", all, NewWorktreeWorkspace{}},
      {R"({"baseBranch":"main","kind":"newWorktree"})", all, NewWorktreeWorkspace{"main"}},
      {R"(["newWorktree"])", all, NewWorktreeWorkspace{}},
      {R"(["newWorktree","dev"])", all, NewWorktreeWorkspace{"dev"}},
      {R"({"kind":"worktree","path":"C:\\wt","branch":"b"})", all, WorktreeWorkspace{"C:\\wt", "b"}},
      {R"(["worktree","p","b"])", all, WorktreeWorkspace{"p", "b"}},
      {R"({"kind":"worktree","path":"x"})", all, Fails{"missing field `branch`"}},
      {R"({"kind":"worktree"})", all, Fails{"missing field `path`"}},
      {R"({"kind":"worktree","path":null,"branch":"b"})", all, Fails{"invalid type: null, expected path string"}},
      {R"(["worktree","x"])", all,
       Fails{"invalid length 1, expected struct variant SessionWorkspace::Worktree with 2 elements"}},
      {R"({"kind":"Local"})", in_memory, Fails{"unknown variant `Local`, expected one of `local`, `newWorktree`, `worktree`"}},
      {R"({"kind":2,"path":"p","branch":"b"})", buffered, WorktreeWorkspace{"p", "b"}},
      {R"({"kind":3})", buffered, Fails{"invalid value: integer `3`, expected variant index 0 <= i < 3"}},
      {R"({"kind":0})", text, Fails{"invalid type: integer `0`, expected variant identifier at line 1 column 9"}},
      {R"({"path":"p"})", in_memory, Fails{"missing field `kind`"}},
      {R"({"path":"p"})", text, Fails{"missing field `kind` at line 1 column 12"}},
      {"null", in_memory, Fails{"invalid type: null, expected internally tagged enum SessionWorkspace"}},
      {"null", text, Fails{"invalid type: null, expected internally tagged enum SessionWorkspace at line 1 column 4"}},
  });
}

TEST(SessionWorkspace, WritesEachVariant) {
  // A missing baseBranch leaves only the tag, so the reader must take that short form back as the
  // same record.
  check_writes<SessionWorkspace>({
      {LocalWorkspace{}, R"({"kind":"local"})"},
      {NewWorktreeWorkspace{"main"}, R"({"kind":"newWorktree","baseBranch":"main"})"},
      {NewWorktreeWorkspace{}, R"({"kind":"newWorktree"})"},
      {WorktreeWorkspace{"/w/t", "feature"}, R"({"kind":"worktree","path":"/w/t","branch":"feature"})"},
  });
}

}  // namespace
}  // namespace orvo::protocol
