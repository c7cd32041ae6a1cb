/*
 * Feeds JSON events of OpenCode to translate_opencode_event and compares the runtime events that
 * come out, written as kind and payload, with the expected text. The fixture owns the channels,
 * the shared state and the translator's own state; translate passes a batch on in order and then
 * drains the event channel. Both states last for a whole test, so a later batch meets what earlier
 * ones left. Where a prompt or a permission answer comes from outside the event stream, the tests
 * set or read the shared state directly.
 */
#include "providers/opencode/translate.hpp"

#include <set>

#include "providers/opencode/handle.hpp"

#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

// Events as clients see them, with the random activity id left out.
std::string describe_translated_event(const protocol::RuntimeEvent& event) {
  // A rich activity goes through a copy, because the event is const and its id has to be blanked
  // before the conversion writes it into the payload.
  if (const auto* rich = std::get_if<protocol::runtime_event::RichActivity>(&event)) {
    auto item = rich->item;
    item.id = {};
    auto wire = protocol::convert_runtime_event(protocol::runtime_event::RichActivity{item});
    return wire ? wire->kind + " " + wire->payload : "unconvertible";
  }
  auto wire = protocol::convert_runtime_event(event);
  return wire ? wire->kind + " " + wire->payload : "unconvertible";
}

class OpenCodeTranslation : public ::testing::Test {
 protected:
  OpenCodeTranslation()
      : events_(channel<protocol::RuntimeEvent>()),
        commands_(channel<OpenCodeDriverCommand>()),
        shared_{events_.first,
                commands_.first,
                std::make_shared<OpenCodeModelState>(),
                std::make_shared<OpenCodePermissionState>(),
                std::make_shared<OpenCodeTurnFlag>(),
                false} {}

  // The events that a sequence of OpenCode events gives.
  std::vector<std::string> translate(const std::vector<std::string>& events) {
    for (const auto& text : events) translate_opencode_event(parsed(text), shared_, state_);
    // try_recv does not wait, so this relies on the translator having sent its events before it
    // returned. The next call starts with an empty channel.
    std::vector<std::string> out;
    while (auto event = events_.second.try_recv()) out.push_back(describe_translated_event(*event));
    return out;
  }

  // Declared before shared_, whose initializer reads both senders: members are initialized in the
  // order of their declaration, not in that of the constructor's list.
  std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> events_;
  std::pair<OpenCodeCommandSender, Receiver<OpenCodeDriverCommand>> commands_;
  OpenCodeReaderShared shared_;
  OpenCodeTranslatorState state_;
};

TEST_F(OpenCodeTranslation, EventsGiveTheirExactRuntimeEvents) {
  struct Row {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::string> expected;
  };
  // The rows share one fixture without a reset. In the error row nine inputs give eight events:
  // the aborted one is silent. With no error object the top-level message is used, but a message
  // of a wrong type gives the general text, even if a usable one stands elsewhere. In the title
  // row the title with a timestamp and the blank one give nothing, and the spaces around the
  // parser title are cut.
  const std::vector<Row> rows = {
      {"text delta", {R"({"type":"message.part.delta","properties":{"partID":"p1","field":"text","delta":" Hi "}})"},
       {R"(textDelta " Hi ")"}},
      {"reasoning part, then its text",
       {R"({"type":"message.part.updated","properties":{"part":{"id":"p2","type":"reasoning"}}})",
        R"({"type":"message.part.delta","properties":{"partID":"p2","field":"text","delta":"hm"}})",
        R"({"type":"message.part.updated","properties":{"part":{"id":"p2","type":"text"}}})",
        R"({"type":"message.part.delta","properties":{"partID":"p2","field":"text","delta":"ok"}})"},
       {R"(reasoningDelta "hm")", R"(textDelta "ok")"}},
      {"thinking without a part",
       {R"({"type":"message.part.delta","properties":{"field":"thinking","delta":"t"}})",
        R"({"type":"message.part.delta","properties":{"field":"other","delta":"x"}})",
        R"({"type":"message.part.delta","properties":{"field":"text","delta":""}})"},
       {R"(reasoningDelta "t")"}},
      {"errors",
       {R"({"type":"session.error","properties":{"error":{"name":"APIError","data":{"message":"model said no"}}}})",
        R"({"type":"session.error","properties":{"error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}})",
        R"({"type":"session.error","properties":{"error":{"message":null}}})",
        R"({"type":"session.error","properties":{"error":{"message":""}}})",
        R"({"type":"session.error","properties":{"message":"top"}})",
        R"({"type":"session.error"})",
        R"({"type":"session.error","properties":{"error":{"message":5,"data":{"message":"inner"}}}})",
        R"({"type":"session.error","properties":{"error":{"message":{"text":"x"}},"message":"top"}})",
        R"({"type":"session.error","properties":{"error":{"data":{"message":["x"]}},"message":"top"}})"},
       {R"(error "model said no")", R"(error "OpenCode reported an error")", R"(error "")", R"(error "top")",
        R"(error "OpenCode reported an error")", R"(error "OpenCode reported an error")",
        R"(error "OpenCode reported an error")", R"(error "OpenCode reported an error")"}},
      {"titles",
       {R"({"type":"session.updated","properties":{"info":{"title":"New session - 2026-12-16T00:00:55.630Z"}}})",
        R"({"type":"session.updated","properties":{"info":{"title":"New session -"}}})",
        R"({"type":"session.updated","properties":{"info":{"title":"  Fix the parser "}}})",
        R"({"type":"session.updated","properties":{"info":{"title":"  "}}})"},
       {R"(autoTitleUpdated "New session -")", R"(autoTitleUpdated "Fix the parser")"}},
      {"idle without a turn", {R"({"type":"session.idle","properties":{"sessionID":"s"}})"}, {}},
      {"question",
       {R"({"type":"question.asked","properties":{"id":"que_1","questions":[{"question":"Why?","options":[{"label":"a"}]}]}})",
        R"({"type":"question.asked","properties":{"id":"que_2","questions":[{"header":"no text"}]}})"},
       {R"(userInputRequested {"requestId":"que_1","questions":[{"id":"question-0-question","header":"Question","question":"Why?","options":[{"label":"a"}],"multiSelect":false}]})"}},
      {"unknown and malformed", {R"({"type":"server.connected","properties":{}})", R"({"properties":{}})", "[1]"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(translate(row.events), row.expected);
  }
}

// The kind and title set by the first update of call_1 outlast a second update that names another
// tool: read stays a command titled bash.
TEST_F(OpenCodeTranslation, ToolPartsKeepTheirFirstKindAndLastTitle) {
  const auto events = translate({
      R"({"type":"message.part.updated","properties":{"part":{"id":"prt_1","callID":"call_1","type":"tool","tool":"bash",
          "state":{"status":"running","input":{"command":"ls","description":"List"}}}}})",
      R"({"type":"message.part.updated","properties":{"part":{"id":"prt_1","callID":"call_1","type":"tool","tool":"read",
          "state":{"status":"completed","input":{"command":"ls"},"output":"a\nb"}}}})",
      R"({"type":"message.part.updated","properties":{"part":{"id":"prt_2","callID":null,"type":"tool","tool":"edit",
          "state":{"status":"completed","input":{},"error":"denied"}}}})",
  });
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find(R"("source_id":"call_1","kind":"command","title":"bash")"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("complete":false)"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find(R"("source_id":"call_1","kind":"command","title":"bash")"), std::string::npos) << events[1];
  EXPECT_NE(events[1].find(R"("complete":true)"), std::string::npos) << events[1];
  // Completion removes the entry of call_1, and the third part, which arrives already completed,
  // leaves none behind.
  EXPECT_TRUE(state_.open_tool_calls.empty());
  // A null callID means no call id: the part's own id is not used.
  EXPECT_EQ(events[2].find("prt_2"), std::string::npos) << events[2];
  EXPECT_NE(events[2].find(R"("kind":"fileChange")"), std::string::npos) << events[2];
  // The error text marks the call as failed although its status says completed.
  EXPECT_NE(events[2].find(R"("failed":true)"), std::string::npos) << events[2];
}

// The same idle comes twice, and the single expected event shows that the first one cleared the
// turn. Ending it also moves per_1 from pending to answered, next to per_2, which makes two
// entries, while the rule for bash outlives the turn.
TEST_F(OpenCodeTranslation, IdleEndsTheTurnOnceAndDropsItsRequestsButNotRules) {
  // Puts the turn at once into the state in which OpenCode has taken the prompt; after a plain
  // set() an idle would still count as an earlier turn's and end nothing.
  shared_.turn_flag->set_received();
  shared_.permission_state->pending["per_1"] = {"bash", {"ls"}, {}};
  shared_.permission_state->answered.insert("per_2");
  shared_.permission_state->always_rules.emplace("bash", "*");
  EXPECT_EQ(translate({R"({"type":"session.idle"})", R"({"type":"session.idle"})"}),
            (std::vector<std::string>{R"(turnFinished {"success":true,"summary":null})"}));
  EXPECT_TRUE(shared_.permission_state->pending.empty());
  // A late answer to either finds it answered.
  EXPECT_EQ(shared_.permission_state->answered.size(), 2u);
  EXPECT_TRUE(shared_.permission_state->answered.contains("per_1"));
  EXPECT_TRUE(shared_.permission_state->answered.contains("per_2"));
  EXPECT_EQ(shared_.permission_state->always_rules.size(), 1u);
}

// What the real OpenCode 1.19.5 sends, cut to the events that matter; a
// "PROMPT" step is the driver thread posting a prompt.
TEST_F(OpenCodeTranslation, AnIdleEndsOnlyTheTurnOpenCodeTookAndAnErrorFailsIt) {
  const std::string user1 = R"({"type":"message.updated","properties":{"info":{"id":"msg_1","role":"user"}}})";
  const std::string user2 = R"({"type":"message.updated","properties":{"info":{"id":"msg_2","role":"user"}}})";
  // The other sign that a prompt was taken: the last row has no user message before its idle, and
  // its turn still ends.
  const std::string busy = R"({"type":"session.status","properties":{"status":{"type":"busy"}}})";
  const std::string status_idle = R"({"type":"session.status","properties":{"status":{"type":"idle"}}})";
  const std::string idle = R"({"type":"session.idle","properties":{}})";
  const std::string aborted =
      R"({"type":"session.error","properties":{"error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}})";
  // OpenCode reports one failure twice, as a session error and on the assistant message; the
  // message may come late, after the next prompt is posted.
  const std::string aborted_message =
      R"({"type":"message.updated","properties":{"info":{"id":"msg_1a","role":"assistant","error":{"name":"MessageAbortedError","data":{"message":"Aborted"}}}}})";
  const std::string failed =
      R"({"type":"session.error","properties":{"error":{"name":"APIError","data":{"message":"model said no"}}}})";
  const std::string failed_message =
      R"({"type":"message.updated","properties":{"info":{"id":"msg_1a","role":"assistant","error":{"name":"APIError","data":{"message":"model said no"}}}}})";
  const std::string hello = R"({"type":"message.part.delta","properties":{"partID":"p2","field":"text","delta":"hi"}})";
  // A turn's summary is null on success and holds the error's text on failure. A cancelled turn
  // counts as a success.
  const std::string ok = R"(turnFinished {"success":true,"summary":null})";
  const std::string failed_turn = R"(turnFinished {"success":false,"summary":"model said no"})";
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> expected;
  };
  // In the second row the first pair of idles ends turn one with a single ok, then a new prompt is
  // posted. The aborted message and the cancel's second pair pass without an event, because
  // nothing has shown yet that the new prompt was taken. user2 and busy show it, so the text comes
  // through and the last idle gives the second ok.
  const std::vector<Row> rows = {
      {"a cancel's two idles, the next prompt after both",
       {"PROMPT", user1, busy, aborted, status_idle, idle, aborted_message, status_idle, idle, "PROMPT", user2, busy,
        hello, idle},
       {ok, R"(textDelta "hi")", ok}},
      {"the next prompt between a cancel's two idles",
       {"PROMPT", user1, busy, aborted, status_idle, idle, "PROMPT", aborted_message, status_idle, idle, user2, busy,
        hello, idle},
       {ok, R"(textDelta "hi")", ok}},
      {"a failed model request, the next prompt between its two idles",
       {"PROMPT", user1, busy, failed, idle, "PROMPT", failed_message, idle, user2, busy, hello, idle},
       {R"(error "model said no")", failed_turn, R"(textDelta "hi")", ok}},
      {"an error on the assistant message alone",
       {"PROMPT", user1, failed_message, failed_message, idle},
       {R"(error "model said no")", failed_turn}},
      {"a new user message alone shows the prompt taken; an update of an old one does not",
       {"PROMPT", user1, idle, "PROMPT", user1, idle, user2, idle},
       {ok, ok}},
      {"an error read before OpenCode took the prompt is an earlier turn's",
       {"PROMPT", failed, user1, idle},
       {R"(error "model said no")", ok}},
      {"errors after the end belong to no turn", {"PROMPT", busy, idle, failed, failed_message}, {ok, R"(error "model said no")"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows reuse msg_1 and msg_2. A user message already seen does not show a prompt taken, so ids
    // remembered from the row before could keep a turn from ending.
    state_ = {};
    std::vector<std::string> seen;
    for (const auto& step : row.steps) {
      if (step == "PROMPT") {
        shared_.turn_flag->set();
        continue;
      }
      // One step per call, so that a prompt lands between exactly the events it stands between in
      // the row.
      for (auto& event : translate({step})) seen.push_back(std::move(event));
    }
    EXPECT_EQ(seen, row.expected);
    // The turn flag is not reset along with state_, so a turn left running would leak into the
    // next row.
    EXPECT_FALSE(shared_.turn_flag->running());
  }
}

TEST_F(OpenCodeTranslation, MessageUsageAndPermissionReplies) {
  shared_.model_state->context_limits["fake/m"] = 1000;
  // Four messages give two events: the user message is passed over, and the last one has no
  // tokens. A token sum of 0 is reported as null, yet the known limit of 1000 still goes out; for
  // x/y it is the other way round, 9 tokens and no known limit.
  EXPECT_EQ(translate({
                R"({"type":"message.updated","properties":{"info":{"role":"user","providerID":"fake","modelID":"m"}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"fake","modelID":"m","tokens":{"input":0}}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"x","modelID":"y","tokens":{"total":9}}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"x","modelID":"z"}}})",
            }),
            (std::vector<std::string>{R"(usageUpdated {"contextTokens":null,"contextWindow":1000})",
                                      R"(usageUpdated {"contextTokens":9,"contextWindow":null})"}));
  // The message without tokens still changes the current model, so the model is recorded apart
  // from the usage event.
  EXPECT_EQ(shared_.model_state->model(), "x/z");

  EXPECT_EQ(translate({R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})",
                       R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})"})
                .size(),
            1u);
  // Answered elsewhere: no longer pending, and an answer here is ignored.
  translate({R"({"type":"permission.replied","properties":{"sessionID":"s","requestID":"per_1","reply":"once"}})"});
  EXPECT_TRUE(shared_.permission_state->pending.empty());
  // The reply took per_1 out of pending, so an answer given here finds no open request and yields
  // an empty result.
  EXPECT_TRUE(record_permission_answer(*shared_.permission_state, "per_1", "once").empty());
}

}  // namespace
}  // namespace orvo::providers::opencode
