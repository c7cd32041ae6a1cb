// Opening a harness session on a server of a private pool: the calls in
// their order, what the front end hears, and the failures.

#include <gtest/gtest.h>

#include "providers/deepseek/handle.hpp"
#include "providers/deepseek/launch.hpp"
#include "tests/providers/deepseek/session_fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using DeepSeekSessionOpen = DeepSeekSessionFixture;

DriverStartOptions start_options(std::optional<protocol::ProviderResumeCursor> cursor) {
  DriverStartOptions options;
  options.provider_cursor = std::move(cursor);
  options.cwd = "/work/task";
  options.mode = protocol::RuntimeMode::ask;
  options.agent_preset = "coder";
  return options;
}

const char* const kHistory =
    R"([{"event": {"seq": 1, "type": "turn/start"}}, {"event": {"seq": 4, "type": "turn/end"}},
        {"event": {"seq": 6, "type": "turn/start"}}])";

TEST_F(DeepSeekSessionOpen, ANewSessionIsReportedInOrderAndServed) {
  serve(std::string(R"({"commands": [{"name": "plan", "description": "Plan"}, {"name": "compact"}],
            "projections": {"contextPressure": {"projectedTokens": 900, "contextWindow": 64000}, "title": "Old work",
                            "permissions": {"currentValue": "workspace-write"}, "plan": {"active": false}},
            "history": )") + kHistory + "}");
  auto opened = open_deepseek_session_on(server_, "ses-new", false, start_options(std::nullopt), event_sender_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         R"(session.create {"cwd":"/work/task","sessionId":"ses-new","agentPreset":"coder"})",
                         R"(session.history {"sessionId":"ses-new","maxMessages":200})",
                         R"(commands/list {"args":{"agentId":"ses-new"}})",
                         R"(session.history {"sessionId":"ses-new","maxMessages":200})",
                     }));
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(connected {"provider":"deepSeek","sessionId":"ses-new"})",
                        R"(agentPresetSelected "coder")",
                        R"(availableCommands [{"name":"plan","description":"Plan"},{"name":"compact"}])",
                        R"(usageUpdated {"contextTokens":900,"contextWindow":64000})",
                        R"(autoTitleUpdated "Old work")",
                        "turnStarted",
                    }));
  // The turn is already running: a prompt adds no second turnStarted.
  std::filesystem::remove(log_path());
  (*opened)->prompt("more");
  EXPECT_TRUE(eventually([&] { return methods() == std::vector<std::string>{"session.prompt"}; }));
  // The turn ended at 4: forking away the running turn's predecessor...
  auto forked = (*opened)->fork(0);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(std::get<protocol::DeepSeekResumeCursor>(*forked).session_id, "fork-4");
  opened->reset();
  EXPECT_TRUE(sent().empty());
  // The driver thread lets go of its subscription once it has stopped.
  EXPECT_TRUE(eventually([&] { return server_->router()->subscriber_count("ses-new") == 0; }));
  EXPECT_TRUE(eventually([&] { return server_.use_count() == 1; }));
}

TEST_F(DeepSeekSessionOpen, AResumeSendsNoPresetAndTakesTheAnswersOne) {
  serve(std::string(R"({"rpc": {"session.create": [)") +
        value_answer(R"({"sessionId": "ses-1", "agentPreset": "reviewer"})") + "]}}");
  auto opened = open_deepseek_session_on(server_, "ses-1", true, start_options(protocol::DeepSeekResumeCursor{"ses-1"}),
                                         event_sender_);
  ASSERT_TRUE(opened) << opened.error().message();
  const auto seen = calls();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], R"(session.create {"cwd":"/work/task","sessionId":"ses-1"})");
  const auto events = sent();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], R"(agentPresetSelected "reviewer")");
}

TEST_F(DeepSeekSessionOpen, EveryFailureLetsGoOfSubscriptionAndServer) {
  struct Case {
    const char* name;
    std::string script;
    const char* error;
  };
  const Case cases[] = {
      {"create fails", R"({"rpc": {"session.create": [)" + failing_answer("full") + "]}}",
       "could not open a DeepSeek Harness session"},
      {"no id", R"({"rpc": {"session.create": [)" + value_answer(R"({"sessionId": 7})") + "]}}",
       "DeepSeek Harness returned no session ID"},
      {"an id differing in letter case", R"({"rpc": {"session.create": [)" + value_answer(R"({"sessionId": "SES-1"})") + "]}}",
       "DeepSeek Harness returned a different session ID than requested"},
      {"first history", R"({"rpc": {"session.history": [)" + failing_answer("h") + "]}}",
       "could not read DeepSeek Harness session history"},
      {"commands", R"({"rpc": {"commands/list": [)" + failing_answer("c") + "]}}",
       "could not read DeepSeek Harness commands"},
      {"options", R"({"rpc": {"commands/execute": [)" + failing_answer("o") + "]}}",
       "could not configure the DeepSeek Harness session"},
      {"second history",
       R"({"rpc": {"session.history": [)" + value_answer("{}") + "," + failing_answer("h2") + "]}}",
       "could not refresh DeepSeek Harness session history"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_case(c.script);
    auto opened = open_deepseek_session_on(server_, "ses-1", true, start_options(protocol::DeepSeekResumeCursor{"ses-1"}),
                                           event_sender_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_EQ(server_->router()->subscriber_count("ses-1"), 0u);
    EXPECT_EQ(server_.use_count(), 1);
    EXPECT_TRUE(sent().empty());
  }
}

TEST_F(DeepSeekSessionOpen, MessagesDuringTheOpenReachTheThreadOnce) {
  serve(R"({"after": {"session.create": [{"type": "server-request", "rpcId": "r",
            "payload": {"sessionId": "ses-1", "type": "host/agent-error", "message": "early"}}]}})");
  auto opened = open_deepseek_session_on(server_, "ses-1", true, start_options(protocol::DeepSeekResumeCursor{"ses-1"}),
                                         event_sender_);
  ASSERT_TRUE(opened) << opened.error().message();
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    for (auto more = sent(); auto& e : more) seen.push_back(std::move(e));
    return std::count(seen.begin(), seen.end(), R"(error "early")") == 1;
  }));
  // Nothing more comes of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto more = sent(); auto& e : more) seen.push_back(std::move(e));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(error "early")"), 1);
  EXPECT_EQ(seen.front(), R"(connected {"provider":"deepSeek","sessionId":"ses-1"})");
}

}  // namespace
}  // namespace orvo::providers::deepseek
