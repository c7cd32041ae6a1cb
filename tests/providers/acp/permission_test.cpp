// Permission requests: which mode asks the user and which answers alone,
// the prompt's texts, the answer's id exactly as the agent sent it, and
// what a cancel or an unknown option leaves the agent with.

#include "providers/acp/permission.hpp"

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;
using protocol::RuntimeMode;

// "always" stands first on purpose to the tests: an automatic answer that simply took the first
// option would pick it, while the expected choice is "once".
const std::string kOptions =
    R"([{"optionId":"always","name":"Always allow","kind":"allow_always"},
        {"optionId":"once","name":"Allow once","kind":"allow_once"},
        {"optionId":"no","name":"Reject","kind":"reject_once"}])";

// The id is pasted in as raw JSON, so a string id must be passed with its quotes: 7 and "7" make
// different requests.
std::string request(const std::string& id, const std::string& tool_call, const std::string& options = kOptions) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"session/request_permission","params":{"sessionId":"sess-new","toolCall":)" + tool_call +
         R"(,"options":)" + options + "}}";
}

// The result the agent got for request `id`, compact; empty when none.
std::string answer_to(const std::vector<json::Value>& received, const std::string& id) {
  // The driver's own requests carry ids as well and may use the same number, so a message with a
  // method is skipped. Ids are compared in their JSON form, which keeps 7 apart from "7". An error
  // answer comes back whole, so that a failed comparison shows it.
  for (const auto& message : received) {
    const auto* given = message.is_object() ? message.find("id") : nullptr;
    if (!given || message.find("method") || json::to_string(*given) != id) continue;
    const auto* result = message.find("result");
    return result ? json::to_string(*result) : json::to_string(message);
  }
  return "";
}

// "once" is the id from `kOptions`. The cancelled form below names no option.
const std::string kSelectedOnce = R"({"outcome":{"outcome":"selected","optionId":"once"}})";
const std::string kCancelled = R"({"outcome":{"outcome":"cancelled"}})";

// Adds the steps these tests share: one prompt during which the fake asks for permission, and a
// wait for the answer in the fake's log. Launching with the cursor kind is enough, since the tests
// vary the mode and the request.
class AcpPermissionTest : public test_support::AcpFixture {
 protected:
  // Starts a session in `mode` whose first prompt sends `message` and
  // waits for the answer to `id`.
  std::shared_ptr<AcpDriverHandle> prompt_with(RuntimeMode mode, const std::string& message, const std::string& id) {
    // Cases reuse the same id, so an answer left in the log by an earlier case would be taken for
    // the new one.
    std::filesystem::remove(log_path());
    script(R"({"prompts":[{"send":[)" + message + R"(],"await":[)" + id + "]}]}");
    auto o = options();
    o.mode = mode;
    auto handle = launch(ProviderKind::cursor, std::move(o));
    // ASSERT cannot be used in a function that returns a value. The failure is recorded here, null
    // is returned, and the callers stop on that.
    EXPECT_TRUE(handle);
    if (!handle) return nullptr;
    events_until("connected");
    (*handle)->prompt("go");
    return *handle;
  }
  std::vector<json::Value> until_answered(const std::string& id) {
    // The marker relies on the compact form with the id directly before the result. The comma
    // after the id keeps 5 from matching 50, and an error answer does not match at all.
    return received_until("\"id\":" + id + ",\"result\"");
  }
};

TEST_F(AcpPermissionTest, ModeAndToolKindDecideWhoAnswers) {
  struct Case {
    RuntimeMode mode;
    const char* kind;
    std::string options;
    bool prompted;
    std::string answer;  // automatic answers only
  };
  const std::string reject_only =
      R"([{"optionId":"no","name":"No","kind":"reject_once"},{"optionId":"never","name":"Never","kind":"reject_always"}])";
  const std::string always_only = R"([{"optionId":"always","name":"Always","kind":"allow_always"}])";
  // Ask and plan leave even an edit to the user, and accepting edits covers edits but not execute.
  // The automatic modes prefer a single allowance, fall back to "always" when it is the only
  // allowance offered, and cancel when there are only rejections, instead of choosing one.
  const std::vector<Case> cases = {
      {RuntimeMode::ask, "edit", kOptions, true, ""},
      {RuntimeMode::plan, "edit", kOptions, true, ""},
      {RuntimeMode::auto_accept_edits, "execute", kOptions, true, ""},
      {RuntimeMode::auto_accept_edits, "edit", kOptions, false, kSelectedOnce},
      {RuntimeMode::auto_, "execute", kOptions, false, kSelectedOnce},
      {RuntimeMode::full_access, "read", kOptions, false, kSelectedOnce},
      {RuntimeMode::full_access, "execute", always_only, false,
       R"({"outcome":{"outcome":"selected","optionId":"always"}})"},
      {RuntimeMode::auto_, "execute", reject_only, false, kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + c.kind);
    auto handle = prompt_with(c.mode, request("5", std::string(R"({"toolCallId":"c","kind":")") + c.kind + "\"}", c.options),
                              "5");
    ASSERT_TRUE(handle);
    if (c.prompted) {
      auto events = events_until("permission");
      ASSERT_EQ(events.size(), 2u);
      EXPECT_TRUE(events.back().starts_with(R"(permission {"requestId":"5")")) << events.back();
      // The user picks "no", which no automatic answer here would choose, so the result must come
      // from this call.
      handle->respond("5", "no");
      EXPECT_EQ(answer_to(until_answered("5"), "5"), R"({"outcome":{"outcome":"selected","optionId":"no"}})");
    } else {
      // The exact list shows that no permission event was sent in between.
      EXPECT_EQ(events_until("turnFinished"),
                (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":null})"}));
      EXPECT_EQ(answer_to(until_answered("5"), "5"), c.answer);
    }
    // Dropping the handle and reading to the end finishes this connection before the next case
    // removes the log and sets a new script.
    handle.reset();
    events_to_end();
  }
}

TEST_F(AcpPermissionTest, TheAnswerCarriesTheIdAsSent) {
  for (const std::string id : {"7", R"("7")", R"("req-a")", "null"}) {
    SCOPED_TRACE(id);
    auto handle = prompt_with(RuntimeMode::ask, request(id, R"({"kind":"execute"})"), id);
    ASSERT_TRUE(handle);
    auto events = events_until("permission");
    // The front end gets the id as plain text, so 7 and "7" both become 7. The driver has to
    // remember the form the agent sent to answer with the right one.
    const std::string text = id == "null" ? "null" : id.front() == '"' ? id.substr(1, id.size() - 2) : id;
    EXPECT_TRUE(events.back().starts_with(R"(permission {"requestId":")" + text + "\"")) << events.back();
    handle->respond(text, "once");
    EXPECT_EQ(answer_to(until_answered(id), id), kSelectedOnce);
    EXPECT_EQ(events_until("turnFinished").back(), R"(turnFinished {"success":true,"summary":null})");
    handle.reset();
    events_to_end();
  }
}

// The second call settles the request as cancelled because its option was not offered. The valid
// "once" after it comes too late, and the first call, for an unknown id, must not touch request 3.
TEST_F(AcpPermissionTest, AnOptionNotOfferedIsCancelledAndASecondAnswerDoesNothing) {
  auto handle = prompt_with(RuntimeMode::ask, request("3", R"({"kind":"execute"})"), "3");
  ASSERT_TRUE(handle);
  events_until("permission");
  handle->respond("4", "once");         // no such request
  handle->respond("3", "allow-all");    // not offered
  handle->respond("3", "once");         // already answered
  events_until("turnFinished");
  const auto received = until_answered("3");
  EXPECT_EQ(answer_to(received, "3"), kCancelled);
  std::size_t answers = 0;
  // The method check leaves out the driver's own requests. The id is read last, after the message
  // has proved to be an answer.
  for (const auto& m : received) answers += m.find("result") && !m.find("method") && json::to_string(*m.find("id")) == "3";
  EXPECT_EQ(answers, 1u);
}

TEST_F(AcpPermissionTest, CancelAnswersEveryWaitingRequestAfterTheCancelNotice) {
  std::filesystem::remove(log_path());
  // Both requests belong to one prompt, which the fake keeps open until it is cancelled, so both
  // are still waiting at that point.
  script(R"({"prompts":[{"send":[)" + request("1", R"({"kind":"edit"})") + "," + request("2", R"({"kind":"execute"})") +
         R"(],"wait_cancel":true}]})");
  auto handle = launch(ProviderKind::grok, options());
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("go");
  // Both prompts must have arrived before the cancel, or it might find just one request waiting.
  events_until("permission");
  events_until("permission");
  (*handle)->cancel();
  EXPECT_EQ(events_until("turnFinished").back(), R"(turnFinished {"success":true,"summary":null})");
  // Request 2 is answered last, so once its answer is in the log the answer to 1 is there as well.
  const auto sent = until_answered("2");
  auto order = methods(sent);
  const auto cancel = std::find(order.begin(), order.end(), "session/cancel");
  ASSERT_NE(cancel, order.end());
  // Takes the two entries right after the notice. They must be the two answers, in the order the
  // requests came, with nothing in between.
  EXPECT_EQ(std::vector<std::string>(cancel + 1, cancel + 3), (std::vector<std::string>{"answer 1", "answer 2"}));
  EXPECT_EQ(answer_to(sent, "1"), kCancelled);
  EXPECT_EQ(answer_to(sent, "2"), kCancelled);
}

// The prompt as the front end receives it, from the request's params.
std::string prompt_for(const std::string& params_text, RuntimeMode mode = RuntimeMode::ask) {
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  AcpClient client{.events = std::move(events), .kind = ProviderKind::cursor};
  client.mode = mode;
  auto params = json::parse(params_text);
  EXPECT_TRUE(params) << params_text;
  RpcRequest message{RpcId::number(9), "session/request_permission", params ? *params : json::Value()};
  // No agent is connected here, so the handle gets an empty first argument and the test looks at
  // the event alone.
  ReplyHandle reply({}, message.id);
  handle_acp_permission_request(client, message, reply);
  // Does not wait: the handler has to send the prompt before it returns. No event gives an empty
  // string, which the malformed cases expect.
  auto event = receiver.try_recv();
  return event ? test_support::describe(*event) : "";
}

TEST(AcpPermissionPrompt, TitleDetailAndOptions) {
  const std::string t400(400, 't');
  // "ä" takes two bytes in UTF-8, so this is 400 characters in 800 bytes. It must stay whole,
  // which shows that the limit counts characters.
  const std::string u400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "ä";
    return s;
  }();
  struct Case {
    const char* name;
    std::string tool_call;
    std::string title;
    std::string detail;
  };
  // A missing title gets a default, an empty one is kept. In the content row "  first  " is
  // trimmed, the diff and the blank text are skipped, and "second" is accepted without the inner
  // content object, giving two lines. One character over 400 leaves the first 400 and an ellipsis.
  const std::vector<Case> cases = {
      {"nothing known", "{}", "Run a tool", "The agent is asking for permission"},
      {"a kind", R"({"kind":"execute"})", "Run a tool", "The agent wants to execute"},
      {"an empty title stays", R"({"title":"","kind":"edit"})", "", "The agent wants to edit"},
      {"content text wins over the kind",
       R"({"title":"Edit a.txt","kind":"edit","content":[{"type":"content","content":{"type":"text","text":"  first  "}},
           {"type":"diff","path":"a.txt","newText":"x"},{"type":"content","content":{"type":"text","text":" \n "}},
           {"text":"second"}]})",
       "Edit a.txt", "first\\nsecond"},
      {"only blank content", R"({"kind":"read","content":[{"type":"content","content":{"type":"text","text":"  "}}]})",
       "Run a tool", "The agent wants to read"},
      {"400 characters whole", R"({"content":[{"text":")" + u400 + "\"}]}", "Run a tool", u400},
      {"401 characters cut", R"({"content":[{"text":")" + t400 + "x\"}]}", "Run a tool", t400 + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole event is compared, so the options are checked too: both allow kinds give true, the
    // reject kind gives false, and their order is kept.
    EXPECT_EQ(prompt_for(R"({"sessionId":"s","toolCall":)" + c.tool_call + R"(,"options":)" + kOptions + "}"),
              R"(permission {"requestId":"9","title":")" + c.title + R"(","detail":")" + c.detail +
                  R"(","options":[{"id":"always","label":"Always allow","allow":true},)"
                  R"({"id":"once","label":"Allow once","allow":true},{"id":"no","label":"Reject","allow":false}]})");
  }
}

TEST(AcpPermissionPrompt, AMalformedRequestShowsNothing) {
  // In turn: no options, an option without a kind, a kind that is not known, no tool call, and
  // params that are not an object.
  for (const char* params : {R"({"toolCall":{}})", R"({"toolCall":{},"options":[{"optionId":"a","name":"A"}]})",
                             R"({"toolCall":{},"options":[{"optionId":"a","name":"A","kind":"maybe"}]})",
                             R"({"options":[]})", "[]"})
    EXPECT_EQ(prompt_for(params), "") << params;
}

TEST(AcpPermissionPrompt, AnUndeliverablePromptIsCancelled) {
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  // The receiver is destroyed right after this, before the request is handled, so the prompt has
  // nobody to go to.
  AcpClient client{.events = std::move(events), .kind = ProviderKind::cursor};
  { auto gone = std::move(receiver); }
  RpcRequest message{RpcId::number(1), "session/request_permission",
                     *json::parse(R"({"toolCall":{},"options":)" + kOptions + "}")};
  ReplyHandle reply({}, message.id);
  handle_acp_permission_request(client, message, reply);
  // A request whose prompt could not be sent must not stay in the waiting list, as no user could
  // ever answer it.
  EXPECT_TRUE(client.pending_permissions->empty());
}

}  // namespace
}  // namespace orvo::providers::acp
