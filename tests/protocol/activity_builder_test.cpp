/*
 * Checks how tool calls reported under many names and argument shapes become uniform activity
 * items. A name is first classified into a kind; the kind and the argument text then decide the
 * command, target, description and file changes an item shows. The with_ functions take an item
 * and return it filled in further, so they nest, while apply_activity_arguments_text changes an
 * item in place. Smaller tests cover the helpers for white space and default titles.
 */
#include "protocol/activity_builder.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"

namespace orvo::protocol {
namespace {

using enum ActivityKind;

// Only the part after the last "__", "/", "." or ":" counts, with spaces, case and hyphens evened
// out: "mcp__files__Read-File" is looked up by its "Read-File" part. When nothing is left or the
// name is unknown, the kind is tool, and that includes "Reasoning", although a reasoning kind
// exists.
TEST(ClassifyToolName, Table) {
  struct Case {
    std::string_view name;
    ActivityKind kind;
  };
  const Case cases[] = {
      {"  Bash ", command},
      {"mcp__files__Read-File", file_read},
      {"tools/write-file", file_change},
      {"Web Search", search},
      {"LS", file_list},
      {"update_plan", plan},
      {"a.b.glob", file_search},
      {"run_terminal_command", command},
      {"NotebookEdit", file_change},
      {"TodoWrite", plan},
      {"tool:", tool},
      {"", tool},
      {"Reasoning", tool},
      {"read\tfile", tool},    // a tab is not a separator
      {"ÉDIT", tool},          // only ASCII letters fold
      {"mcp__x__", tool},      // nothing after the last "__"
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tool_name(c.name), c.kind) << "name: " << c.name;
}

// Takes a piece of text instead of a char because "é" is more than one byte in UTF-8.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(ActivityBuilder, ArgumentsTextTable) {
  struct Case {
    std::string_view label;
    ActivityKind kind;
    std::string title;
    std::optional<std::string> arguments;
    ActivityKind want_kind;
    std::optional<std::string> want_arguments;
    std::optional<std::string> want_target;
    // The defaults let a row leave out the description and the changes, which then have to be
    // absent from the item.
    std::optional<std::string> want_description = {};
    std::vector<ActivityFileChange> want_changes = {};
  };
  // An apply_patch command with a full patch envelope turns the item into a file change and has no
  // target. The two "+" lines are counted as 2 added and 0 removed. Without the envelope it stays
  // an ordinary command.
  const std::string patch_command =
      "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: hello.txt\n+hi\n+there\n*** End Patch\nEOF";
  // The search for a key goes through at most four nested containers. This text has five (input,
  // args, input, params, input), so its path is not found; the next one has four and is.
  const std::string five_deep = R"({"input":{"args":{"input":{"params":{"input":{"file_path":"deep.rs"}}}}}})";
  const std::string four_deep = R"({"input":{"args":{"input":{"params":{"file_path":"four.rs"}}}}})";
  // For commands the arguments are replaced by the command line found in them, and the target is
  // its compacted form. For the other kinds the argument text is kept and only the target is taken
  // out. A title serves as the target only for file_read and only if it looks like a path:
  // "notes.txt" does, "README" and ".gitignore" do not. The limit of 240 counts characters, not
  // bytes, and includes the ellipsis, so 241 characters become 239 and "…"; the arguments stay
  // whole.
  const Case cases[] = {
      // The key search returns a bare string wherever it stands, so the
      // description search finds the first argument too.
      {"argv array", command, "Bash", R"(["git","status"])", command, "git status", "git status", "git"},
      {"cmd and description", command, "Bash", R"({"cmd":"ls -la","description":"List   the files"})", command, "ls -la",
       "ls -la", "List the files"},
      {"unrelated key", command, "Bash", R"({"unrelated":"x"})", command, std::nullopt, std::nullopt},
      {"key given twice", command, "Bash", R"({"command":"first","command":"second"})", command, "second", "second"},
      {"plain text", command, "Bash", "  echo   hi\n", command, "echo   hi", "echo hi"},
      {"JSON string", command, "Bash", R"("  make  ")", command, "make", "make", "make"},
      {"array of other values", command, "Bash", R"( [1,"a"] )", command, R"([1,"a"])", R"([1,"a"])", "a"},
      {"blank", command, "Bash", "   ", command, std::nullopt, std::nullopt},
      {"apply_patch", command, "Bash", patch_command, file_change, patch_command, std::nullopt, std::nullopt,
       {{"hello.txt", 2, 0, FileChangeStatus::added, "+hi\n+there\n"}}},
      {"apply_patch without envelope", command, "Bash", "apply_patch fix.diff", command, "apply_patch fix.diff",
       "apply_patch fix.diff"},
      {"path title", file_read, "docs/guide.md", std::nullopt, file_read, std::nullopt, "docs/guide.md"},
      {"default title", file_read, "Read file", std::nullopt, file_read, std::nullopt, std::nullopt},
      {"no extension", file_read, "README", std::nullopt, file_read, std::nullopt, std::nullopt},
      {"dot file", file_read, ".gitignore", std::nullopt, file_read, std::nullopt, std::nullopt},
      {"extension", file_read, "notes.txt", std::nullopt, file_read, std::nullopt, "notes.txt"},
      {"title of another kind", file_search, "notes.txt", std::nullopt, file_search, std::nullopt, std::nullopt},
      {"file_path in input", file_read, "Read", R"({"input":{"file_path":"src/main.rs"}})", file_read,
       R"({"input":{"file_path":"src/main.rs"}})", "src/main.rs"},
      {"four containers deep", file_read, "Read", four_deep, file_read, four_deep, "four.rs"},
      {"five containers deep", file_read, "Read", five_deep, file_read, five_deep, std::nullopt},
      {"key wins over container", file_read, "Read", R"({"input":{"path":"inner"},"path":"outer"})", file_read,
       R"({"input":{"path":"inner"},"path":"outer"})", "outer"},
      {"blank pattern", file_search, "Grep", R"({"pattern":"  ","query":"needle"})", file_search,
       R"({"pattern":"  ","query":"needle"})", "needle"},
      {"JSON in a string", search, "WebSearch", R"({"input":"{\"queries\":[\" \",\"orvo\"]}"})", search,
       R"({"input":"{\"queries\":[\" \",\"orvo\"]}"})", "orvo"},
      {"240 characters", command, "Bash", repeat("é", 240), command, repeat("é", 240), repeat("é", 240)},
      {"241 characters", command, "Bash", repeat("é", 241), command, repeat("é", 241), repeat("é", 239) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto item = with_activity_arguments_text(new_activity_item("call-1", c.kind, c.title, std::nullopt, true), c.arguments);
    EXPECT_EQ(item.kind, c.want_kind);
    EXPECT_EQ(item.arguments, c.want_arguments);
    EXPECT_EQ(item.display_target, c.want_target);
    EXPECT_EQ(item.display_description, c.want_description);
    EXPECT_EQ(item.file_changes, c.want_changes);
  }
}

TEST(ActivityBuilder, ChainSetsEveryField) {
  auto arguments = json::parse(R"({"command":"ls","description":"list"})");
  ASSERT_TRUE(arguments);
  // The innermost call runs first. The plain text and the JSON both give "ls" as the command, but
  // only the JSON has a description, so "list" shows that the second step adds to the first. The
  // output is taken from the stdout key and loses its final line feed.
  auto item = with_activity_image_urls(
      with_activity_output(
          with_activity_arguments(
              with_activity_arguments_text(new_activity_item("c1", command, "Bash", "detail", false), "ls"),
              &*arguments),
          R"({"stdout":"a\n"})"),
      {"data:image/png;base64,AA"});
  // The high four bits of byte 6 of a UUID hold its version.
  EXPECT_EQ(item.id.bytes()[6] >> 4, 4);  // version 4
  EXPECT_EQ(item.source_id, "c1");
  EXPECT_EQ(item.title, "Bash");
  EXPECT_EQ(item.detail, "detail");
  EXPECT_FALSE(item.complete);
  EXPECT_FALSE(item.failed);
  EXPECT_EQ(item.arguments, "ls");
  EXPECT_EQ(item.display_target, "ls");
  EXPECT_EQ(item.display_description, "list");
  EXPECT_EQ(item.output, "a");
  EXPECT_EQ(item.image_urls, std::vector<std::string>{"data:image/png;base64,AA"});
  EXPECT_NE(new_activity_item({}, tool, "t", {}, true).id, item.id);
}

TEST(ActivityBuilder, OnlyFileChangeItemsKeepFileChanges) {
  auto item = new_activity_item({}, command, "Bash", {}, true);
  item.file_changes = {{"a.txt"}};
  // There are no arguments that could turn the command into a file change, so the list set by hand
  // is dropped.
  apply_activity_arguments_text(item);
  EXPECT_TRUE(item.file_changes.empty());

  auto edit = new_activity_item({}, file_change, "Edit", {}, true);
  edit.file_changes = {{"kept.txt"}};
  edit.arguments = R"({"unrelated":1})";  // finds nothing, so the list stays
  apply_activity_arguments_text(edit);
  EXPECT_EQ(edit.file_changes, std::vector<ActivityFileChange>{{"kept.txt"}});
}

// The reasoning block is carried over unchanged and the flag becomes complete; there is no target,
// as no arguments are involved.
TEST(ActivityBuilder, ReasoningItem) {
  auto item = new_reasoning_activity(ReasoningBlock{"thinking", 1, 2}, false);
  EXPECT_EQ(item.kind, reasoning);
  EXPECT_EQ(item.title, "Reasoning");
  EXPECT_FALSE(item.complete);
  EXPECT_FALSE(item.display_target);
  EXPECT_EQ(item.reasoning, (ReasoningBlock{"thinking", 1, 2}));
}

TEST(CompactActivityText, CollapsesUnicodeWhiteSpace) {
  // U+00A0, U+2003 and U+3000 take several bytes each in UTF-8, so a test of single bytes with
  // isspace would not collapse them. Runs become one space, and the ends are trimmed.
  EXPECT_EQ(compact_activity_text("\u00a0 a\u2003\tb \n c\u3000"), "a b c");
  EXPECT_EQ(compact_activity_text(" \u2028 "), "");
  // U+200B is not White_Space, so it stays.
  EXPECT_EQ(compact_activity_text("a\u200bb"), "a\u200bb");
}

// A title is a default only for its own kind: "Read file" is not one for a command. Case is
// ignored, and "list_files" shows that tool-style names count too. "Reasoning" is not a default
// even for the reasoning kind, although new_reasoning_activity uses it as the title.
TEST(DefaultActivityTitle, ByKind) {
  EXPECT_TRUE(is_default_activity_title(tool, "TOOL"));
  EXPECT_TRUE(is_default_activity_title(tool, "Tool"));
  EXPECT_TRUE(is_default_activity_title(command, "Run command"));
  EXPECT_TRUE(is_default_activity_title(file_change, "Write file"));
  EXPECT_TRUE(is_default_activity_title(file_search, "Find files"));
  EXPECT_TRUE(is_default_activity_title(plan, "Plan updated"));
  EXPECT_TRUE(is_default_activity_title(file_list, "list_files"));
  EXPECT_FALSE(is_default_activity_title(search, "Searched the web"));
  EXPECT_FALSE(is_default_activity_title(reasoning, "Reasoning"));
  EXPECT_FALSE(is_default_activity_title(command, "Read file"));
}

}  // namespace
}  // namespace orvo::protocol
