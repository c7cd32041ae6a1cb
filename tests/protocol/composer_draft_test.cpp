/*
 * Checks how composer drafts are read from JSON, written back, compared and changed. Small
 * builders make the ids and drafts, tables pair them with JSON text or error messages, and the
 * helpers of the read_table header run the rows. Drafts sit in two maps keyed by id, new_sessions
 * and sessions, and many rows probe entries that are empty, repeated or of the wrong type. The
 * last test applies lists of changes to a stored set and checks both the returned flag and the
 * resulting maps.
 */
#include "protocol/composer_draft.hpp"

#include <gtest/gtest.h>

#include "tests/support/read_table.hpp"

namespace orvo::protocol {
namespace {

using namespace test_table;

// Lower case with hyphens is the form ids are written in, so the write tests can splice this text
// straight into the expected JSON.
constexpr const char* a_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Starts with a zero and so precedes a_text in text order; the write test that holds both ids
// expects this entry first.
constexpr const char* b_text = "00000000-0000-4000-8000-000000000001";
// The parse result is dereferenced unchecked, so the constant has to stay a valid UUID.
Uuid a() { return *Uuid::parse(a_text); }
Uuid b() { return *Uuid::parse(b_text); }

// Fixes every field but the path, so two attachments made here can differ in nothing else. The
// path comparison test relies on that.
ComposerDraftAttachment draft_file(std::string path) {
  return ComposerDraftAttachment{std::move(path), "@f", "f", false, false, std::nullopt};
}
ComposerDraft draft_text(std::string t) { return ComposerDraft{std::move(t), {}}; }

// Makes a std::string out of a literal so that + can join it to a_text or b_text; two char
// pointers cannot be added.
std::string q(std::string_view s) { return std::string(s); }

TEST(ComposerDrafts, Reads) {
  // A struct may also come as an array, so ["x"] is taken as a new_sessions value of "x" and the
  // error is about the string, not the array. An id may repeat within a map, while a repeated
  // struct key such as sessions or text is an error. The unknown key x is skipped.
  check_reads<ComposerDrafts>({
      {"{}", all, ComposerDrafts{}},
      {q(R"({"new_sessions":{")") + a_text + R"(":{"text":"hi"}},"sessions":{")" + b_text +
           R"(":{"attachments":[{"path":"/p","mention":"@f","name":"f","is_dir":false,"is_image":false}]}},"x":1})",
       all, ComposerDrafts{{{a(), draft_text("hi")}}, {{b(), ComposerDraft{"", {draft_file("/p")}}}}}},
      // Two spellings of one id are one entry; the later wins.
      {R"({"sessions":{"67E55044-10B1-426F-9247-BB680E5FE0C8":{"text":"1"},"{67e55044-10b1-426f-9247-bb680e5fe0c8}":{"text":"2"}}})",
       all, ComposerDrafts{{}, {{a(), draft_text("2")}}}},
      {q(R"({"sessions":{")") + a_text + R"(":{}}})", all, ComposerDrafts{{}, {{a(), ComposerDraft{}}}}},
      {R"(["x"])", in_memory, Fails{"invalid type: string \"x\", expected a map"}},
      {R"("x")", in_memory, Fails{"invalid type: string \"x\", expected struct ComposerDrafts"}},
      {R"({"sessions":null})", in_memory, Fails{"invalid type: null, expected a map"}},
      {R"({"sessions":{},"sessions":{}})", in_memory, Fails{"duplicate field `sessions`"}},
      {q(R"({"sessions":{")") + a_text + R"(":{"text":null}}})", in_memory,
       Fails{"invalid type: null, expected a string"}},
      {q(R"({"sessions":{")") + a_text + R"(":{"attachments":null}}})", in_memory,
       Fails{"invalid type: null, expected a sequence"}},
      {q(R"({"sessions":{")") + a_text + R"(":{"text":"a","text":"b"}}})", in_memory,
       Fails{"duplicate field `text`"}},
      {q(R"({"sessions":{")") + a_text + R"(":7}})", in_memory,
       Fails{"invalid type: integer `7`, expected struct ComposerDraft"}},
  });
}

class DraftRows : public ::testing::TestWithParam<Row> {};
TEST_P(DraftRows, Reads) { check(GetParam()); }

// Selects the type a row's JSON is read as. The row's last string is then either the error message
// or the JSON written back.
const auto drafts = outcome<ComposerDrafts>;
const auto changes = outcome<std::vector<ComposerDraftChange>>;

// Rows that succeed expect normalised output: key_written_lower turns an upper-case id into lower
// case, and changes_read moves type ahead of projectId. In change_array_short the inner array is a
// complete target, so the outer one holds 1 of its 2 values and fails for lack of a draft.
INSTANTIATE_TEST_SUITE_P(
    Rows, DraftRows,
    ::testing::Values(
        Row{"key_not_uuid_text", drafts, R"({"sessions":{"nope":{}}})", From::text, "UUID parsing failed: ..."},
        Row{"key_not_uuid_buffered", drafts, R"({"sessions":{"nope":{}}})", From::buffered,
            "UUID parsing failed: ..."},
        Row{"key_written_lower", drafts, R"({"new_sessions":{"67E55044-10B1-426F-9247-BB680E5FE0C8":{"text":"x"}}})",
            From::text, R"({"new_sessions":{"67e55044-10b1-426f-9247-bb680e5fe0c8":{"text":"x"}}})"},
        Row{"changes_read", changes,
            R"([{"target":{"type":"session","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"draft":null},)"
            R"({"target":{"projectId":"67e55044-10b1-426f-9247-bb680e5fe0c8","type":"newSession"},"draft":{"text":"t"}}])",
            From::buffered,
            R"([{"target":{"type":"session","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"draft":null},)"
            R"({"target":{"type":"newSession","projectId":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"draft":{"text":"t"}}])"},
        Row{"changes_not_list", changes, R"({})", From::buffered, "invalid type: map, expected a sequence"},
        Row{"change_no_target", changes, R"([{"draft":{}}])", From::buffered, "missing field `target`"},
        Row{"target_other_id", changes,
            R"([{"target":{"type":"session","projectId":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}])", From::buffered,
            "missing field `sessionId`"},
        Row{"target_bad_tag", changes, R"([{"target":{"type":"task"}}])", From::buffered,
            "unknown variant `task`, expected `newSession` or `session`"},
        Row{"target_no_tag", changes, R"([{"target":{}}])", From::buffered, "missing field `type`"},
        Row{"target_not_object", changes, R"([{"target":1}])", From::buffered,
            "invalid type: integer `1`, expected internally tagged enum ComposerDraftTarget"},
        Row{"change_array_short", changes, R"([[["session","67e55044-10b1-426f-9247-bb680e5fe0c8"]]])",
            From::buffered, "invalid length 1, expected struct ComposerDraftChange with 2 elements"},
        Row{"change_not_object", changes, R"(["x"])", From::buffered,
            "invalid type: string \"x\", expected struct ComposerDraftChange"}),
    RowName{});

TEST(ComposerDrafts, WritesLeavingOutEmptyParts) {
  // Empty maps, texts and attachment lists are left out, but a map entry stays even when its draft
  // is empty: the second row still writes {} under its id.
  check_writes<ComposerDrafts>({
      {ComposerDrafts{}, "{}"},
      {ComposerDrafts{{}, {{a(), ComposerDraft{}}}}, q(R"({"sessions":{")") + a_text + R"(":{}}})"},
      {ComposerDrafts{{{b(), draft_text("x")}, {a(), ComposerDraft{"", {draft_file("/p")}}}}, {}},
       q(R"({"new_sessions":{")") + b_text + R"(":{"text":"x"},")" + a_text +
           R"(":{"attachments":[{"path":"/p","mention":"@f","name":"f","is_dir":false,"is_image":false}]}}})"},
  });
  auto pretty = json::to_string_pretty(ComposerDrafts{{}, {{a(), draft_text("hi")}}});
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, q("{\n  \"sessions\": {\n    \"") + a_text + "\": {\n      \"text\": \"hi\"\n    }\n  }\n}");
}

// Draft equality splits paths into components: either slash separates, and doubled or trailing
// separators and an inner "." add nothing. A leading slash does count, so /a/b differs from a/b.
TEST(ComposerDraft, PathsCompareByComponent) {
  auto with = [](std::string path) { return ComposerDraft{"t", {draft_file(std::move(path))}}; };
  EXPECT_EQ(with("/a/b"), with("\\a\\b"));
  EXPECT_EQ(with("/a/b"), with("/a//b/"));
  EXPECT_EQ(with("a/./b"), with("a/b"));
  EXPECT_NE(with("/a/b"), with("a/b"));
  EXPECT_NE(with("/a/b"), with("/a/c"));
  EXPECT_NE(with("/a/b"), with("/a/b/c"));
  // Same path on both sides, so the reference alone has to make the drafts unequal.
  auto other = with("/a/b");
  other.attachments[0].blob_reference = "orvo-blob:x";
  EXPECT_NE(with("/a/b"), other);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_NE(with("/a"), (ComposerDraft{"t", {draft_file("/a"), draft_file("/a")}}));
}

// Builds one change without applying it. The parameter type lets the cases pass a session or a
// project target alike.
ComposerDraftChange set(ComposerDraftTarget target, std::optional<ComposerDraft> draft) {
  return ComposerDraftChange{target, std::move(draft)};
}

TEST(ComposerDrafts, ApplyingChangesReportsWhetherAnythingChanged) {
  // Both targets carry the same id on purpose: a change to one must not touch the other's map.
  SessionDraftTarget session{a()};
  NewSessionDraftTarget project{a()};
  ComposerDrafts stored{{}, {{a(), ComposerDraft{"t", {draft_file("/x/y")}}}}};
  struct Case {
    const char* name;
    std::vector<ComposerDraftChange> changes;
    // True when some change took effect on the way, even if the end state equals the start, as in
    // "set then remove a new entry".
    bool changed;
    ComposerDrafts after;
  };
  const std::vector<Case> cases = {
      {"equal draft", {set(session, ComposerDraft{"t", {draft_file("/x/y")}})}, false, stored},
      {"only separators differ", {set(session, ComposerDraft{"t", {draft_file("\\x\\y\\")}})}, false, stored},
      {"no draft removes", {set(session, std::nullopt)}, true, ComposerDrafts{}},
      {"empty draft removes", {set(session, ComposerDraft{})}, true, ComposerDrafts{}},
      {"removing a missing entry", {set(project, std::nullopt), set(SessionDraftTarget{b()}, ComposerDraft{})},
       false, stored},
      {"set then remove a new entry", {set(project, draft_text("n")), set(project, std::nullopt)}, true, stored},
      {"new text replaces", {set(session, draft_text("u"))}, true, ComposerDrafts{{}, {{a(), draft_text("u")}}}},
      {"project and task drafts are apart", {set(project, draft_text("n"))}, true,
       ComposerDrafts{{{a(), draft_text("n")}}, stored.sessions}},
      {"no changes", {}, false, stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so the order of the cases does not matter. The name
    // hides the file-level drafts used by the row table.
    ComposerDrafts drafts = stored;
    EXPECT_EQ(apply_draft_changes(drafts, c.changes), c.changed);
    EXPECT_TRUE(drafts == c.after) << show<ComposerDrafts>(drafts);
  }
}

}  // namespace
}  // namespace orvo::protocol
