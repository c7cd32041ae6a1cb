/*
 * Checks how DeepSeek approval and question requests are read, shown to the user, answered
 * automatically or withdrawn. The handlers run directly on the test's thread, with a session link
 * and a driver state passed in by the test. A request can leave three traces, which the tests
 * compare: events read with sent(), calls the fake harness logged, and entries in the state's
 * pending requests. The link's runtime mode decides whether an approval is shown or answered at
 * once, while a question is shown even under full access. The question reader is also tested by
 * itself, without a server.
 */
#include "providers/deepseek/approvals.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "tests/providers/deepseek/session_fixture.hpp"
#include "tests/support/json_value.hpp"

namespace orvo::providers::deepseek {
namespace {

// The questions a "questions" array gives, as their JSON, and the answer
// slots as "id: label|label".
struct ReadQuestions {
  std::vector<std::string> questions;
  std::vector<std::string> slots;
};

// The reader keeps its place in position and appends one answer slot per accepted question, so
// both must live across the calls. An empty result ends the loop.
ReadQuestions read_questions(const std::string& array_text) {
  const auto array = test_support::parse(array_text);
  ReadQuestions out;
  std::vector<PendingDeepSeekQuestionAnswer> answers;
  std::size_t position = 0;
  while (auto question = next_deepseek_question(array.as_array(), position, answers)) {
    // A question that can't be written as JSON shows up as "?", so the comparison fails visibly
    // instead of the entry going missing.
    auto text = json::to_string(*question);
    out.questions.push_back(text ? *text : "?");
  }
  for (const auto& slot : answers) {
    std::string labels;
    // Labels come out in the order of the slot's set, which is sorted, not in the order they were
    // offered: Yes, No, Maybe, Later reads back as "Later|Maybe|No|Yes".
    for (const auto& label : slot.option_labels) labels += (labels.empty() ? "" : "|") + label;
    out.slots.push_back(slot.question_id + ": " + labels);
  }
  return out;
}

TEST(DeepSeekQuestions, QuestionsAreReadWithTheirPositions) {
  struct Row {
    const char* name;
    const char* questions;
    std::vector<std::string> expected;
    std::vector<std::string> slots;
  };
  // Default ids and headers come from the element's index in the array, not from the number of
  // accepted questions. In the first row index 1 is blank and index 3 is a number, so B gets
  // "question-2" with "Question 3", and C gets "Question 5". Question text and option labels are
  // trimmed, but a given id or header keeps its spaces. An option's detail stands in only when
  // description is absent: "No" takes "d" from it, while "Yes" (description 7) and "Maybe" (a
  // blank one) end up with no description.
  const std::vector<Row> rows = {
      {"skipped elements still count",
       R"([{"question":"A"}, {"question":"   "}, {"question":" B ","id":""}, 5, {"question":"C","id":" x ","header":"  "}])",
       {R"({"id":"question-0","header":"Question 1","question":"A","options":[],"multiSelect":false})",
        R"({"id":"question-2","header":"Question 3","question":"B","options":[],"multiSelect":false})",
        R"({"id":" x ","header":"Question 5","question":"C","options":[],"multiSelect":false})"},
       {"question-0: ", "question-2: ", " x : "}},
      {"detail, header and multiSelect",
       R"([{"question":" Which? ","detail":"  more  ","header":" Pick ","multiSelect":true},
           {"question":"Why?","detail":"   ","multiSelect":"yes"}])",
       {R"({"id":"question-0","header":" Pick ","question":"Which?\n\nmore","options":[],"multiSelect":true})",
        R"({"id":"question-1","header":"Question 2","question":"Why?","options":[],"multiSelect":false})"},
       {"question-0: ", "question-1: "}},
      {"options",
       R"([{"question":"Q","id":"q","options":[
            {"label":"  Yes ","description":7,"detail":"d"},
            {"label":"No","detail":"  d  "},
            {"label":"Maybe","description":"  ","detail":"d"},
            {"label":"Later","description":" soon "},
            {"label":"   "}, {"description":"x"}, "Plain"]}])",
       {R"({"id":"q","header":"Question 1","question":"Q","options":[{"label":"Yes"},{"label":"No","description":"d"},)"
        R"({"label":"Maybe"},{"label":"Later","description":"soon"}],"multiSelect":false})"},
       {"q: Later|Maybe|No|Yes"}},
      {"no usable question", R"([{"question":""}, {"id":"x"}, []])", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = read_questions(row.questions);
    EXPECT_EQ(read.questions, row.expected);
    EXPECT_EQ(read.slots, row.slots);
  }
}

// With accepted true an automatic approval leaves no error event, so the tests can expect an empty
// event list after it.
constexpr const char* accepting_fake = R"({"rpc": {"respond": [{"body": {"accepted": true}}]}})";

class DeepSeekApprovals : public DeepSeekSessionFixture {
 protected:
  // Each link gets a mode cell of its own behind a shared pointer, so a test can change the mode
  // later through l.runtime_mode.
  DeepSeekSessionLink link(protocol::RuntimeMode mode) {
    return DeepSeekSessionLink{server_, "s1", event_sender_, std::make_shared<DeepSeekRuntimeModeCell>(mode)};
  }
  // The rpc id travels as a JSON value behind a pointer, apart from the body, because a message
  // may carry none or one of the wrong type.
  void request_approval(DeepSeekSessionLink& l, const std::string& rpc_id, const std::string& body) {
    const json::Value id(rpc_id);
    handle_deepseek_approval_requested(l, state_, parsed(body), &id);
  }
  // Keys are listed in the container's order, not by arrival: the withdrawal test expects q1
  // before r3 although q1 was added last.
  std::vector<std::string> pending_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, request] : state_.pending_requests) keys.push_back(key);
    return keys;
  }

  DeepSeekDriverState state_;
};

TEST_F(DeepSeekApprovals, OnlyAutoAndFullAccessApproveByThemselves) {
  using protocol::RuntimeMode;
  struct Row {
    RuntimeMode mode;
    bool asks;
  };
  const std::vector<Row> rows = {{RuntimeMode::plan, true},
                                 {RuntimeMode::ask, true},
                                 {RuntimeMode::auto_accept_edits, true},
                                 {RuntimeMode::auto_, false},
                                 {RuntimeMode::full_access, false}};
  // The fake is started once for all rows, so its call log grows from row to row and answered
  // holds the size it should have.
  serve(accepting_fake);
  std::size_t answered = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    // Every row reuses the id r1, so the entry an asking mode leaves behind has to go before the
    // next row.
    state_ = {};
    auto l = link(row.mode);
    request_approval(l, "r1", R"({"type":"approval/requested","approvalId":"a1","toolName":"bash","reason":"rm -rf build"})");
    if (row.asks) {
      EXPECT_EQ(sent(), std::vector<std::string>{
                            R"(permission {"requestId":"r1","title":"Allow bash?","detail":"rm -rf build","options":)"
                            R"([{"id":"allow","label":"Allow once","allow":true},{"id":"reject","label":"Deny","allow":false}]})"});
      EXPECT_EQ(pending_keys(), std::vector<std::string>{"r1"});
    } else {
      ++answered;
      // Waits for the log to reach the expected size before calls().back() is read, since back()
      // on an empty list would be undefined.
      EXPECT_TRUE(eventually([&] { return calls().size() == answered; }));
      EXPECT_EQ(calls().back(),
                R"(respond r1 {"ok":true,"value":{"sessionId":"s1","approvalId":"a1","outcome":"allowed-once"}})");
      EXPECT_EQ(sent(), std::vector<std::string>{});
      EXPECT_TRUE(state_.pending_requests.empty());
    }
  }
  // The total equals the automatic answers, two here, so the asking modes sent nothing to the
  // harness.
  EXPECT_EQ(calls().size(), answered);
}

TEST_F(DeepSeekApprovals, TheModeIsReadWhenEachRequestArrives) {
  serve(accepting_fake);
  auto l = link(protocol::RuntimeMode::full_access);
  request_approval(l, "r1", R"({"approvalId":"a1"})");
  // Changes the cell that l already holds, with no new link, so r1 is approved automatically and
  // the next two requests are shown.
  l.runtime_mode->store(protocol::RuntimeMode::ask);
  // An empty tool name and a blank reason are text and are used as they are, giving "Allow ?" and
  // "  ". The defaults apply only when the value is missing or not text, as with the 7 and the
  // absent reason of r3.
  request_approval(l, "r2", R"({"approvalId":"a2","toolName":"","reason":"  "})");
  request_approval(l, "r3", R"({"approvalId":"a3","toolName":7})");
  const auto events = sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"(permission {"requestId":"r2","title":"Allow ?","detail":"  ",)")) << events[0];
  EXPECT_TRUE(events[1].starts_with(
      R"(permission {"requestId":"r3","title":"Allow tool?","detail":"DeepSeek Harness is asking for permission to continue",)"))
      << events[1];
  EXPECT_EQ(methods(), std::vector<std::string>{"respond"});
}

TEST_F(DeepSeekApprovals, MalformedRequestsAndRefusedAnswers) {
  // The refusal's reason ends up in brackets at the end of the error event.
  serve(R"({"rpc": {"respond": [{"body": {"accepted": false, "reason": "expired"}}]}})");
  auto l = link(protocol::RuntimeMode::auto_);
  // Without an rpc id there is nothing to address an answer to. This request, the one with a
  // numeric id and the one with a numeric approval id are dropped without an event, even though
  // the mode would approve them.
  handle_deepseek_approval_requested(l, state_, parsed(R"({"approvalId":"a1"})"), nullptr);
  const json::Value numeric_id(5);
  handle_deepseek_approval_requested(l, state_, parsed(R"({"approvalId":"a1"})"), &numeric_id);
  request_approval(l, "r1", R"({"approvalId":1})");
  EXPECT_EQ(sent(), std::vector<std::string>{});
  request_approval(l, "r2", R"({"approvalId":"a2"})");
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"x(error "DeepSeek Harness rejected an automatic approval: DeepSeek Harness rejected an interaction response (expired)")x"});
  // A refused automatic approval is reported but not kept as pending, so the user is not asked
  // afterwards.
  EXPECT_TRUE(state_.pending_requests.empty());
}

TEST_F(DeepSeekApprovals, WithdrawalsForgetRequests) {
  serve();
  auto l = link(protocol::RuntimeMode::ask);
  request_approval(l, "r1", R"({"approvalId":"a1"})");
  // Shares the approval id a1 with r1 under another rpc id, so a single withdrawal of a1 must
  // remove both entries.
  request_approval(l, "r2", R"({"approvalId":"a1"})");
  request_approval(l, "r3", R"({"approvalId":"a3"})");
  const json::Value question_id("q1");
  handle_deepseek_question_requested(l, state_, parsed(R"({"questions":[{"question":"Go?"}]})"), &question_id);
  // Keyed by the approval id alone: a question under that key stays.
  handle_deepseek_approval_resolved(l, state_, parsed(R"({"approvalId":"q1"})"));
  handle_deepseek_approval_resolved(l, state_, parsed(R"({"approvalId":"a1"})"));
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"q1", "r3"}));
  // Here the key is the rpc id and the kind of entry doesn't matter: r3 is an approval and is
  // still removed. An approval withdrawal instead compares the approval id stored in the entries.
  handle_deepseek_question_resolved(l, state_, parsed(R"({"questionRpcId":"r3"})"));
  handle_deepseek_question_resolved(l, state_, parsed(R"({"questionRpcId":"q1"})"));
  handle_deepseek_approval_resolved(l, state_, parsed(R"({"approvalId":7})"));
  EXPECT_TRUE(state_.pending_requests.empty());
  sent();
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(DeepSeekApprovals, QuestionsAreShownOrRefused) {
  serve(accepting_fake);
  // Full access approves tools without asking, but a question needs an answer from the user, so it
  // is shown all the same.
  auto l = link(protocol::RuntimeMode::full_access);
  const json::Value rpc_id("q1");
  handle_deepseek_question_requested(
      l, state_, parsed(R"({"questions":[{"question":"Pick","options":[{"label":"A"},{"label":"B"}]}]})"), &rpc_id);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(userInputRequested {"requestId":"q1","questions":[{"id":"question-0","header":"Question 1",)"
                        R"("question":"Pick","options":[{"label":"A"},{"label":"B"}],"multiSelect":false}]})"});
  // Must stop the test on failure, because at() below throws for a missing key.
  ASSERT_EQ(pending_keys(), std::vector<std::string>{"q1"});
  const auto& pending = std::get<PendingDeepSeekQuestion>(state_.pending_requests.at("q1"));
  EXPECT_EQ(pending.rpc_id, "q1");
  ASSERT_EQ(pending.answers.size(), 1u);
  // The offered labels are kept with the pending question, so that a later answer can be split
  // into chosen options and free text.
  EXPECT_EQ(pending.answers[0].option_labels, (std::set<std::string>{"A", "B"}));

  // Without a usable question the harness is told so, and nothing is shown.
  const json::Value empty_id("q2");
  handle_deepseek_question_requested(l, state_, parsed(R"({"questions":[{"question":"  "}]})"), &empty_id);
  handle_deepseek_question_requested(l, state_, parsed(R"({"questions":{}})"), &empty_id);
  // A usable question without an rpc id could never be answered, so it is neither shown nor
  // refused. The three requests together give a single respond call.
  handle_deepseek_question_requested(l, state_, parsed(R"({"questions":[{"question":"x"}]})"), nullptr);
  EXPECT_EQ(sent(), std::vector<std::string>{});
  EXPECT_EQ(calls(), std::vector<std::string>{
                         R"(respond q2 {"ok":false,"error":{"code":"cancelled","message":"the question request contained no questions","details":{}}})"});
  EXPECT_EQ(pending_keys(), std::vector<std::string>{"q1"});
}

}  // namespace
}  // namespace orvo::providers::deepseek
