#include "providers/opencode/translate.hpp"

#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

// Events as clients see them, with the random activity id left out.
std::string describe_translated_event(const protocol::RuntimeEvent& event) {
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
    std::vector<std::string> out;
    while (auto event = events_.second.try_recv()) out.push_back(describe_translated_event(*event));
    return out;
  }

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
        R"({"type":"session.error"})"},
       {R"(error "model said no")", R"(error "OpenCode reported an error")", R"(error "")", R"(error "top")",
        R"(error "OpenCode reported an error")"}},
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
  EXPECT_TRUE(state_.open_tool_calls.empty());
  // A null callID means no call id: the part's own id is not used.
  EXPECT_EQ(events[2].find("prt_2"), std::string::npos) << events[2];
  EXPECT_NE(events[2].find(R"("kind":"fileChange")"), std::string::npos) << events[2];
  EXPECT_NE(events[2].find(R"("failed":true)"), std::string::npos) << events[2];
}

TEST_F(OpenCodeTranslation, IdleEndsTheTurnOnceAndClearsRequestsButNotRules) {
  shared_.turn_flag->set();
  shared_.permission_state->pending["per_1"] = {"bash", {"ls"}, {}};
  shared_.permission_state->answered.insert("per_2");
  shared_.permission_state->always_rules.emplace("bash", "*");
  EXPECT_EQ(translate({R"({"type":"session.idle"})", R"({"type":"session.idle"})"}),
            (std::vector<std::string>{R"(turnFinished {"success":true,"summary":null})"}));
  EXPECT_TRUE(shared_.permission_state->pending.empty());
  EXPECT_TRUE(shared_.permission_state->answered.empty());
  EXPECT_EQ(shared_.permission_state->always_rules.size(), 1u);
}

TEST_F(OpenCodeTranslation, MessageUsageAndPermissionReplies) {
  shared_.model_state->context_limits["fake/m"] = 1000;
  EXPECT_EQ(translate({
                R"({"type":"message.updated","properties":{"info":{"role":"user","providerID":"fake","modelID":"m"}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"fake","modelID":"m","tokens":{"input":0}}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"x","modelID":"y","tokens":{"total":9}}}})",
                R"({"type":"message.updated","properties":{"info":{"role":"assistant","providerID":"x","modelID":"z"}}})",
            }),
            (std::vector<std::string>{R"(usageUpdated {"contextTokens":null,"contextWindow":1000})",
                                      R"(usageUpdated {"contextTokens":9,"contextWindow":null})"}));
  EXPECT_EQ(shared_.model_state->model(), "x/z");

  EXPECT_EQ(translate({R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})",
                       R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})"})
                .size(),
            1u);
  translate({R"({"type":"permission.replied","properties":{"sessionID":"s","requestID":"per_1","reply":"once"}})"});
  EXPECT_TRUE(shared_.permission_state->pending.empty());
  EXPECT_EQ(translate({R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})"})
                .size(),
            1u);
}

}  // namespace
}  // namespace orvo::providers::opencode
