/*
 * Checks how a session is forked: the message list is reduced to the ids of its native turns, a
 * turn count picks the id to cut at, and the fork answer yields the new session's id. The first
 * two tests feed parsed JSON straight to the two readers. The fixture tests run the whole fork
 * against the scripted fake and judge it by the returned cursor, the error text and the requests
 * in the fake's log. That log grows through a test, so loops that compare requests delete it
 * before each row.
 */
#include "providers/opencode/fork.hpp"

#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;

// Flattens both results into one text so that a single table can hold lists and errors: ids m0 and
// m1 give "m0,m1", and an empty list gives "". The "error: " prefix keeps a failure apart from an
// id.
std::string outcome(const Result<std::vector<std::string>>& turns) {
  if (!turns) return "error: " + turns.error().message();
  std::string joined;
  for (const auto& id : *turns) joined += (joined.empty() ? "" : ",") + id;
  return joined;
}

// Only the boolean true marks a part as synthetic, so "yes" still counts as user text. Malformed
// elements are skipped one by one and do not spoil the list: of the seven in the longest row only
// m4 is left. An answer that is no array at all is an error instead.
TEST(OpenCodeNativeTurns, OnlyUserMessagesWithANonSyntheticTextPartCount) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"([{"info":{"role":"user","id":"m0"},"parts":[{"type":"text","synthetic":true}]},
           {"info":{"role":"user","id":"m1"},"parts":[{"type":"text"}]}])",
       "m1"},
      {R"([{"info":{"role":"user","id":"m0"},"parts":[{"type":"text","synthetic":true},{"type":"text"}]}])", "m0"},
      {R"([{"info":{"role":"user","id":"m0"},"parts":[{"type":"file"},{"type":"image"}]}])", ""},
      {R"([{"info":{"role":"assistant","id":"a"},"parts":[{"type":"text"}]}])", ""},
      {R"([{"info":{"role":"user","id":"m0"},"parts":[{"type":"text","synthetic":"yes"}]},
           {"info":{"role":"user","id":"m1"},"parts":[{"type":"text","synthetic":false}]}])",
       "m0,m1"},
      {R"([1, "x", {"info":{"role":"user"},"parts":[{"type":"text"}]},
           {"info":{"role":"user","id":7},"parts":[{"type":"text"}]},
           {"info":{"role":"user","id":"m2"},"parts":[]},
           {"info":{"role":"user","id":"m3"},"parts":["text"]},
           {"info":{"role":"user","id":"m4"},"parts":[{"type":"text"}]}])",
       "m4"},
      {R"({"data":[]})", "error: OpenCode returned an invalid message list"},
  };
  for (const auto& [answer, expected] : rows) EXPECT_EQ(outcome(read_native_turns(parsed(answer))), expected) << answer;
}

// A top-level id that is not text (7) gives way to the nested one, but an empty top-level text
// ends the search, even with a usable nested id beside it. Finding no id and finding one of the
// wrong form have separate messages, which the words "error" and "invalid" select below.
TEST(OpenCodeForkAnswer, TopLevelIdFirstThenTheNestedOne) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"id":"ses_new"})", "ses_new"},
      {R"({"data":{"id":"ses_nested"}})", "ses_nested"},
      {R"({"id":7,"data":{"id":"ses_nested"}})", "ses_nested"},
      {R"({"id":"","data":{"id":"ses_nested"}})", "error"},
      {R"({"data":{"id":""}})", "error"},
      {R"(["ses_x"])", "error"},
      {"null", "error"},
      // The id reaches URLs later: only OpenCode's own form is taken.
      {R"({"id":".."})", "invalid"},
      {R"({"id":"ses_1/../x"})", "invalid"},
      {R"({"id":"ses"})", "invalid"},
      {R"({"id":"msg_1"})", "invalid"},
  };
  for (const auto& [answer, expected] : rows) {
    auto id = read_forked_session_id(parsed(answer));
    if (expected == "invalid") {
      ASSERT_FALSE(id) << answer;
      EXPECT_EQ(id.error().message(), "OpenCode returned an invalid forked session ID");
    } else if (expected == "error") {
      ASSERT_FALSE(id) << answer;
      EXPECT_EQ(id.error().message(), "OpenCode returned no forked session ID");
    } else {
      // The "?" makes an unexpected failure show up as a plain mismatch, without reading a value
      // that is not there.
      EXPECT_EQ(id.value_or("?"), expected) << answer;
    }
  }
}

class OpenCodeFork : public OpenCodeFixture {
 protected:
  // Built after the base constructor has set HOME and the log path, and destroyed before the base
  // removes its temporary directory.
  OpenCodeServerPool pool_{quick()};

  // Three native turns, A, B and C. The assistant message a1 makes list position and turn number
  // differ: B is the third element but turn index 1. Call this before the fork that is to see it.
  void script_messages() {
    script(R"({"routes": {"GET /session/*/message": [{"status": 200, "body": [
        {"info": {"role": "user", "id": "A"}, "parts": [{"type": "text", "text": "one"}]},
        {"info": {"role": "assistant", "id": "a1"}, "parts": [{"type": "text"}]},
        {"info": {"role": "user", "id": "B"}, "parts": [{"type": "text", "text": "two"}]},
        {"info": {"role": "user", "id": "C"}, "parts": [{"type": "text", "text": "three"}]}]}]}})");
  }
};

TEST_F(OpenCodeFork, ASourceIdNotOfOpenCodesFormReachesNoUrl) {
  for (const char* id : {"..", "", "ses_1/..", "../ses_1", "ses 1", "ses_1?x=1", "ses_1%2F"}) {
    SCOPED_TRACE(id);
    // Removing a log that does not exist is no error, and requests() reads a missing log as an
    // empty list, so the check below also holds when no server ran.
    std::filesystem::remove(log_path());
    auto cursor = fork_opencode_session(pool_, binary(), home(), id, 0);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().message(), "invalid OpenCode session ID");
    for (const auto& seen : requests()) EXPECT_FALSE(seen.find("/session") != std::string::npos) << seen;
  }
}

// The count is a zero-based index into the user messages: 1 names B, the first message after the
// one turn that is kept. A count equal to the number of turns has no such message, so the body is
// empty and the whole session is copied. One more is an error.
TEST_F(OpenCodeFork, TurnCountPicksTheMessageToCutAt) {
  script_messages();
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, R"(POST /session/ses_1x/fork {"messageID":"A"})"},
      {1, R"(POST /session/ses_1x/fork {"messageID":"B"})"},
      {2, R"(POST /session/ses_1x/fork {"messageID":"C"})"},
      {3, R"(POST /session/ses_1x/fork {})"},
      {4, "error: OpenCode has only 3 native turns, but Orvo needs 4"},
  };
  for (const auto& [turns, expected] : rows) {
    SCOPED_TRACE(turns);
    std::filesystem::remove(log_path());
    auto cursor = fork_opencode_session(pool_, binary(), home(), "ses_1x", turns);
    const auto seen = requests();
    if (expected.starts_with("error: ")) {
      ASSERT_FALSE(cursor);
      EXPECT_EQ("error: " + cursor.error().message(), expected);
      // The list is the last request, so the count was checked before a fork was posted.
      EXPECT_EQ(seen.back(), "GET /session/ses_1x/message");
      continue;
    }
    ASSERT_TRUE(cursor) << cursor.error().message();
    EXPECT_EQ(*cursor, protocol::ProviderResumeCursor(protocol::OpenCodeResumeCursor{"ses_fork_1"}));
    // Guards the unsigned subtraction below, which would wrap around with fewer than two requests.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "GET /session/ses_1x/message");
    EXPECT_EQ(seen.back(), expected);
  }
}

TEST_F(OpenCodeFork, AForkWithoutASessionStartsAServerAndStopsItAfterwards) {
  script_messages();
  auto cursor = fork_opencode_session(pool_, binary(), home(), "ses_a", 1);
  ASSERT_TRUE(cursor) << cursor.error().message();
  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 1u);
  // pool_ is still alive here and nothing waits, so the process must have ended by the time the
  // fork call returned.
  EXPECT_FALSE(alive(static_cast<pid_t>(starts[0].find("pid")->as_u64())));
}

TEST_F(OpenCodeFork, ServerErrorsPassThroughUnchanged) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  // The 404 body appears in the message exactly as scripted. The row without an id scripts only
  // the fork route and leaves the message list to the fake's default; a count of 0 asks for no
  // more turns than any list has.
  const std::vector<Case> cases = {
      {"unknown session", R"({"routes": {"GET /session/*/message": [{"status": 404, "body": {"name": "NotFoundError"}}]}})",
       R"(OpenCode session request failed with HTTP 404: {"name": "NotFoundError"})"},
      {"message list is an object", R"({"routes": {"GET /session/*/message": [{"status": 200, "body": {"data": []}}]}})",
       "OpenCode returned an invalid message list"},
      {"fork without id", R"({"routes": {"POST /session/*/fork": [{"status": 200, "body": {"id": ""}}]}})",
       "OpenCode returned no forked session ID"},
      {"server cannot start", R"({"exit_code": 1})", "OpenCode session server exited during startup (exit code: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto cursor = fork_opencode_session(pool_, binary(), home(), "ses_a", 0);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace orvo::providers::opencode
