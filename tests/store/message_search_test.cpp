/*
 * Tests the search through stored messages, which returns at most one match per task together with
 * a short snippet. One set of tasks and messages is written to a temporary database, and a table
 * of queries checks ranking, matching rules, the limit and how snippets are cut. Further tests
 * cover requests that return before the database is opened, a stored value of the wrong type, and
 * the snippet function called directly.
 */
#include "store/message_search.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/sqlite.hpp"
#include "tests/store/store_home.hpp"

namespace orvo::store {
namespace {

namespace fs = std::filesystem;
using protocol::MessageRole;
using test_support::Home;

// The number becomes eight hexadecimal digits, so task 1 starts with 00000001 and ids sort in the
// same order as their numbers.
std::string task_id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Row {
  int task;
  const char* role;
  std::string content;
  int created_at;
  int position;
  int streaming = 0;
};

// Tasks 1 to 7 have rows (task n updated at the time given below); task 9
// has messages but no row.
void fill(const Home& home) {
  // Tasks 5 and 6 share the update time 40 so that only their ids can decide the order. Task 1 is
  // older than task 2, which lets the role win over freshness in the first case.
  const std::vector<std::pair<int, int>> tasks = {{1, 10}, {2, 50}, {3, 20}, {4, 30}, {5, 40}, {6, 40}, {7, 5}};
  std::string sql;
  for (const auto& [n, updated_at] : tasks)
    sql += fmt::format("INSERT INTO sessions VALUES('{}', 'p', 'New task', 'codex', NULL, 'idle', 1, {}, NULL, NULL);",
                       task_id(n), updated_at);
  home.sql(sql);
  // Task 3 has two user messages created at 7, so the higher position decides between them, and
  // its newer assistant message must not win. Task 6 is inserted before task 5, so insertion order
  // cannot pass for the order by id.
  const std::vector<Row> rows = {
      {1, "user", "Old user note about zebra", 1, 0},
      {1, "user", "mango streaming", 2, 1, 1},
      {1, "system", "mango system", 3, 2},
      {2, "assistant", "fresh zebra answer", 100, 0},
      {2, "user", "\u00c4rger im B\u00fcro", 101, 1},
      {3, "user", "apple one", 5, 0},
      {3, "user", "apple two", 7, 1},
      {3, "user", "apple three", 7, 2},
      {3, "assistant", "apple assistant", 99, 3},
      {4, "user", "apple four", 1, 0},
      {6, "user", "kiwi six", 1, 0},
      {5, "user", "kiwi five", 1, 0},
      {7, "user", "w240 " + repeat("a", 235), 1, 0},
      {7, "user", "w241 " + repeat("b", 236), 1, 1},
      {7, "user", repeat("c", 300) + " wend", 1, 2},
      {7, "user", repeat("d", 200) + " wmid " + repeat("d", 200), 1, 3},
      {7, "user", "first\tline\n\n  second \u3000 line wln ", 1, 4},
      {7, "user", repeat("\u00e9", 300) + " wuni", 1, 5},
      {9, "user", "orphan zebra", 1, 0},
  };
  auto db = open_task_database(home.database).value();
  int id = 0;
  for (const auto& row : rows) {
    auto insert = db.prepare(
                        "INSERT INTO messages(id, session_id, turn_id, position, role, content, created_at, streaming) "
                        "VALUES(?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7)")
                      .value();
    // Message ids run m1, m2 and so on in the order of the table. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(insert.bind_text(1, fmt::format("m{}", ++id)));
    ASSERT_TRUE(insert.bind_text(2, task_id(row.task)));
    ASSERT_TRUE(insert.bind_int64(3, row.position));
    ASSERT_TRUE(insert.bind_text(4, row.role));
    ASSERT_TRUE(insert.bind_text(5, row.content));
    ASSERT_TRUE(insert.bind_int64(6, row.created_at));
    ASSERT_TRUE(insert.bind_int64(7, row.streaming));
    ASSERT_TRUE(insert.run());
  }
}

struct Expected {
  int task;
  MessageRole source;
  std::string snippet;
};

TEST(SearchSessionMessages, FindsTheBestMessagePerTaskWithItsSnippet) {
  Home home;
  fill(home);
  const std::string ellipsis = "\u2026";
  // The match starts at index 201, after 200 letters and a space. Going back 72 characters gives
  // 129, where the expected snippet of 236 characters begins.
  const std::string mid = repeat("d", 200) + " wmid " + repeat("d", 200);
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t limit;
    std::vector<Expected> expected;
  };
  // Up to 240 characters come back whole, and anything longer is cut to 236 plus an ellipsis on
  // each side that lost text. "w241 " and 236 letters make 241, so 5 + 231 characters are kept.
  // For "wend" the text has 305 characters and the last 236 are 231 letters and the five of "
  // wend".
  const std::vector<Case> cases = {
      {"a user match ranks above a fresher assistant match", "zebra", 10,
       {{1, MessageRole::user, "Old user note about zebra"}, {2, MessageRole::assistant, "fresh zebra answer"}}},
      {"white space around the query", " \t zebra\n", 10,
       {{1, MessageRole::user, "Old user note about zebra"}, {2, MessageRole::assistant, "fresh zebra answer"}}},
      {"the limit", "zebra", 1, {{1, MessageRole::user, "Old user note about zebra"}}},
      {"the largest limit", "zebra", std::numeric_limits<std::uint64_t>::max(),
       {{1, MessageRole::user, "Old user note about zebra"}, {2, MessageRole::assistant, "fresh zebra answer"}}},
      {"ASCII capitals; newest user message, then the higher position; newer task first", "APPLE", 10,
       {{4, MessageRole::user, "apple four"}, {3, MessageRole::user, "apple three"}}},
      {"equal update times: by id", "kiwi", 10, {{5, MessageRole::user, "kiwi five"}, {6, MessageRole::user, "kiwi six"}}},
      {"streaming and system messages never match", "mango", 10, {}},
      {"a non-ASCII capital does not find its small letter", "\u00e4rger", 10, {}},
      {"the same capital does", "\u00c4rger", 10, {{2, MessageRole::user, "\u00c4rger im B\u00fcro"}}},
      {"a task without its row is never found", "orphan", 10, {}},
      {"240 characters come back whole", "w240", 10, {{7, MessageRole::user, "w240 " + repeat("a", 235)}}},
      {"241 characters: the first 236 and an ellipsis", "w241", 10,
       {{7, MessageRole::user, "w241 " + repeat("b", 231) + ellipsis}}},
      {"a match near the end: the last 236", "WEND", 10,
       {{7, MessageRole::user, ellipsis + repeat("c", 231) + " wend"}}},
      {"a match in the middle: 72 before it, ellipses on both sides", "wmid", 10,
       {{7, MessageRole::user, ellipsis + mid.substr(129, 236) + ellipsis}}},
      {"line breaks, tabs and other white space become one space", "wln", 10,
       {{7, MessageRole::user, "first line second line wln"}}},
      {"counted in characters", "wuni", 10,
       {{7, MessageRole::user, ellipsis + repeat("\u00e9", 231) + " wuni"}}},
      {"a query holding line breaks matches the content as stored", "line\n\n  second", 10,
       {{7, MessageRole::user, "first line second line wln"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = search_session_messages(home.database, c.query, c.limit);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<SessionMessageMatch> expected;
    // The table names tasks by number, and the ids are built here in the same way as for the
    // stored rows.
    for (const auto& e : c.expected) expected.push_back({*Uuid::parse(task_id(e.task)), e.source, e.snippet});
    EXPECT_EQ(*found, expected);
  }
}

TEST(SearchSessionMessages, BlankQueryOrZeroLimitOpensNothing) {
  Home home;
  // Home has not created a database here, so success shows that these two calls return before
  // opening one. The ideographic space U+3000 counts as blank too.
  EXPECT_EQ(search_session_messages(home.database, " \u3000\n", 5).value(), std::vector<SessionMessageMatch>{});
  EXPECT_EQ(search_session_messages(home.database, "zebra", 0).value(), std::vector<SessionMessageMatch>{});
  // A real query does try to open the file and fails, and the check after it shows that searching
  // never creates a database.
  auto missing = search_session_messages(home.database, "zebra", 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open database file");
  EXPECT_FALSE(fs::exists(home.database));
}

TEST(SearchSessionMessages, AColumnThatIsNotTextFailsTheSearch) {
  Home home;
  // SQLite keeps a blob literal as a blob even in a text column. Reading it as text then fails the
  // whole search instead of skipping the row.
  home.sql("INSERT INTO sessions VALUES('" + task_id(1) +
           "', 'p', 't', 'codex', NULL, 'idle', 1, 1, NULL, NULL);"
           "INSERT INTO messages(id, session_id, position, role, content, created_at, streaming) "
           "VALUES('m', '" + task_id(1) + "', 0, 'user', X'7a65627261', 1, 0);");
  auto failed = search_session_messages(home.database, "zebra", 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Invalid column type Blob at index: 2, name: content");
}

TEST(MessageSnippet, FallsBackToTheStartWhenTheQueryIsNotInTheNormalisedText) {
  const std::string content = repeat("x", 100) + " a  b " + repeat("y", 200);
  // The two spaces in the query become one in the normalised text, so the query is not found there
  // and the snippet starts at the beginning. 100 letters, the five characters " a b " and 131 more
  // letters make the 236 that are kept.
  EXPECT_EQ(message_snippet(content, "a  b"), repeat("x", 100) + " a b " + repeat("y", 131) + "\u2026");
}

}  // namespace
}  // namespace orvo::store
