// Questions of Cursor CLI and Grok Build: how each is read and shown, the
// replies built from the user's answers, the cancelled replies, and Grok
// Build's prompt-complete notice.

#include "providers/acp/question.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "providers/acp/title.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;
using protocol::UserInputAnswer;

// A text that does not parse is recorded as a failure, and the helper still returns a null value.
// The test then goes on to its comparison instead of dereferencing an empty result.
json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// What the front end is shown for a request, and what the agent got at once.
struct Shown {
  // Stays empty when the handler sent no event.
  std::string event;
  // Either "answered" or empty. It is only a mark that the handle was used, so the text of such a
  // reply has to be checked at the functions that build it.
  std::string immediate_reply;
};

// Runs one request through the handler without a connection or an agent. The default id 7 is why
// the expected events carry "requestId":"7". The client kind stays cursor even when a Grok method
// is passed, and those cases still get Grok's form: the method picks the style, not the kind.
Shown show(const std::string& method, const std::string& params, RpcId id = RpcId::number(7)) {
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  AcpClient client{.events = std::move(events), .kind = ProviderKind::cursor};
  RpcRequest request{std::move(id), method, parse(params)};
  ReplyHandle reply({}, request.id);
  // The handler must claim the request even when it finds nothing to show, since it then answers
  // the request itself.
  EXPECT_TRUE(handle_acp_extension_request(client, request, reply));
  Shown shown;
  // try_recv does not wait, so an event counts only if the handler sent it before returning.
  if (auto event = receiver.try_recv()) shown.event = test_support::describe(*event);
  shown.immediate_reply = reply.answered() ? "answered" : "";
  return shown;
}

TEST(AcpQuestions, CursorQuestionsAreShown) {
  struct Case {
    const char* name;
    std::string params;
    std::string event;
  };
  // In the first case the four options shrink to two: " B " is trimmed, while the blank label and
  // the option without a label are dropped. In the second, an empty id counts as none and the
  // trimmed prompt takes its place. The string "yes" does not switch on multiSelect, only a real
  // true does. The blank prompt and the question with nothing but an id disappear.
  const std::vector<Case> cases = {
      {"id, trimmed prompt, labels as descriptions",
       R"({"questions":[{"id":"q1","prompt":"Which one? ","options":[{"id":"a","label":"A"},{"label":" B "},{"label":" "},{"id":"c"}]}]})",
       R"(userInputRequested {"requestId":"7","questions":[{"id":"q1","header":"Question","question":"Which one?",)"
       R"("options":[{"label":"A","description":"A"},{"label":"B","description":"B"}],"multiSelect":false}]})"},
      {"no id: the prompt; no options: OK; allowMultiple true only",
       R"({"questions":[{"id":"","prompt":" Go on? ","allowMultiple":"yes"},{"prompt":"Pick","allowMultiple":true,"options":[]},{"prompt":"  "},{"id":"x"}]})",
       R"(userInputRequested {"requestId":"7","questions":[{"id":"Go on?","header":"Question","question":"Go on?",)"
       R"("options":[{"label":"OK","description":"Continue"}],"multiSelect":false},)"
       R"({"id":"Pick","header":"Question","question":"Pick","options":[{"label":"OK","description":"Continue"}],"multiSelect":true}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show("cursor/ask_question", c.params).event, c.event);
  }
}

TEST(AcpQuestions, GrokQuestionsAreShown) {
  struct Case {
    const char* name;
    std::string method;
    std::string params;
    std::string event;
  };
  // The header number is the position in the request, not in the shown list: the blank first
  // question is dropped, yet the remaining one is "Question 2". Blue's blank description is left
  // out altogether, where Cursor's form would repeat the label.
  const std::string second =
      R"(userInputRequested {"requestId":"7","questions":[{"id":"Colour?","header":"Question 2","question":"Colour?",)"
      R"("options":[{"label":"Red","description":"warm"},{"label":"Blue"}],"multiSelect":true}]})";
  const std::string body =
      R"({"questions":[{"question":"  "},{"question":" Colour? ","multiSelect":true,"options":[{"label":"Red","description":" warm "},{"label":"Blue","description":" "},{"label":""}]}]})";
  // The first three cases must give the same event from the same body. An envelope is opened only
  // when it has params; without them the outer object is searched for questions, and there the
  // given id "q" is kept instead of the question text.
  const std::vector<Case> cases = {
      {"a blank first question keeps its number", "x.ai/ask_user_question", body, second},
      {"the underscore form", "_x.ai/ask_user_question", body, second},
      {"an envelope naming the method", "_x.ai/ask_user_question",
       R"({"method":"x.ai/ask_user_question","params":)" + body + "}", second},
      {"an envelope without params is read itself", "x.ai/ask_user_question",
       R"({"method":"_x.ai/ask_user_question","questions":[{"id":"q","question":"Sure?"}]})",
       R"(userInputRequested {"requestId":"7","questions":[{"id":"q","header":"Question 1","question":"Sure?",)"
       R"("options":[{"label":"OK","description":"Continue"}],"multiSelect":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.method, c.params).event, c.event);
  }
}

TEST(AcpQuestions, NoUsableQuestionIsAnsweredAtOnce) {
  // Four ways to have nothing to show: a blank prompt, questions that are an object instead of an
  // array, a Grok request using Cursor's key, and null params.
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"cursor/ask_question", R"({"questions":[{"prompt":" "}]})"},
           {"cursor/ask_question", R"({"questions":{}})"},
           {"x.ai/ask_user_question", R"({"questions":[{"prompt":"Cursor's key"}]})"},
           {"_x.ai/ask_user_question", "null"}}) {
    const auto shown = show(method, params);
    EXPECT_EQ(shown.event, "") << params;
    // Without an immediate reply the agent would wait for an answer that no user can give, because
    // no event was sent.
    EXPECT_EQ(shown.immediate_reply, "answered") << params;
  }
  EXPECT_EQ(json::to_string(build_cancelled_question_answer(AcpQuestionStyle::cursor)), R"({"answers":{}})");
  EXPECT_EQ(json::to_string(build_cancelled_question_answer(AcpQuestionStyle::grok)), R"({"outcome":"cancelled"})");
}

TEST(AcpQuestions, OtherMethodsAreDeclined) {
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  AcpClient client{.events = std::move(events), .kind = ProviderKind::grok};
  // A bare name without its prefix is not accepted, and prompt_complete is no question even though
  // its params here hold a usable one. Returning false leaves the request to whoever is asked
  // next.
  for (const char* method : {"fs/read_text_file", "ask_user_question", "x.ai/session/prompt_complete"}) {
    RpcRequest request{RpcId::number(1), method, parse(R"({"questions":[{"question":"q"}]})")};
    ReplyHandle reply({}, request.id);
    EXPECT_FALSE(handle_acp_extension_request(client, request, reply)) << method;
  }
}

TEST(AcpQuestions, CursorReply) {
  // The question without an id and the second "q1" are here to show what is left out: the reply
  // has one entry for q1, one for q2 and none for "No id", even when the user answered that one.
  const auto data = parse(
      R"({"questions":[{"id":"q1","prompt":"One?"},{"id":"q2","prompt":"Many?","allowMultiple":true},{"prompt":"No id"},{"id":"q1","prompt":"again"}]})");
  struct Case {
    const char* name;
    std::vector<UserInputAnswer> answers;
    std::string reply;
  };
  // A single-choice question takes the first text of its answer, so {"B","ignored"} becomes "B",
  // while allowMultiple gives an array. Unanswered questions keep their key with "" or []. When an
  // id is answered twice the first entry wins even if it is empty, so "late" is not used.
  const std::vector<Case> cases = {
      {"answers", {{"q1", {"B", "ignored"}}, {"q2", {"A", "B"}}, {"No id", {"dropped"}}}, R"({"answers":{"q1":"B","q2":["A","B"]}})"},
      {"no answers", {}, R"({"answers":{"q1":"","q2":[]}})"},
      {"the first answer of an id counts", {{"q1", {}}, {"q1", {"late"}}}, R"({"answers":{"q1":"","q2":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(build_cursor_question_answer(data, c.answers)), c.reply) << c.name;
}

TEST(AcpQuestions, GrokReply) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<UserInputAnswer> answers;
    std::string reply;
  };
  const std::string colour =
      R"({"questions":[{"id":"c","question":"Colour?","options":[{"label":"Red","preview":"  #f00 "},{"label":"Blue","preview":" "}]}]})";
  // Replies are keyed by the question text, while the user's answer may name either the id or that
  // text. Each answered text is compared with the labels of the request. From "mauve", "Blue",
  // "teal" only Blue is a label; the other two become notes joined by a newline. If no text
  // matches a label, the answer is "Other". The OK shown for a question without options is not in
  // the request, so it ends up in the notes too.
  const std::vector<Case> cases = {
      {"a label with its preview", colour, {{"c", {"Red"}}},
       R"({"outcome":"accepted","answers":{"Colour?":["Red"]},"annotations":{"Colour?":{"preview":"#f00"}}})"},
      {"a blank preview is none; matched by the question text", colour, {{"Colour?", {"Blue"}}},
       R"({"outcome":"accepted","answers":{"Colour?":["Blue"]}})"},
      {"a label and typed texts", colour, {{"c", {"mauve", "Blue", "teal"}}},
       R"({"outcome":"accepted","answers":{"Colour?":["Blue"]},"annotations":{"Colour?":{"notes":"mauve\nteal"}}})"},
      {"multiSelect shows no preview",
       R"({"questions":[{"question":"Colour?","multiSelect":true,"options":[{"label":"Red","preview":"#f00"}]}]})",
       {{"Colour?", {"Red"}}}, R"({"outcome":"accepted","answers":{"Colour?":["Red"]}})"},
      {"no options: the shown OK is typed text", R"({"questions":[{"question":"Go?"}]})", {{"Go?", {"OK"}}},
       R"({"outcome":"accepted","answers":{"Go?":["Other"]},"annotations":{"Go?":{"notes":"OK"}}})"},
      {"no answer", colour, {}, R"({"outcome":"accepted","answers":{"Colour?":[]}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::to_string(build_grok_question_answer(parse(c.data), c.answers)), c.reply) << c.name;
}

class AcpQuestionTest : public test_support::AcpFixture {};

// The id and params are pasted in as raw JSON, so a string id must bring its own quotes, as in
// "g1".
std::string ask(const char* method, const char* id, const char* params) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

TEST_F(AcpQuestionTest, AnswerCancelAndShutdownReachTheAgent) {
  const auto cursor = ask("cursor/ask_question", "7", R"({"questions":[{"id":"q1","prompt":"Which?","options":[{"label":"A"},{"label":"B"}]}]})");
  const auto grok = ask("_x.ai/ask_user_question", R"("g1")", R"({"questions":[{"question":"Go?"}]})");
  struct Case {
    const char* name;
    std::string message;
    // The id as JSON text, with quotes if it is a string; request_id is the same id as the front
    // end sees it, without quotes.
    std::string id;
    std::string request_id;
    int ending;  // 0 the user answers, 1 cancel, 2 the handle is released
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"cursor answered", cursor, "7", "7", 0, R"({"jsonrpc":"2.0","id":7,"result":{"answers":{"q1":"B"}}})"},
      {"cursor cancelled", cursor, "7", "7", 1, R"({"jsonrpc":"2.0","id":7,"result":{"answers":{}}})"},
      {"grok answered", grok, R"("g1")", "g1", 0,
       R"({"jsonrpc":"2.0","id":"g1","result":{"outcome":"accepted","answers":{"Go?":["Other"]},"annotations":{"Go?":{"notes":"B"}}}})"},
      {"grok at shutdown", grok, R"("g1")", "g1", 2, R"({"jsonrpc":"2.0","id":"g1","result":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids repeat between the cases, so a log left by the case before could pass off its reply as
    // the new one.
    std::filesystem::remove(log_path());
    script(R"({"prompts":[{"send":[)" + c.message + R"(],"await":[)" + c.id + R"(],"wait_cancel":true}]})");
    // Cursor's question is also sent to a driver launched as grok, since the method alone decides
    // how it is handled.
    auto handle = launch(ProviderKind::grok, options());
    ASSERT_TRUE(handle);
    events_until("connected");
    (*handle)->prompt("go");
    auto shown = events_until("userInputRequested");
    EXPECT_TRUE(shown.back().starts_with(R"(userInputRequested {"requestId":")" + c.request_id + "\"")) << shown.back();
    // Both ids are answered in each case, and the one that was not asked must not show up in the
    // reply. B is no option of "Go?", so Grok gets it as a note under "Other".
    if (c.ending == 0) (*handle)->respond_user_input(c.request_id, {{"q1", {"B"}}, {"Go?", {"B"}}});
    if (c.ending == 1) (*handle)->cancel();
    if (c.ending == 2) handle->reset();
    const auto sent = received_until("\"id\":" + c.id + ",\"result\"");
    std::vector<std::string> replies;
    // The driver's own requests and notices are in the log too. A message without a method is a
    // reply, and there must be exactly one.
    for (const auto& m : sent)
      if (!m.find("method")) replies.push_back(json::to_string(m));
    EXPECT_EQ(replies, std::vector<std::string>{c.reply});
    // The replies were collected above, so this part checks that the turn still ends after a late
    // answer.
    if (c.ending == 1) {
      // The user's answer after the cancel is ignored.
      (*handle)->respond_user_input(c.request_id, {{"q1", {"A"}}});
      events_until("turnFinished");
    }
    // After the shutdown case the inner pointer is already empty, which this test guards against.
    // For an answered question the cancel releases the prompt that the script holds open.
    if (*handle) (*handle)->cancel();
    handle->reset();
    events_to_end();
  }
}

TEST_F(AcpQuestionTest, PromptCompleteNotice) {
  struct Case {
    const char* name;
    std::string method;
    bool with_prompt_id;
    // Whether the notice ends the turn while the prompt itself is still unanswered.
    bool ends;
  };
  const std::vector<Case> cases = {
      {"with its prompt id", "_x.ai/session/prompt_complete", true, true},
      {"without a prompt id", "_x.ai/session/prompt_complete", false, true},
      {"without the underscore", "x.ai/session/prompt_complete", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    // The notice names the prompt id the driver sent; the fake copies it
    // from the prompt's _meta when asked.
    script(R"({"prompts":[{"send":[{"jsonrpc":"2.0","method":")" + c.method +
           R"(","params":{"sessionId":"sess-new","stopReason":"end_turn")" +
           (c.with_prompt_id ? R"(,"promptId":"$PROMPT_ID")" : "") + R"(}}],"wait_cancel":true}]})");
    // Atomic because the replaced service need not run on the test's thread. It is captured by
    // reference, so the driver has to be finished before the count leaves scope.
    std::atomic<int> titles{0};
    auto services = default_acp_services();
    services.start_grok_title_thread = [&](std::optional<std::filesystem::path>, std::string session,
                                           std::shared_ptr<GrokTitleState>, protocol::RuntimeEventSender) {
      EXPECT_EQ(session, "sess-new");
      ++titles;
    };
    auto handle = launch(ProviderKind::grok, options(), services);
    ASSERT_TRUE(handle);
    events_until("connected");
    (*handle)->prompt("go");
    if (c.ends) {
      EXPECT_EQ(events_until("turnFinished"),
                (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":null})"}));
      // The prompt's own answer later is not a second end.
      (*handle)->cancel();
    } else {
      (*handle)->cancel();
      // Here the notice is ignored and the turn ends through the cancel, which is reported as a
      // success as well.
      EXPECT_EQ(events_until("turnFinished"),
                (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":null})"}));
    }
    handle->reset();
    auto rest = events_to_end();
    // Nothing but the exit may follow. A second turnFinished, from the held prompt being answered
    // after the notice had ended the turn, would show up here.
    EXPECT_EQ(rest, std::vector<std::string>{"processExited"});
    EXPECT_EQ(titles.load(), 1);
  }
}

}  // namespace
}  // namespace orvo::providers::acp
