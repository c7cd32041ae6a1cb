// The session history, projections, answers to server requests and slash
// commands of a harness session, against the fake's scripted answers.

#include <gtest/gtest.h>

#include "providers/deepseek/history.hpp"
#include "providers/deepseek/respond.hpp"
#include "providers/deepseek/slash.hpp"
#include "tests/providers/deepseek/session_fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using DeepSeekHistory = DeepSeekSessionFixture;

std::vector<json::Value> history_entries(const std::string& array_text) {
  auto value = parsed(array_text);
  return std::move(value.as_array());
}

std::string seqs_of(const DeepSeekSessionHistory& history) {
  std::string out;
  for (const auto& entry : history.events) {
    const auto* seq = member_at(&entry, "/event/seq");
    const auto* tag = string_at(&entry, "tag");
    out += (out.empty() ? "" : " ") + (seq ? json::to_string(*seq) : std::string("-")) + (tag ? *tag : "");
  }
  return out;
}

TEST(DeepSeekHistoryOrder, OrdersDeduplicatesAndDerivesTurns) {
  struct Case {
    const char* name;
    const char* entries;
    const char* order;  // seq and tag of each kept entry
    const char* turn_ends;
    std::int64_t last_seq;
    bool running;
  };
  const Case cases[] = {
      {"empty", "[]", "", "", -1, false},
      {"start, end, start is running",
       R"([{"event": {"seq": 12, "type": "turn/start"}}, {"event": {"seq": 5, "type": "turn/start"}},
           {"event": {"seq": 9, "type": "turn/end"}}])",
       "5 9 12", "9", 12, true},
      {"ends alone are not running", R"([{"event": {"seq": 3, "type": "turn/end"}}, {"event": {"seq": 4, "type": "turn/end"}}])",
       "3 4", "3 4", 4, false},
      {"start before its end is finished",
       R"([{"event": {"seq": 1, "type": "turn/start"}}, {"event": {"seq": 2, "type": "turn/end"}}])", "1 2", "2", 2, false},
      {"first of equal seqs stays, seq-less last and only once",
       R"([{"tag": "a", "event": {"seq": 7}}, {"tag": "n1", "event": {}}, {"tag": "b", "event": {"seq": 7}},
           {"tag": "n2", "event": {"seq": -1}}, {"tag": "c", "event": {"seq": 2}}, {"tag": "n3"}])",
       "2c 7a -n1", "", 7, false},
      {"fractional seq sorts last", R"([{"event": {"seq": 2.5, "type": "turn/end"}}, {"event": {"seq": 1}}])", "1 2.5", "", 1,
       false},
      {"a huge seq is capped", R"([{"event": {"seq": 18446744073709551614, "type": "turn/end"}}])", "18446744073709551614",
       "18446744073709551614", INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto history = build_deepseek_history(history_entries(c.entries), std::nullopt);
    EXPECT_EQ(seqs_of(history), c.order);
    std::string ends;
    for (auto seq : history.turn_end_seqs) ends += (ends.empty() ? "" : " ") + std::to_string(seq);
    EXPECT_EQ(ends, c.turn_ends);
    EXPECT_EQ(history.last_seq, c.last_seq);
    EXPECT_EQ(history.turn_running, c.running);
  }
}

TEST_F(DeepSeekHistory, ReadsPagesUntilTheyEnd) {
  const std::string page2 = value_answer(R"({"events": [{"event": {"seq": 1}}, {"event": {"seq": 3, "type": "turn/end"}}],
                                            "hasMore": true, "projections": {"values": {"title": "late"}}})");
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::vector<std::string> befores;  // beforeSeq of each call, "-" for none
    const char* order;
    const char* projections;
  };
  const Case cases[] = {
      {"more until a page reaches seq 0",
       {value_answer(R"({"events": [{"event": {"seq": 5}}, {"event": {"seq": 3, "type": "turn/end"}}], "hasMore": true,
                         "projections": {"values": {"title": "first"}}})"),
        page2, value_answer(R"({"events": [{"event": {"seq": 0}}], "hasMore": true})")},
       {"-", "3", "1"},
       "0 1 3 5",
       R"({"title": "first"})"},
      {"a page without seqs ends it",
       {value_answer(R"({"events": [{"event": {"seq": 9}}], "hasMore": true})"),
        value_answer(R"({"events": [{"event": {}}], "hasMore": true, "projections": {"values": {"title": "late"}}})"), page2},
       {"-", "9"},
       "9 -",
       R"({"title": "late"})"},
      {"a repeated page ends it",
       {value_answer(R"({"events": [{"event": {"seq": 9}}], "hasMore": true})")},
       {"-", "9"},
       "9",
       ""},
      {"not an object", {value_answer("[1]")}, {"-"}, "", ""},
      {"null projections are kept", {value_answer(R"({"projections": {"values": null}})")}, {"-"}, "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pages;
    for (const auto& p : c.pages) pages += (pages.empty() ? "" : ",") + p;
    std::filesystem::remove(log_path());
    serve(R"({"rpc": {"session.history": [)" + pages + "]}}");
    auto history = read_deepseek_history(port(), "s1");
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(seqs_of(*history), c.order);
    const std::string projections = *c.projections ? compact(c.projections) : "";
    EXPECT_EQ(history->projections ? json::to_string(*history->projections) : "", projections);
    std::vector<std::string> befores;
    for (const auto& call : logged("request")) {
      const auto* before = member_at(call.find("body"), "/payload/beforeSeq");
      befores.push_back(before ? json::to_string(*before) : "-");
      EXPECT_EQ(json::to_string(*member_at(call.find("body"), "/payload/maxMessages")), "200");
    }
    EXPECT_EQ(befores, c.befores);
    server_.reset();
  }
}

TEST_F(DeepSeekHistory, AFailedPageFailsTheRead) {
  serve(R"({"rpc": {"session.history": [)" + value_answer(R"({"events": [{"event": {"seq": 4}}], "hasMore": true})") + "," +
        failing_answer("gone") + "]}}");
  auto history = read_deepseek_history(port(), "s1");
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().message(), "DeepSeek Harness session.history failed (x): gone");
}

TEST(DeepSeekProjections, BecomeUsageAndTitleEvents) {
  struct Case {
    const char* values;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {R"({"contextPressure": {"projectedTokens": 1200, "contextWindow": 64000}})",
       {R"(usageUpdated {"contextTokens":1200,"contextWindow":64000})"}},
      {R"({"contextPressure": {"pressureTokens": 50}})", {R"(usageUpdated {"contextTokens":50,"contextWindow":null})"}},
      {R"({"contextPressure": {"projectedTokens": "x", "pressureTokens": 50, "contextWindow": 10}})",
       {R"(usageUpdated {"contextTokens":null,"contextWindow":10})"}},
      {R"({"contextPressure": {"projectedTokens": -1}})", {}},
      {R"({"contextPressure": 5, "other": 1})", {}},
      {R"({"title": "  Fix the tests \n"})", {R"(autoTitleUpdated "Fix the tests")"}},
      {R"({"title": " \u3000 "})", {"autoTitleUpdated"}},
      {R"({"title": 7})", {"autoTitleUpdated"}},
      {R"({"title": "a", "contextPressure": {"contextWindow": 1}})",
       {R"(autoTitleUpdated "a")", R"(usageUpdated {"contextTokens":null,"contextWindow":1})"}},
      {"[1]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    apply_deepseek_projections(parsed(c.values), sender);
    std::vector<std::string> seen;
    while (auto event = receiver.try_recv()) seen.push_back(test_support::describe(*event));
    EXPECT_EQ(seen, c.events);
  }
}

TEST_F(DeepSeekHistory, InteractionAnswersNeedAnAcceptance) {
  struct Case {
    const char* ack;
    const char* answer_error;
    const char* cancel_error;
  };
  const Case cases[] = {
      {R"({"accepted": true})", "", ""},
      {R"({"accepted": false, "reason": "expired"})", "DeepSeek Harness rejected an interaction response (expired)",
       "DeepSeek Harness rejected a cancellation response"},
      {R"({"accepted": "yes"})", "DeepSeek Harness rejected an interaction response (unknown reason)",
       "DeepSeek Harness rejected a cancellation response"},
      {"{}", "DeepSeek Harness rejected an interaction response (unknown reason)",
       "DeepSeek Harness rejected a cancellation response"},
      {"[true]", "DeepSeek Harness rejected an interaction response (unknown reason)",
       "DeepSeek Harness rejected a cancellation response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ack);
    std::filesystem::remove(log_path());
    serve(R"({"rpc": {"respond": [{"body": )" + std::string(c.ack) + "}]}}");
    auto answered = send_deepseek_interaction_response(port(), "rpc:1/A", json::Value());
    auto cancelled = send_deepseek_cancellation(port(), "rpc:2", "no questions");
    EXPECT_EQ(answered ? "" : answered.error().message(), c.answer_error);
    EXPECT_EQ(cancelled ? "" : cancelled.error().message(), c.cancel_error);
    const auto bodies = logged("request");
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(json::to_string(*bodies[0].find("body")),
              compact(R"({"type": "client-response", "rpcId": "rpc:1/A", "result": {"ok": true, "value": null}})"));
    EXPECT_EQ(json::to_string(*bodies[1].find("body")),
              compact(R"({"type": "client-response", "rpcId": "rpc:2", "result": {"ok": false, "error":
                           {"code": "cancelled", "message": "no questions", "details": {}}}})"));
    server_.reset();
  }
}

TEST(DeepSeekSlashCommands, ListAndResultsAreReadLeniently) {
  const auto listed = read_deepseek_command_list(
      parsed(R"([{"name": "plan", "description": "Plan first"}, {"name": 3}, "x", {"name": "compact"}])"));
  EXPECT_EQ(listed, (std::vector<HarnessCommand>{{"plan", "Plan first"}, {"compact", ""}}));
  EXPECT_TRUE(read_deepseek_command_list(parsed(R"({"name": "plan"})")).empty());

  struct Case {
    const char* answer;
    std::optional<DeepSeekCommandResult> result;
    const char* error;
  };
  const Case cases[] = {
      {"null", std::nullopt, "unknown or malformed command: /plan on"},
      {"[]", std::nullopt, "DeepSeek Harness returned no command result"},
      {"{}", std::nullopt, "DeepSeek Harness returned no command result"},
      {R"({"result": 1})", std::nullopt, "DeepSeek Harness returned an invalid command result"},
      {R"({"result": {"text": "x"}})", std::nullopt, "DeepSeek Harness returned an invalid command result"},
      {R"({"result": {"kind": "partial"}})", std::nullopt, "DeepSeek Harness returned unknown command result partial"},
      {R"({"result": {"kind": "success", "text": "  done\n"}})", DeepSeekCommandResult{"  done\n", true}, ""},
      {R"({"result": {"kind": "success", "text": " \t"}})", DeepSeekCommandResult{std::nullopt, true}, ""},
      {R"({"result": {"kind": "error"}})", DeepSeekCommandResult{"DeepSeek Harness command failed", false}, ""},
      {R"({"result": {"kind": "error", "text": "no plan"}})", DeepSeekCommandResult{"no plan", false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto result = read_deepseek_command_result(parsed(c.answer), "/plan on");
    if (c.result) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(DeepSeekHistory, ExecuteRetriesWithoutImagesOnlyForThatRefusal) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> calls;
    const char* outcome;
  };
  const Case cases[] = {
      {"images refused", R"({"refuse_images": true})",
       {R"(commands/execute {"args":{"agentId":"s1","line":"/plan","images":[]}})",
        R"(commands/execute {"args":{"agentId":"s1","line":"/plan"}})"},
       "ran /plan"},
      {"descriptor without images",
       R"({"rpc": {"commands/execute": [)" + failing_answer("args fields do not match the descriptor") + "]}}",
       {R"(commands/execute {"args":{"agentId":"s1","line":"/plan","images":[]}})"},
       "DeepSeek Harness commands/execute failed (x): args fields do not match the descriptor"},
      {"second call fails too",
       R"({"rpc": {"commands/execute": [)" + failing_answer("args fields do not match the descriptor (images)") + "," +
           failing_answer("busy") + "]}}",
       {R"(commands/execute {"args":{"agentId":"s1","line":"/plan","images":[]}})",
        R"(commands/execute {"args":{"agentId":"s1","line":"/plan"}})"},
       "DeepSeek Harness commands/execute failed (x): busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    serve(c.script);
    auto result = execute_deepseek_command(port(), "s1", "/plan");
    EXPECT_EQ(result ? result->text.value_or("") : result.error().message(), c.outcome);
    EXPECT_EQ(calls(), c.calls);
    server_.reset();
  }
}

}  // namespace
}  // namespace orvo::providers::deepseek
