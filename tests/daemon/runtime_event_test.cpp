// Every runtime event kind as clients receive it: the payload text inside the
// whole event message, byte for byte, and the conversion failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "daemon/event_forwarding.hpp"
#include "daemon/event_hub.hpp"
#include "daemon/server_message.hpp"
#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/runtime_event.hpp"

namespace orvo::daemon {
namespace {

namespace ev = protocol::runtime_event;
using protocol::BackgroundWorkItem;
using protocol::BackgroundWorkKey;
using protocol::BackgroundWorkKind;
using protocol::RuntimeEvent;

// These are macros because message() sets them between adjacent raw literals that the compiler
// joins into one; a constant could not be joined that way. The Uuid values below parse the same
// text, so expected JSON and arguments cannot drift apart.
#define SESSION "0f6b6ad6-8c3e-4b8e-9a3c-2f7f0a2a7c11"
#define RUNTIME "a1b2c3d4-0000-4000-8000-00000000000f"
#define EPOCH "11111111-2222-4333-8444-555555555555"
#define ITEM "7d1e0c1a-5b2f-4f3e-8a9b-0c1d2e3f4a5b"

// The result of parse is dereferenced unchecked, so the literals above must stay well-formed
// UUIDs. In a unity build the files of a unit share this unnamed namespace, and a second kSession
// in one of them would not compile.
const Uuid kSession = *Uuid::parse(SESSION);
const Uuid kRuntime = *Uuid::parse(RUNTIME);
const Uuid kEpoch = *Uuid::parse(EPOCH);

// The message around a payload, as a client receives it.
std::string message(std::string_view kind, std::string_view payload) {
  // Each raw literal stops right after an opening quote and the next one starts with the closing
  // quote, so the macro's text lands inside a JSON string. The payload is pasted in unchanged and
  // must already be JSON: a text payload brings its own quotes. The 3 has to match the sequence
  // that the table test hands to both writers.
  return R"({"type":"event","sessionId":")" SESSION R"(","runtimeId":")" RUNTIME R"(","epoch":")" EPOCH
         R"(","sequence":3,"event":{"kind":")" +
         std::string(kind) + R"(","payload":)" + std::string(payload) + "}}";
}

// Fields not named here keep their default values, and kWorkItemFields spells out how those
// defaults look on the wire: null, false and the status "starting". A changed default therefore
// fails the tests that use this item.
BackgroundWorkItem work_item() {
  return {.key = {BackgroundWorkKind::process, "p1"}, .title = "npm test", .started_at_ms = 10, .updated_at_ms = 20};
}
// The members that follow "key", without key or braces, because they are needed in two places: an
// upsert puts "type" before the key in the same flat object, while an item in a list starts with
// the key. The values must agree with work_item().
constexpr std::string_view kWorkItemFields =
    R"("title":"npm test","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,)"
    R"("startedAtMs":10,"updatedAtMs":20,"durationMs":null,"exitCode":null,"background":false,"canStop":false,)"
    R"("controlId":null,"originActivityId":null,"role":null,"model":null,"parentId":null,"status":"starting")";
// The form an item has inside an "items" array, with no "type" member. The upsert row cannot use
// it, since there the type comes first in the same object.
std::string work_item_json() {
  return R"({"key":{"kind":"process","providerId":"p1"},)" + std::string(kWorkItemFields) + "}";
}

// Only the team varies between the rows that use this. Without one, "teamId" is left out of the
// JSON altogether rather than written as null.
protocol::ComputerTarget target(std::optional<std::string> team) {
  return {.window_id = 7, .bundle_id = "com.b", .team_id = std::move(team), .app_name = "App",
          .window_title = "W", .width = 1280, .height = 800};
}

// Each row is converted once and checked at three levels: the kind and payload text, the hub's
// message made from that text, and the server message writer's output made from the payload parsed
// back into a value. The last two reach the same bytes by different ways, so a change of key
// order, escaping or number form in just one of them fails here. Rich activities have their own
// test below.
TEST(RuntimeEvents, EveryKindInItsExactForm) {
  // JSON has no form for NaN or infinity, so the plan_usage row expects a null percent for both. A
  // finite 0 in the same row must come out as 0.0, which keeps it distinct from an unknown value.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The payload is an owning string because some rows build theirs by concatenation or with
  // json::to_string; a view of such a temporary would dangle once the table is initialized.
  struct Case {
    const char* name;
    RuntimeEvent event;
    std::string kind;
    std::string payload;
  };
  // Absent values take two forms, and the rows pin which one applies. Most are written as null,
  // but an empty command description, a missing option description and a missing team id drop
  // their key: {"init", ""} becomes {"name":"init"}. A stop request is flat, with kind and
  // providerId beside the type, where the other keyed background work nests them under "key". The
  // goal row takes its expected text from json::to_string, so it proves that the payload equals
  // ThreadGoal's own JSON, not what that JSON looks like.
  const Case cases[] = {
      {"connected_without_cursor", ev::Connected{}, "connected", "null"},
      {"connected_with_cursor", ev::Connected{protocol::ClaudeResumeCursor{"s", "m"}}, "connected",
       R"({"provider":"claude","sessionId":"s","resumeAt":"m"})"},
      {"preset", ev::AgentPresetSelected{"plan"}, "agentPresetSelected", R"("plan")"},
      {"no_preset", ev::AgentPresetSelected{}, "agentPresetSelected", "null"},
      {"no_title", ev::AutoTitleUpdated{}, "autoTitleUpdated", "null"},
      {"title", ev::AutoTitleUpdated{"Fix \"it\""}, "autoTitleUpdated", R"("Fix \"it\"")"},
      {"no_commands", ev::AvailableCommands{}, "availableCommands", "[]"},
      {"commands", ev::AvailableCommands{{{"init", ""}, {"review", "Review code"}}}, "availableCommands",
       R"([{"name":"init"},{"name":"review","description":"Review code"}])"},
      {"turn_started", ev::TurnStarted{}, "turnStarted", "null"},
      {"empty_text", ev::TextDelta{""}, "textDelta", R"("")"},
      {"text", ev::TextDelta{"a\n\"b\"\x01"}, "textDelta", R"("a\n\"b\"\u0001")"},
      {"reasoning", ev::ReasoningDelta{"hm"}, "reasoningDelta", R"("hm")"},
      {"activity_bare", ev::Activity{.kind = protocol::ActivityKind::command, .title = "t"}, "activity",
       R"({"id":null,"kind":"command","title":"t","detail":null,"complete":false})"},
      {"activity_full",
       ev::Activity{.id = "a1", .kind = protocol::ActivityKind::file_change, .title = "t", .detail = "d",
                    .complete = true},
       "activity", R"({"id":"a1","kind":"fileChange","title":"t","detail":"d","complete":true})"},
      {"upsert", ev::BackgroundWork{work_item()}, "backgroundWork",
       R"({"type":"upsert","key":{"kind":"process","providerId":"p1"},)" + std::string(kWorkItemFields) + "}"},
      {"upsert_full",
       ev::BackgroundWork{BackgroundWorkItem{.key = {BackgroundWorkKind::subagent, "s"},
                                             .title = "t",
                                             .detail = "d",
                                             .command = "c",
                                             .cwd = "/w",
                                             .output = "o",
                                             .output_truncated = true,
                                             .started_at_ms = 1,
                                             .updated_at_ms = 2,
                                             .duration_ms = 3,
                                             .exit_code = -1,
                                             .background = true,
                                             .can_stop = true,
                                             .control_id = "ci",
                                             .origin_activity_id = "oa",
                                             .role = "r",
                                             .model = "m",
                                             .parent_id = "pa",
                                             .status = protocol::BackgroundWorkStatus::lost}},
       "backgroundWork",
       R"({"type":"upsert","key":{"kind":"subagent","providerId":"s"},"title":"t","detail":"d","command":"c",)"
       R"("cwd":"/w","output":"o","outputTruncated":true,"startedAtMs":1,"updatedAtMs":2,"durationMs":3,)"
       R"("exitCode":-1,"background":true,"canStop":true,"controlId":"ci","originActivityId":"oa","role":"r",)"
       R"("model":"m","parentId":"pa","status":"lost"})"},
      {"output_delta",
       ev::BackgroundWork{protocol::background_work::OutputDelta{{BackgroundWorkKind::monitor, "m"}, "out"}},
       "backgroundWork", R"({"type":"outputDelta","key":{"kind":"monitor","providerId":"m"},"delta":"out"})"},
      {"reconcile_processes_empty", ev::BackgroundWork{protocol::background_work::ReconcileProcesses{}},
       "backgroundWork", R"({"type":"reconcileProcesses","items":[]})"},
      {"reconcile_live", ev::BackgroundWork{protocol::background_work::ReconcileLive{{work_item(), work_item()}}},
       "backgroundWork", R"({"type":"reconcileLive","items":[)" + work_item_json() + "," + work_item_json() + "]}"},
      {"stop_requested", ev::BackgroundWork{BackgroundWorkKey{BackgroundWorkKind::process, "p"}}, "backgroundWork",
       R"({"type":"stopRequested","kind":"process","providerId":"p"})"},
      {"stop_failed",
       ev::BackgroundWork{protocol::background_work::StopFailed{{BackgroundWorkKind::subagent, "s"}, "no"}},
       "backgroundWork", R"({"type":"stopFailed","key":{"kind":"subagent","providerId":"s"},"message":"no"})"},
      {"permission",
       ev::Permission{{"r1", "Run?", "ls", {{"allow", "Allow", true}, {"deny", "Deny", false}}}}, "permission",
       R"({"requestId":"r1","title":"Run?","detail":"ls","options":[{"id":"allow","label":"Allow","allow":true},)"
       R"({"id":"deny","label":"Deny","allow":false}]})"},
      {"user_input",
       ev::UserInputRequested{"r2",
                              {{"q1", "H", "Which?", {{"a", std::nullopt}, {"b", "the b"}}, true},
                               {"q2", "H2", "Free?", {}, false}}},
       "userInputRequested",
       R"({"requestId":"r2","questions":[{"id":"q1","header":"H","question":"Which?","options":[{"label":"a"},)"
       R"({"label":"b","description":"the b"}],"multiSelect":true},{"id":"q2","header":"H2","question":"Free?",)"
       R"("options":[],"multiSelect":false}]})"},
      {"computer_use_without_target", ev::ComputerUseUpdated{}, "computerUseUpdated",
       R"({"target":null,"phase":"awaitingApproval","visible":false,"imageUrl":null})"},
      {"computer_use_target_without_team",
       ev::ComputerUseUpdated{{target(std::nullopt), protocol::ComputerUsePhase::running, true, "data:x"}},
       "computerUseUpdated",
       R"({"target":{"windowId":7,"bundleId":"com.b","appName":"App","windowTitle":"W","width":1280,"height":800},)"
       R"("phase":"running","visible":true,"imageUrl":"data:x"})"},
      {"computer_use_target_with_team",
       ev::ComputerUseUpdated{{target("T1"), protocol::ComputerUsePhase::failed, false, std::nullopt}},
       "computerUseUpdated",
       R"({"target":{"windowId":7,"bundleId":"com.b","teamId":"T1","appName":"App","windowTitle":"W","width":1280,)"
       R"("height":800},"phase":"failed","visible":false,"imageUrl":null})"},
      {"steer_accepted", ev::SteerAccepted{"m"}, "steerAccepted", R"({"message":"m"})"},
      {"steer_rejected", ev::SteerRejected{"m", "busy"}, "steerRejected", R"({"message":"m","reason":"busy"})"},
      {"usage_unknown", ev::UsageUpdated{}, "usageUpdated", R"({"contextTokens":null,"contextWindow":null})"},
      {"usage", ev::UsageUpdated{12, 200000}, "usageUpdated", R"({"contextTokens":12,"contextWindow":200000})"},
      {"plan_usage_empty", ev::PlanUsageUpdated{}, "planUsageUpdated", R"({"planLabel":null,"windows":[]})"},
      {"plan_usage",
       ev::PlanUsageUpdated{{"Max", {{"5h", 42.5, -3}, {"week", nan, std::nullopt}, {"x", inf, 0}, {"y", 0, 1}}}},
       "planUsageUpdated",
       R"({"planLabel":"Max","windows":[{"label":"5h","percent":42.5,"resetsAt":-3},)"
       R"({"label":"week","percent":null,"resetsAt":null},{"label":"x","percent":null,"resetsAt":0},)"
       R"({"label":"y","percent":0.0,"resetsAt":1}]})"},
      {"no_goal", ev::GoalUpdated{}, "goalUpdated", "null"},
      {"goal",
       ev::GoalUpdated{protocol::ThreadGoal{.objective = "o", .tokens_used = 5, .time_used_seconds = 6}},
       "goalUpdated", json::to_string(protocol::ThreadGoal{.objective = "o", .tokens_used = 5, .time_used_seconds = 6})
                          .value()},
      {"turn_finished", ev::TurnFinished{true, std::nullopt}, "turnFinished", R"({"success":true,"summary":null})"},
      {"turn_failed", ev::TurnFinished{false, "s"}, "turnFinished", R"({"success":false,"summary":"s"})"},
      {"error", ev::Error{"boom"}, "error", R"("boom")"},
      {"process_exited", ev::ProcessExited{}, "processExited", "null"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into any failure message of this round; the assertions share the same
    // lines for the whole table and would not tell which row failed.
    SCOPED_TRACE(c.name);
    auto wire = protocol::convert_runtime_event(c.event);
    // ASSERT leaves the whole test, not just this round, so a failed conversion is never
    // dereferenced below, but the rows after it are not run either.
    ASSERT_TRUE(wire) << wire.error().message();
    EXPECT_EQ(wire->kind, c.kind);
    EXPECT_EQ(wire->payload, c.payload);
    // The hub's text and the server message writer's agree, byte for byte.
    const auto expected = message(c.kind, c.payload);
    // The hub's way works on text throughout: event_body_text joins kind and payload, then
    // event_message_text puts the ids and the sequence around the result.
    EXPECT_EQ(event_message_text(kSession, kRuntime, kEpoch, 3, event_body_text(wire->kind, wire->payload)), expected);
    // EventMessage carries its payload as a json::Value, so the text is parsed first. The
    // comparison then also shows that parsing and writing again loses nothing: 0.0 stays 0.0, -3
    // stays an integer and the keys keep their order.
    auto payload = json::parse(wire->payload);
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(serialize_server_message(EventMessage{kSession, kRuntime, kEpoch, 3, c.kind, *payload}), expected);
  }
}

// No expected JSON is spelled out here. The payload is searched for inside the serialized session
// that holds the same item, so the test fails when the live and the stored form differ, but not
// when both change alike.
TEST(RuntimeEvents, ARichActivityIsTheItemAsTheStoredTaskHoldsIt) {
  protocol::ActivityItem item{.id = *Uuid::parse(ITEM),
                              .kind = protocol::ActivityKind::file_change,
                              .title = "Edit",
                              .output = "ok",
                              .complete = true,
                              .file_changes = {{.path = "a.txt", .additions = 1, .diff = "@@ -1 +1 @@\n-a\n+b\n"}}};
  auto wire = protocol::convert_runtime_event(ev::RichActivity{item});
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->kind, "richActivity");
  // The runtime's id serves as project id only because some valid UUID is needed; the search below
  // looks at nothing but the activities.
  protocol::AgentSession task{.id = kSession, .title = "t", .project_id = kRuntime};
  task.transcript_blocks.push_back({.after_message = 0, .activities = {item}});
  auto stored = json::to_string(task);
  ASSERT_TRUE(stored);
  // The brackets in the searched text require the item to be the sole element of its "data" array.
  // A second activity in the block would break the match even with both forms still equal.
  EXPECT_NE(stored->find(R"("data":[)" + wire->payload + "]"), std::string::npos) << *stored;
}

// Failures come back as an error in the result. The path message is pinned exactly because it also
// reaches clients, behind a prefix, as the next test shows.
TEST(RuntimeEvents, ConversionFailures) {
  auto cursor = protocol::convert_runtime_event(ev::RuntimeCursor{});
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().message(), "client-only runtime cursors cannot be sent by the daemon");

  // The byte 0xFF never occurs in UTF-8, so this path has no JSON string form. A hex escape takes
  // in as many hex digits as follow it; the dot ends this one after ff.
  auto path = protocol::convert_runtime_event(ev::Connected{protocol::PiResumeCursor{"s", "/tmp/\xff.jsonl"}});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "path contains invalid UTF-8 characters");
}

// What the events thread publishes for an event that cannot be converted:
// an "error" event, numbered like any other, and the stream goes on.
TEST(RuntimeEvents, AnEventThatCannotBeWrittenReachesClientsAsAnErrorEvent) {
  auto hub = std::make_shared<EventHub>();
  // The claim, the forwarding context and the log lookup at the end must name the same session and
  // runtime.
  hub->claim_session(kSession, kRuntime);
  auto [tx, rx] = channel<protocol::RuntimeEvent>();
  // Both events are queued before the loop starts, so no second thread is needed. The unwritable
  // one goes first, so that the text after it can show that the stream went on.
  ASSERT_TRUE(tx.send(ev::Connected{protocol::PiResumeCursor{"s", "/tmp/\xff.jsonl"}}));
  ASSERT_TRUE(tx.send(ev::TextDelta{"after"}));
  { auto gone = std::move(tx); }  // the last sender gone ends the loop
  // Runs on the test's own thread and returns once the queue is drained and no sender is left.
  // With tx still alive here it would wait for more events.
  forward_runtime_events(std::move(rx), ForwardingContext{.hub = hub, .session_id = kSession, .runtime_id = kRuntime});

  // The events reference below points into the locked state, so this handle has to live until the
  // last check.
  auto state = hub->lock();
  const auto& events = state->logs.at(RuntimeKey{kSession, kRuntime}).events();
  // Two events in and two out: the failed one is replaced, not dropped. ASSERT guards the indexing
  // that follows.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].text->find(
                R"("event":{"kind":"error","payload":"could not encode daemon event: path contains invalid UTF-8 characters"}})"),
            std::string::npos)
      << *events[0].text;
  EXPECT_NE(events[1].text->find(R"("event":{"kind":"textDelta","payload":"after"}})"), std::string::npos);
}

}  // namespace
}  // namespace orvo::daemon

// A unity build compiles the next file in this unit: its macros end here.
#undef SESSION
#undef RUNTIME
#undef EPOCH
#undef ITEM
