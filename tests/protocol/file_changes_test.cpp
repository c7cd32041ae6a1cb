/*
 * Checks how file changes are drawn from the arguments of an edit, and the line diff beneath them.
 * The main table sends patch text and JSON through the activity builder and compares path, counts,
 * status and diff. Later tests call the parsing, merging and diff functions directly. A recurring
 * rule is that written diff lines are capped while additions and deletions still count every line.
 * The line diff is also checked against a simple longest-common-subsequence table on random input.
 */
#include "protocol/file_changes.hpp"

#include <gtest/gtest.h>

#include <random>

#include "json/text_reader.hpp"
#include "protocol/activity_builder.hpp"
#include "protocol/line_diff.hpp"

namespace orvo::protocol {
namespace {

using enum FileChangeStatus;
using Changes = std::vector<ActivityFileChange>;

// The changes a fileChange item ends with for an arguments text: JSON is
// collected from, anything else is read as patch text.
Changes changes_for(std::string arguments) {
  // Goes through the activity item instead of calling a parser directly, so the choice between
  // JSON and patch text is tested too.
  auto item = new_activity_item({}, ActivityKind::file_change, "Edit", {}, true);
  return with_activity_arguments_text(std::move(item), std::move(arguments)).file_changes;
}

TEST(FileChanges, Table) {
  // Expected values list path, additions, deletions, status and diff. Empty braces for a count
  // mean unknown, which is not the same as 0: deleting by patch gives 0 and 0, while a JSON delete
  // without content gives neither.
  struct Case {
    std::string_view label;
    std::string arguments;
    Changes want;
  };
  // Changes to one path merge into one entry, so two sections adding 1 line each give 2. The third
  // edit in "edit list" repeats the second under other key names and is counted once, hence 2 and
  // 2. A hunk without numbers starts at 1 and uses its line count for both lengths. A blank path
  // ends the search, with no fallback to filePath.
  const Case cases[] = {
      {"envelope adding a file", "*** Begin Patch\n*** Add File: a.txt\n+x\n+y\n*** End Patch",
       {{"a.txt", 2, 0, added, "+x\n+y\n"}}},
      {"update then move", "*** Begin Patch\n*** Update File: old.txt\n*** Move to: new.txt\n@@\n-a\n+b\n*** End Patch",
       {{"new.txt", 1, 1, modified, "@@\n-a\n+b\n"}}},
      {"delete section", "*** Begin Patch\n*** Delete File: gone.txt\n*** End Patch", {{"gone.txt", 0, 0, deleted, {}}}},
      {"git new file",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0..e6\n--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1 @@\n+hi\n",
       {{"n.txt", 1, 0, added, "@@ -0,0 +1 @@\n+hi\n"}}},
      {"git deletion naming /dev/null",
       "diff --git a/d.txt b/d.txt\ndeleted file mode 100644\n--- a/d.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n",
       {{"d.txt", 0, 1, deleted, "@@ -1 +0,0 @@\n-bye\n"}}},
      {"git change without mode line", "diff --git a/m.txt b/m.txt\n--- a/m.txt\n+++ b/m.txt\n@@ -1 +1 @@\n-a\n+b\n",
       {{"m.txt", 1, 1, {}, "@@ -1 +1 @@\n-a\n+b\n"}}},
      {"plain unified diff", "--- a/x.txt\n+++ b/x.txt\n@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n",
       {{"x.txt", 1, 1, {}, "@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n"}}},
      {"two sections for one path",
       "*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+b\n*** Update File: a.txt\n@@\n+c\n*** End Patch",
       {{"a.txt", 2, 1, modified, "@@\n-a\n+b\n@@\n+c\n"}}},
      {"CRLF patch", "*** Begin Patch\r\n*** Add File: w.txt\r\n+x\r\n*** End Patch\r\n", {{"w.txt", 1, 0, added, "+x\n"}}},
      {"add with content", R"({"path":"n.txt","kind":"add","content":"a\nb\n"})",
       {{"n.txt", 2, 0, added, "@@ -0,0 +1,2 @@\n+a\n+b\n"}}},
      {"delete without content", R"({"path":"d.txt","type":"delete"})", {{"d.txt", {}, {}, deleted, {}}}},
      {"status from kind.type", R"({"path":"r.txt","kind":{"type":"remove"},"content":"a\n"})",
       {{"r.txt", 0, 1, deleted, "@@ -1,1 +0,0 @@\n-a\n"}}},
      {"identical old and new", R"({"file_path":"s.txt","old_string":"x","new_string":"x"})", {{"s.txt"}}},
      {"old and new", R"({"file_path":"s.txt","oldText":"a\nb\nc","newText":"a\nB\nc"})",
       {{"s.txt", 1, 1, {}, "@@\n a\n-b\n+B\n c\n"}}},
      {"structured hunk", R"({"filePath":"h.txt","structuredPatch":[
           {"oldStart":10,"oldLines":3,"newStart":10,"newLines":4,"lines":[" a","-b","+c","+d"," e",7]}]})",
       {{"h.txt", 2, 1, {}, "@@ -10,3 +10,4 @@\n a\n-b\n+c\n+d\n e\n"}}},
      {"structured hunk without numbers", R"({"filePath":"h.txt","structured_patch":[{"lines":["+x","+y"]},{"old_start":2}]})",
       {{"h.txt", 2, 0, {}, "@@ -1,2 +1,2 @@\n+x\n+y\n"}}},
      {"diff without @@", R"({"path":"u.txt","diff":"-a\n+b"})", {{"u.txt", 1, 1, {}, "@@\n-a\n+b\n"}}},
      {"diff headers dropped", R"({"path":"u.txt","diff":"--- a/u.txt\n+++ b/u.txt\n@@ -1 +1 @@\n-a\n+b\n"})",
       {{"u.txt", 1, 1, {}, "@@ -1 +1 @@\n-a\n+b\n"}}},
      {"edit list", R"({"file_path":"e.txt","edits":[{"old_string":"a","new_string":"b"},{"oldContent":"c","newContent":"d"},{"oldText":"c","newText":"d"}]})",
       {{"e.txt", 2, 2, {}, "@@\n-a\n+b\n@@\n-c\n+d\n"}}},
      {"changes map", R"({"changes":{"p/a.txt":{"kind":"add","content":"x"},"p/b.txt":{"type":"delete","content":"y\n"}}})",
       {{"p/a.txt", 1, 0, added, "@@ -0,0 +1,1 @@\n+x\n"}, {"p/b.txt", 0, 1, deleted, "@@ -1,1 +0,0 @@\n-y\n"}}},
      {"changes list and patch", R"({"changes":[{"path":"l.txt","content":"q"}],"patch":"*** Add File: l.txt\n+r"})",
       {{"l.txt", 2, 0, added, "@@ -0,0 +1,1 @@\n+q\n+r\n"}}},
      {"string holding JSON", R"({"input":"{\"path\":\"q.txt\",\"old_str\":\"a\",\"new_str\":\"b\"}"})",
       {{"q.txt", 1, 1, {}, "@@\n-a\n+b\n"}}},
      {"string holding a patch", R"({"input":"*** Begin Patch\n*** Add File: z.txt\n+z\n*** End Patch"})",
       {{"z.txt", 1, 0, added, "+z\n"}}},
      {"key given twice", R"({"path":"a.txt","content":"x","path":"b.txt"})", {{"b.txt", 1, 0, {}, "@@ -0,0 +1,1 @@\n+x\n"}}},
      {"blank first path key", R"({"path":" ","filePath":"f.txt","content":"x"})", {}},
      {"four containers deep", R"({"input":{"args":{"input":{"arguments":{"path":"d.txt","content":"x"}}}}})",
       {{"d.txt", 1, 0, {}, "@@ -0,0 +1,1 @@\n+x\n"}}},
      {"five containers deep", R"({"input":{"args":{"input":{"arguments":{"input":{"path":"d.txt","content":"x"}}}}}})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(changes_for(c.arguments), c.want);
  }
}

// Numbers run from 1 to n and each line ends in a newline. With "+" as prefix the result is the
// body of an expected diff.
std::string numbered_lines(int n, std::string_view prefix = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + "line " + std::to_string(i) + "\n";
  return out;
}

TEST(FileChanges, WholeContentCapsWrittenLinesNotCounts) {
  // The header still states 1500 lines and additions is 1500, but the body stops after 1000. The
  // local name hides the status constant added.
  auto added = whole_content_diff(numbered_lines(1500), true);
  EXPECT_EQ(added.diff, "@@ -0,0 +1,1500 @@\n" + numbered_lines(1000, "+"));
  EXPECT_EQ(added.additions, 1500u);
  EXPECT_EQ(added.deletions, 0u);

  // CRLF ends a line just as LF does, and a last line without a line end still counts, giving 2
  // removals. Empty content yields no header at all.
  auto removed = whole_content_diff("a\r\nb", false);
  EXPECT_EQ(removed, (DiffText{"@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2}));
  EXPECT_EQ(whole_content_diff("", true), DiffText{});
}

TEST(FileChanges, PatchHunkLinesCountTowardsTheCap) {
  // In patch text the @@ line takes one of the 1000 places, so 999 of the 1200 added lines are
  // kept.
  auto changes = parse_patch_file_changes("*** Update File: a.txt\n@@\n" + numbered_lines(1200, "+"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].diff, "@@\n" + numbered_lines(999, "+"));
  EXPECT_EQ(changes[0].additions, 1200u);
}

TEST(FileChanges, StructuredHeadersDoNotCountTowardsTheCap) {
  std::string lines;
  // The comma goes before every item but the first, which keeps the array valid JSON.
  for (int i = 0; i < 600; ++i) lines += std::string(i ? "," : "") + "\"+x\"";
  auto value = json::parse(R"({"path":"s","structuredPatch":[{"lines":[)" + lines + R"(]},{"lines":[)" + lines + "]}]}");
  ASSERT_TRUE(value);
  auto change = read_edit_as_file_change(*value, std::nullopt);
  ASSERT_TRUE(change && change->diff);
  // The cap is shared by both hunks: 600 lines from the first and 400 from the second make 1000,
  // and the 2 headers come on top.
  EXPECT_EQ(std::count(change->diff->begin(), change->diff->end(), '\n'), 1002);  // two headers, 1000 body lines
  EXPECT_EQ(change->additions, 1200u);
}

TEST(FileChanges, Merge) {
  // The entry starts with 2 deletions and unknown additions. The first merge gives 1 addition and
  // 2 + 3 = 5 deletions. The second has no counts, so the totals stay, its diff is appended, and
  // the status already set wins over added. An unseen path becomes a new entry.
  Changes list{{"a", {}, 2, {}, {}}};
  merge_file_change(list, {"a", 1, 3, modified, "x"});
  merge_file_change(list, {"a", {}, {}, added, "y"});
  merge_file_change(list, {"b"});
  EXPECT_EQ(list, (Changes{{"a", 1, 5, modified, "xy"}, {"b"}}));
}

TEST(FileChanges, GitPathPrefix) {
  // Spaces and repeated quotes are trimmed first, then a single a/ or b/ is removed, so the b/
  // that follows a/ stays.
  EXPECT_EQ(strip_git_path_prefix(R"( ""a/b/c.txt"" )"), "b/c.txt");
  EXPECT_EQ(strip_git_path_prefix("b/a/x"), "a/x");
  EXPECT_EQ(strip_git_path_prefix("c/x"), "c/x");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : split_text_lines(text)) out.emplace_back(line);
  return out;
}

// Cell t[i][j] holds the common length of the lines from i on in a and from j on in b. The extra
// zero row and column cover an exhausted side, so empty input gives 0.
std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Filled from the end because a cell needs its neighbours below and to the right. Testing before
  // decrementing lets the unsigned index reach 0 and stop.
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;) t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
  return t[0][0];
}

TEST(LineDiff, MinimalAgainstBruteForceLcs) {
  // A fixed seed repeats the same rounds on each run. Texts have 0 to 11 lines drawn from three
  // letters, so repeated lines and ties are common.
  std::mt19937 rng(16);
  for (int round = 0; round < 3000; ++round) {
    auto random_text = [&] {
      std::string text;
      int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) text += std::string(1, static_cast<char>('a' + rng() % 3)) + "\n";
      return text;
    };
    const auto old_text = random_text(), new_text = random_text();
    SCOPED_TRACE(old_text + "=>\n" + new_text);
    const auto a = lines_of(old_text), b = lines_of(new_text);
    const auto lcs = lcs_length(a, b);
    auto d = line_diff_text(old_text, new_text);
    // A minimal diff keeps exactly the common lines: 5 old lines with 3 in common must show 2
    // deletions.
    EXPECT_EQ(d.deletions, a.size() - lcs);
    EXPECT_EQ(d.additions, b.size() - lcs);

    // The whole script turns the old lines into the new ones.
    std::vector<std::string_view> av(a.begin(), a.end()), bv(b.begin(), b.end());
    std::vector<std::string> rebuilt;
    std::size_t old_pos = 0;
    // Replays the script. Operations must follow on without gap or overlap, so old_index has to
    // equal the old lines consumed so far and new_index the lines rebuilt so far.
    for (const auto& op : diff_lines(av, bv)) {
      ASSERT_EQ(op.old_index, old_pos);
      ASSERT_EQ(op.new_index, rebuilt.size());
      if (op.tag == DiffTag::equal)
        for (std::size_t i = 0; i < op.old_len; ++i) {
          ASSERT_EQ(a[op.old_index + i], b[op.new_index + i]);
          rebuilt.push_back(a[op.old_index + i]);
        }
      else
        for (std::size_t i = 0; i < op.new_len; ++i) rebuilt.push_back(b[op.new_index + i]);
      old_pos += op.old_len;
    }
    // Catches a script that stops early and leaves old lines unaccounted for.
    EXPECT_EQ(old_pos, a.size());
    EXPECT_EQ(rebuilt, b);
  }
}

TEST(LineDiff, Hunks) {
  struct Case {
    std::string_view label;
    std::string old_text, new_text;
    DiffText want;
  };
  const Case cases[] = {
      {"identical", "a\nb\n", "a\r\nb", {}},
      {"both empty", "", "", {}},
      {"context of three", numbered_lines(10), "line 1\nline 2\nline 3\nline 4\nX\nline 6\nline 7\nline 8\nline 9\nline 10\n",
       {"@@\n line 2\n line 3\n line 4\n-line 5\n+X\n line 6\n line 7\n line 8\n", 1, 1}},
      {"six equal lines between changes: one hunk", "x\n1\n2\n3\n4\n5\n6\ny\n", "X\n1\n2\n3\n4\n5\n6\nY\n",
       {"@@\n-x\n+X\n 1\n 2\n 3\n 4\n 5\n 6\n-y\n+Y\n", 2, 2}},
      {"seven equal lines between changes: two hunks", "x\n1\n2\n3\n4\n5\n6\n7\ny\n", "X\n1\n2\n3\n4\n5\n6\n7\nY\n",
       {"@@\n-x\n+X\n 1\n 2\n 3\n@@\n 5\n 6\n 7\n-y\n+Y\n", 2, 2}},
      {"replacement writes removals first", "a\nb\nc\n", "x\ny\n", {"@@\n-a\n-b\n-c\n+x\n+y\n", 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(line_diff_text(c.old_text, c.new_text), c.want);
  }
}

TEST(LineDiff, CapsWrittenLinesButCountsAll) {
  // Here the @@ header is not counted, so 1000 added lines follow it, one more than in the patch
  // text case.
  auto d = line_diff_text("", numbered_lines(1500));
  EXPECT_EQ(d.diff, "@@\n" + numbered_lines(1000, "+"));
  EXPECT_EQ(d.additions, 1500u);
}

}  // namespace
}  // namespace orvo::protocol
