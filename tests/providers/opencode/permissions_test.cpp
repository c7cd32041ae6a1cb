/*
 * Checks, without starting a server, how permission requests are decided and how questions are
 * read. A request becomes a prompt event, an immediate reply command or nothing, depending on
 * auto-approve and the stored rules. One state object links the steps: a prompted id waits in
 * pending, an answer moves it to answered, and "always" adds rules that settle other requests.
 * Questions do not touch that state; they are read one at a time from an array through a position
 * that the reader advances.
 */
#include "providers/opencode/permissions.hpp"

#include <algorithm>

#include "providers/opencode/handle.hpp"
#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

std::string describe_permission_event(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  return wire ? wire->kind + " " + wire->payload : "unconvertible";
}

// Overloaded with the event version so that read() can list both kinds in one form. Commands other
// than Respond share one text, since no test here expects them.
std::string describe_permission_event(const OpenCodeDriverCommand& command) {
  if (const auto* respond = std::get_if<opencode_command::Respond>(&command))
    return "Respond " + respond->request_id + " " + respond->reply;
  return "other command";
}

// A trailing " *" also matches nothing at all, so "npm test *" covers "npm test" but not "npm
// testx". A backslash in the pattern matches a slash in the text. "?" takes one whole character,
// here the two bytes of a UTF-8 letter. Case matters, and brackets are literal text, not a
// character class.
TEST(OpenCodePermissionPattern, WildcardsOverScalarsSlashesAndTheBlankStarRule) {
  struct Row {
    std::string text, pattern;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"npm test", "npm test *", true},      {"npm test --watch", "npm test *", true},
      {"npm testx", "npm test *", false},    {"C:/tmp/a", "C:\\tmp\\*", true},
      {"git status", "git *", true},         {"git", "git *", true},
      {"gi", "g?", true},                    {"g", "g?", false},
      {"\xc3\xbc", "?", true},               {"", "", true},
      {"a", "", false},                      {"", "*", true},
      {"Bash", "bash", false},               {"a.b", "a?b", true},
      {"abc", "a*c*", true},                 {"x[1]", "x[1]", true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(match_permission_pattern(row.text, row.pattern), row.matches) << row.text << " ~ " << row.pattern;
}

class OpenCodePermissionRequest : public ::testing::Test {
 protected:
  // What one request gives: the events and commands it sent.
  std::vector<std::string> read(const std::string& request, bool auto_approve) {
    auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [commands, command_receiver] = channel<OpenCodeDriverCommand>();
    // state_ carries over between calls in one test, so a second read sees what the first left
    // pending.
    read_opencode_permission_request(parsed(request), events, commands, auto_approve, state_);
    // Events are drained before commands, so the order of the result says nothing about which was
    // sent first.
    std::vector<std::string> out;
    while (auto event = event_receiver.try_recv()) out.push_back(describe_permission_event(*event));
    while (auto command = command_receiver.try_recv()) out.push_back(describe_permission_event(*command));
    return out;
  }
  // GoogleTest builds a new fixture for each test, so rules and ids do not pass from one test to
  // another.
  OpenCodePermissionState state_;
};

// Every pattern of a request must be covered by a rule: "git status" alone would pass, but "rm -rf
// x" beside it causes a prompt for both. A request without patterns is never covered by a rule,
// though auto-approve still answers it. Patterns that are not text are dropped, and a permission
// name that is not text becomes "run a tool". Without a text id nothing is sent, even under
// auto-approve, as there is no id to reply to.
TEST_F(OpenCodePermissionRequest, ModePatternsAndRulesGiveAPromptAnAnswerOrNothing) {
  const std::string options =
      R"("options":[{"id":"once","label":"Allow once","allow":true},{"id":"always","label":"Always allow","allow":true},)"
      R"({"id":"reject","label":"Deny","allow":false}])";
  struct Row {
    const char* name;
    bool auto_approve;
    std::set<std::pair<std::string, std::string>> rules;
    std::string request;
    std::vector<std::string> expected;
  };
  const std::set<std::pair<std::string, std::string>> git = {{"bash", "git *"}};
  const std::vector<Row> rows = {
      {"auto-approve, no patterns", true, {}, R"({"id":"per_1","permission":"bash"})", {"Respond per_1 once"}},
      {"covered by the rule", false, git, R"({"id":"per_2","permission":"bash","patterns":["git status","git log"]})",
       {"Respond per_2 once"}},
      {"one pattern not covered", false, git,
       R"({"id":"per_3","permission":"bash","patterns":["git status","rm -rf x"]})",
       {R"(permission {"requestId":"per_3","title":"git status, rm -rf x","detail":"The agent is asking for the bash permission",)" +
        options + "}"}},
      {"no patterns is always asked", false, git, R"({"id":"per_4","permission":"bash"})",
       {R"(permission {"requestId":"per_4","title":"Allow bash?","detail":"The agent is asking for permission",)" + options +
        "}"}},
      {"no name, no patterns", false, {}, R"({"id":"per_5","permission":7,"patterns":[1]})",
       {R"(permission {"requestId":"per_5","title":"Allow run a tool?","detail":"The agent is asking for permission",)" +
        options + "}"}},
      {"wrapped under permission", false, {}, R"({"permission":{"id":"per_6","permission":"edit","patterns":["a.txt"]}})",
       {R"(permission {"requestId":"per_6","title":"a.txt","detail":"The agent is asking for the edit permission",)" +
        options + "}"}},
      {"a name text is read directly", false, {}, R"({"id":"per_7","permission":"read","patterns":["x"]})",
       {R"(permission {"requestId":"per_7","title":"x","detail":"The agent is asking for the read permission",)" + options +
        "}"}},
      {"no string id", true, {}, R"({"id":5,"permission":"bash"})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the rules are replaced for each row. Pending ids pile up in state_, so every row needs
    // an id of its own.
    state_.always_rules = row.rules;
    EXPECT_EQ(read(row.request, row.auto_approve), row.expected);
  }
}

// The second read gives nothing because the id is still pending. Emptying pending is enough to
// have it asked again, as long as the id is not among the answered ones.
TEST_F(OpenCodePermissionRequest, ARequestIsAskedOnceUntilItIsRepliedOrTheSessionIdles) {
  const std::string request = R"({"id":"per_1","permission":"bash","patterns":["ls"]})";
  EXPECT_EQ(read(request, false).size(), 1u);
  EXPECT_TRUE(read(request, false).empty());
  state_.pending.clear();
  EXPECT_EQ(read(request, false).size(), 1u);
  // Answered ones are not asked again either.
  state_.pending.clear();
  // Under auto-approve a new id would get "once" immediately, so the empty result shows that the
  // answered set is consulted first.
  state_.answered.insert("per_1");
  EXPECT_TRUE(read(request, true).empty());
}

TEST(OpenCodePermissionAnswer, AlwaysIsTheDaemonsSweepAndOtherOptionsFailClosed) {
  OpenCodePermissionState state;
  // Each entry holds the permission, the requested patterns, and the patterns that "always" would
  // turn into rules. Only per_a has any of the last kind.
  state.pending["per_a"] = {"bash", {"git status"}, {"git *"}};
  state.pending["per_b"] = {"bash", {"git log", "git diff"}, {}};
  state.pending["per_c"] = {"bash", {"rm x"}, {}};
  state.pending["per_d"] = {"bash", {}, {}};
  state.pending["per_e"] = {"edit", {"git x"}, {}};
  using Replies = std::vector<std::pair<std::string, std::string>>;
  // "always" on per_a stores the rule bash "git *" and then sweeps the pending requests. per_b
  // goes too, since both its patterns match. per_c does not match, per_d has no patterns to match,
  // and per_e asks for another permission, so three stay. OpenCode is told "once" each time; the
  // lasting rule is kept only in this state.
  EXPECT_EQ(record_permission_answer(state, "per_a", "always"), (Replies{{"per_a", "once"}, {"per_b", "once"}}));
  EXPECT_EQ(state.always_rules, (std::set<std::pair<std::string, std::string>>{{"bash", "git *"}}));
  EXPECT_EQ(state.answered.size(), 2u);
  EXPECT_TRUE(state.answered.contains("per_a") && state.answered.contains("per_b"));
  EXPECT_EQ(state.pending.size(), 3u);

  // A second answer to either, from another window, is ignored whatever it says.
  for (const char* id : {"per_a", "per_b"})
    for (const char* option : {"once", "always", "reject"})
      EXPECT_TRUE(record_permission_answer(state, id, option).empty()) << id << " " << option;
  EXPECT_EQ(state.always_rules.size(), 1u);
  EXPECT_EQ(state.pending.size(), 3u);

  // "always" for an id that is not pending: no rule, still "once".
  EXPECT_EQ(record_permission_answer(state, "per_zz", "always"), (Replies{{"per_zz", "once"}}));
  EXPECT_EQ(state.always_rules.size(), 1u);

  // Options are compared exactly: "Always" with a capital is as unknown as "bogus", and both turn
  // into a rejection.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"once", "once"}, {"reject", "reject"}, {"Always", "reject"}, {"bogus", "reject"}};
  for (const auto& [option, sent] : rows) {
    const std::string id = "per_x_" + option;
    // The third field would become a rule under a real "always", so the unchanged rule count after
    // the loop shows that none of these options stored it.
    state.pending[id] = {"bash", {"rm y"}, {"rm *"}};
    EXPECT_EQ(record_permission_answer(state, id, option), (Replies{{id, sent}})) << option;
    EXPECT_FALSE(state.pending.contains(id));
    EXPECT_TRUE(state.answered.contains(id));
  }
  EXPECT_EQ(state.always_rules.size(), 1u);
}

// Past the bound the oldest answers are forgotten one at a time, never the
// whole set: a late second answer to a recent request is still kept from
// OpenCode, which would answer it with 404.
TEST(OpenCodePermissionAnswer, PastTheBoundTheOldestAnswersAreForgottenFirst) {
  const auto id = [](std::size_t n) { return "per_" + std::to_string(n); };
  constexpr std::size_t kBound = kKeptAnsweredRequests;
  struct Case {
    const char* name;
    std::size_t first;                  // ids 0 .. first - 1 answered in order
    std::vector<std::size_t> again;     // then these answered a second time
    std::size_t then;                   // then this many new ids, numbered on
    std::vector<std::size_t> forgotten;
    std::vector<std::size_t> remembered;
  };
  // In the last row ids 0 and 1 are answered again at the bound, then one new id arrives. Id 0 is
  // still the one dropped, because a repeated answer does not move it to the back, and id 1 stays.
  const std::vector<Case> cases = {
      {"at the bound nothing is forgotten", kBound, {}, 0, {}, {0, 1, kBound - 1}},
      {"one past: the first is forgotten, the second remembered", kBound + 1, {}, 0, {0}, {1, 2, kBound}},
      {"ten past: the ten oldest are forgotten", kBound + 10, {}, 0, {0, 9}, {10, kBound + 9}},
      {"a second answer neither refreshes nor evicts", kBound, {0, 1}, 1, {0}, {1, kBound}},
  };
  using Replies = std::vector<std::pair<std::string, std::string>>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodePermissionState state;
    // None of these ids was ever pending; an answer is remembered all the same.
    for (std::size_t n = 0; n < c.first; ++n) record_permission_answer(state, id(n), "once");
    for (std::size_t n : c.again) EXPECT_TRUE(record_permission_answer(state, id(n), "once").empty()) << n;
    for (std::size_t n = c.first; n < c.first + c.then; ++n) record_permission_answer(state, id(n), "once");
    EXPECT_EQ(state.answered.size(), std::min(c.first + c.then, kBound));
    // Remembered ones first: answering a forgotten one remembers it again.
    for (std::size_t n : c.remembered)
      EXPECT_TRUE(record_permission_answer(state, id(n), "reject").empty()) << n;
    // Each check here puts a forgotten id back and pushes out the oldest one left. In the row of
    // ten past, taking back id 0 would drop id 10, which the loop above expects to be remembered.
    for (std::size_t n : c.forgotten)
      EXPECT_EQ(record_permission_answer(state, id(n), "reject"), (Replies{{id(n), "reject"}})) << n;
  }
}

// An element without a question is skipped but keeps its number, so the ids run question-0,
// question-2. A missing header becomes "Question", which also supplies the end of the id. The
// question, option label and description are trimmed and a blank label drops its option, while the
// header keeps its spaces and only its form in the id is cleaned.
TEST(OpenCodeQuestions, ThreeElementsGiveTwoQuestionsNumberedByPosition) {
  const auto questions = parsed(R"([
      {"question": "  Pick one "},
      {"header": "Only a header"},
      {"question": "Which DB?", "header": " Data Base! ", "multiple": true,
       "options": [{"label": "pg", "description": " fast "}, {"label": "  "}]}])");
  std::vector<protocol::UserInputQuestion> read;
  std::size_t position = 0;
  while (auto question = read_opencode_question(questions.as_array(), position)) read.push_back(std::move(*question));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], (protocol::UserInputQuestion{"question-0-question", "Question", "Pick one", {}, false}));
  EXPECT_EQ(read[1], (protocol::UserInputQuestion{"question-2-data-base", " Data Base! ", "Which DB?",
                                                  {{"pg", std::string("fast")}}, true}));
  // The reader moves the position past skipped elements as well, so it ends at the array's size.
  EXPECT_EQ(position, 3u);

  // A header with nothing usable in it adds no suffix, which leaves plain "question-0". In the
  // other the non-ASCII letter is dropped, the underscore stays, capitals become small and the
  // space turns into a hyphen.
  const auto odd = parsed(R"([{"question": "q", "header": "!!!"}, {"question": "r", "header": "\u00fcber_Alles 2"}])");
  // Has to go back to 0, since the loop above left it at 3, past the end of this shorter array.
  position = 0;
  EXPECT_EQ(read_opencode_question(odd.as_array(), position)->id, "question-0");
  EXPECT_EQ(read_opencode_question(odd.as_array(), position)->id, "question-1-ber_alles-2");
}

}  // namespace
}  // namespace orvo::providers::opencode
