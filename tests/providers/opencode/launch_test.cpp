/*
 * Opens sessions against the scripted fake and checks the order of requests, the events sent, and
 * the text of each failure. A session goes through health check, creation or takeover, permission
 * patch and message scan; the scan then gives the model and the token count, and a separate thread
 * looks up the context window. The fixture supplies options and a context that lends its pool, and
 * open() adds a channel and collects what is already queued on return. Two table tests call the
 * agent, rule and scan functions directly, with no server.
 */
#include "providers/opencode/launch.hpp"

#include "protocol/runtime_event.hpp"
#include "tests/providers/opencode/fixture.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;
using protocol::InteractionMode;
using protocol::RuntimeMode;

// Puts kind and payload into one text, so that expected events can be written as literals. An
// event that cannot be converted gives a fixed word and shows up as a mismatch.
std::string describe(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  if (!wire) return "unconvertible";
  return wire->kind + " " + wire->payload;
}

// Shared set-up for tests that open a session. Tests that need the fake's session counter or
// script to start afresh in each row put a local pool into the context in place of pool_.
class OpenCodeLaunch : public OpenCodeFixture {
 protected:
  OpenCodeServerPool pool_{quick()};

  // By default this describes a new session in ask mode with the build agent; callers add a
  // cursor, a model or Computer Use to the returned copy.
  DriverStartOptions options(RuntimeMode mode = RuntimeMode::ask,
                             InteractionMode interaction = InteractionMode::build) const {
    DriverStartOptions o;
    o.binary = binary();
    o.cwd = home();
    o.mode = mode;
    o.interaction_mode = interaction;
    return o;
  }

  OpenCodeLaunchContext context() {
    OpenCodeLaunchContext c;
    // Borrowed, not owned: the pool has to outlive the context that points at it.
    c.pool = &pool_;
    c.private_server_timings = quick();
    // The lookup is not what these tests look at: one quick try.
    c.limit_timings = ContextLimitTimings{.give_up_after = 0ms, .retry_pause = 1ms, .request_limit = 1s};
    return c;
  }

  // Opens a session; the events it sent before returning, described.
  Result<OpenCodeSession> open(const DriverStartOptions& o, std::vector<std::string>* events = nullptr,
                               OpenCodeLaunchContext c = {}) {
    // A context without a pool is replaced as a whole, so other fields a caller set in it would be
    // lost. Callers that change one field therefore start from context(), which has the pool
    // filled in.
    if (!c.pool) c = context();
    // The receiver lives only until this function returns. A test that waits for events sent later
    // by the limit thread has to make its own channel.
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    auto session = open_opencode_session(o, sender, c);
    // try_recv takes what is queued and does not wait, so this ends as soon as the queue is empty.
    if (events) {
      while (auto event = receiver.try_recv()) events->push_back(describe(*event));
    }
    return session;
  }
};

// Plan wins from either side: plan mode or plan interaction gives the plan agent. That agent gets
// a single bash rule, "allow" in auto_ and full_access and "ask" otherwise. The build agent also
// gets an edit rule in ask and auto_accept_edits, and one rule allowing everything in auto_ and
// full_access.
TEST(OpenCodeAgentAndRules, ModeAndInteractionModeGiveTheAgentAndTheRules) {
  struct Row {
    RuntimeMode mode;
    InteractionMode interaction;
    std::string agent;
    std::string rules;
  };
  const std::string bash_ask = R"({"permission":"bash","pattern":"*","action":"ask"})";
  const std::string bash_allow = R"({"permission":"bash","pattern":"*","action":"allow"})";
  const std::string all_allow = R"({"permission":"*","pattern":"*","action":"allow"})";
  const std::vector<Row> rows = {
      {RuntimeMode::plan, InteractionMode::build, "plan", "[" + bash_ask + "]"},
      {RuntimeMode::plan, InteractionMode::plan, "plan", "[" + bash_ask + "]"},
      {RuntimeMode::ask, InteractionMode::build, "build",
       "[" + bash_ask + R"(,{"permission":"edit","pattern":"*","action":"ask"}])"},
      {RuntimeMode::ask, InteractionMode::plan, "plan", "[" + bash_ask + "]"},
      {RuntimeMode::auto_accept_edits, InteractionMode::build, "build",
       "[" + bash_ask + R"(,{"permission":"edit","pattern":"*","action":"allow"}])"},
      {RuntimeMode::auto_accept_edits, InteractionMode::plan, "plan", "[" + bash_ask + "]"},
      {RuntimeMode::auto_, InteractionMode::build, "build", "[" + all_allow + "]"},
      {RuntimeMode::auto_, InteractionMode::plan, "plan", "[" + bash_allow + "]"},
      {RuntimeMode::full_access, InteractionMode::build, "build", "[" + all_allow + "]"},
      {RuntimeMode::full_access, InteractionMode::plan, "plan", "[" + bash_allow + "]"},
  };
  for (const auto& row : rows) {
    // The agent found here is passed on to the rules, which never see the interaction mode itself.
    // That is why ask with plan interaction has no edit rule.
    const auto agent = opencode_agent_name(row.mode, row.interaction);
    EXPECT_EQ(agent, row.agent);
    EXPECT_EQ(json::to_string(opencode_permission_rules(row.mode, agent)), row.rules);
  }
}

TEST_F(OpenCodeLaunch, ANewSessionIsCreatedWithItsAgentAndPatchedWithItsRules) {
  std::vector<std::string> events;
  auto session = open(options(RuntimeMode::ask, InteractionMode::build), &events);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->session_id, "ses_fake_1");
  EXPECT_EQ(session->agent, "build");
  // The agent goes into the creating request, while the rules follow in a PATCH that needs the id
  // from the answer. The message list is read last.
  const std::vector<std::string> expected = {
      "GET /global/health",
      R"(POST /session {"agent":"build"})",
      R"(PATCH /session/ses_fake_1 {"permission":[{"permission":"bash","pattern":"*","action":"ask"},)"
      R"({"permission":"edit","pattern":"*","action":"ask"}]})",
      "GET /session/ses_fake_1/message?limit=20",
  };
  auto seen = requests();
  // The limit lookup may add requests of its own after these, so only the leading ones are
  // compared. The size check has to come first, since resize would pad a shorter list with empty
  // texts.
  ASSERT_GE(seen.size(), expected.size());
  seen.resize(expected.size());
  EXPECT_EQ(seen, expected);
  // With no tokens to report, connected is the only event.
  EXPECT_EQ(events, (std::vector<std::string>{R"(connected {"provider":"openCode","sessionId":"ses_fake_1"})"}));
}

TEST_F(OpenCodeLaunch, TheCursorDecidesBetweenCreatingAndTakingOver) {
  struct Case {
    const char* name;
    std::optional<protocol::ProviderResumeCursor> cursor;
    std::string first_request;  // after the health request
    std::string session_id;
  };
  // An empty id counts as no cursor and creates a session. A resumed id is patched straight away:
  // no POST is sent, and no request first asks whether the session exists.
  const std::vector<Case> cases = {
      {"no cursor", std::nullopt, R"(POST /session {"agent":"plan"})", "ses_fake_1"},
      {"empty id", protocol::OpenCodeResumeCursor{""}, R"(POST /session {"agent":"plan"})", "ses_fake_1"},
      {"resumed id", protocol::OpenCodeResumeCursor{"ses_x-1"},
       R"(PATCH /session/ses_x-1 {"permission":[{"permission":"bash","pattern":"*","action":"ask"}]})",
       "ses_x-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenCodeServerPool pool(quick());  // a fresh fake: its session counter starts again
    auto ctx = context();
    // The session below is declared after this pool and so is destroyed before it.
    ctx.pool = &pool;
    std::filesystem::remove(log_path());
    auto o = options(RuntimeMode::plan, InteractionMode::build);
    o.provider_cursor = c.cursor;
    auto session = open(o, nullptr, ctx);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->session_id, c.session_id);
    const auto seen = requests();
    // Needed before seen[1] is read; entry 0 is the health request.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], c.first_request);
  }
}

// Rows with server_started false fail before any process is launched: a foreign or malformed
// cursor, and Computer Use without its set-up. The others fail at startup or on an answer. A
// failed create or patch gives a fixed text without the HTTP status or body, unlike an early exit,
// which names its code.
TEST_F(OpenCodeLaunch, FailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<protocol::ProviderResumeCursor> cursor;
    bool computer_use;
    std::string expected;
    // True also for a server that exits at once, because the fake logs its start before it ends.
    bool server_started;
  };
  const std::vector<Case> cases = {
      {"foreign cursor", "{}", protocol::ClaudeResumeCursor{"c", std::nullopt}, false,
       "cannot resume OpenCode from a Claude Code cursor", false},
      {"DeepSeek cursor", "{}", protocol::DeepSeekResumeCursor{"d"}, false,
       "cannot resume OpenCode from a DeepSeek Harness cursor", false},
      {"Computer Use without its set-up", "{}", std::nullopt, true,
       "Computer Use helper is missing from this Orvo build", false},
      {"server fails", R"({"exit_code": 2})", std::nullopt, false,
       "OpenCode session server exited during startup (exit code: 2)", true},
      {"create fails", R"({"routes": {"POST /session": [{"status": 500, "body": {"name": "Boom"}}]}})", std::nullopt,
       false, "could not open an OpenCode session", true},
      {"numeric id", R"({"routes": {"POST /session": [{"status": 200, "body": {"id": 5}}]}})", std::nullopt, false,
       "OpenCode returned no session ID", true},
      // Ids reach URL paths: only OpenCode's own form is taken.
      {"created id of another form", R"({"routes": {"POST /session": [{"status": 200, "body": {"id": ".."}}]}})",
       std::nullopt, false, "OpenCode returned an invalid session ID", true},
      {"cursor id ..", "{}", protocol::OpenCodeResumeCursor{".."}, false,
       "invalid OpenCode resume cursor: its session ID is not an OpenCode session ID", false},
      {"cursor id with a slash", "{}", protocol::OpenCodeResumeCursor{"ses_1/../x"}, false,
       "invalid OpenCode resume cursor: its session ID is not an OpenCode session ID", false},
      {"cursor id like an option", "{}", protocol::OpenCodeResumeCursor{"--help"}, false,
       "invalid OpenCode resume cursor: its session ID is not an OpenCode session ID", false},
      {"patch fails", R"({"routes": {"PATCH /session/*": [{"status": 400, "body": {}}]}})", std::nullopt, false,
       "could not configure OpenCode session permissions", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a log of its own. The last row's log survives the loop, and the check after
    // it reads that one, left by the failed PATCH.
    std::filesystem::remove(log_path());
    // Rows with "{}" need this too, since it replaces the previous row's script.
    script(c.script);
    auto o = options();
    o.provider_cursor = c.cursor;
    o.computer_use_enabled = c.computer_use;
    std::vector<std::string> events;
    auto session = open(o, &events);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.expected);
    // Exactly one start in each row that gets that far also shows that pool_ kept no server from
    // the failed row before it.
    EXPECT_EQ(logged("start").size(), c.server_started ? 1u : 0u);
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(events.empty()) << events.front();
  }
  // The session a failed PATCH leaves stays: nothing deletes it.
  for (const auto& request : requests()) EXPECT_FALSE(request.starts_with("DELETE")) << request;
}

// A total of 0 does not count as having tokens, so in the first row the older message wins with
// 500, and the user message's 9 is ignored. Tokens can also come from input alone, as the 3 shows.
// An answer that is no array is treated like an empty one, not as an error.
TEST(OpenCodeMessageScan, NewestAssistantMessageWithTokensElseTheNewest) {
  struct Row {
    const char* name;
    std::string answer;
    // Separates "no assistant message" from "assistant message without a model", which both leave
    // model empty.
    bool chosen;
    std::optional<std::string> model;
    std::optional<std::uint64_t> tokens;
  };
  const std::vector<Row> rows = {
      {"older one has tokens",
       R"([{"info":{"role":"assistant","providerID":"p","modelID":"old","tokens":{"total":500}}},
           {"info":{"role":"user","providerID":"p","modelID":"u","tokens":{"total":9}}},
           {"info":{"role":"assistant","providerID":"p","modelID":"new","tokens":{"total":0}}}])",
       true, "p/old", 500},
      {"none has tokens: the newest",
       R"([{"info":{"role":"assistant","providerID":"p","modelID":"old"}},
           {"info":{"role":"assistant","providerID":"p","modelID":"new"}}])",
       true, "p/new", std::nullopt},
      {"chosen one lacks modelID",
       R"([{"info":{"role":"assistant","providerID":"p","tokens":{"input":3}}}])", true, std::nullopt, 3},
      {"no assistant", R"([{"info":{"role":"user"}},{"info":"assistant"},{"role":"assistant"}])", false, std::nullopt,
       std::nullopt},
      {"empty", "[]", false, std::nullopt, std::nullopt},
      {"not an array", R"({"info":{"role":"assistant"}})", false, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto scan = scan_opencode_messages(parsed(row.answer));
    EXPECT_EQ(scan.chosen, row.chosen);
    EXPECT_EQ(scan.model, row.model);
    EXPECT_EQ(scan.tokens, row.tokens);
  }
}

// A chosen message overrides the model from the options even when it names none: the last row ends
// with no model, not "opt/model". The options' model stays only when the list could not be read.
// Usage is the sum of the parts, 40 + 2 = 42, and its window is null because the scan knows only
// tokens.
TEST_F(OpenCodeLaunch, TheMessageScanSetsTheModelAndReportsTheTokens) {
  struct Case {
    const char* name;
    std::string messages_answer;
    std::optional<std::string> model;
    std::vector<std::string> events_after_connected;
  };
  const std::vector<Case> cases = {
      {"resumed with usage",
       R"([{"status": 200, "body": [{"info": {"role": "assistant", "providerID": "fake", "modelID": "m",
                                              "tokens": {"input": 40, "output": 2}}}]}])",
       "fake/m", {R"(usageUpdated {"contextTokens":42,"contextWindow":null})"}},
      {"unreadable list: the options' model", R"([{"status": 500, "body": {}}])", "opt/model", {}},
      {"chosen message without modelID", R"([{"status": 200, "body": [{"info": {"role": "assistant"}}]}])",
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pool for each row makes a new fake start, so no row gets a server left from the row
    // before.
    OpenCodeServerPool pool(quick());
    auto ctx = context();
    ctx.pool = &pool;
    // Each row holds only the list of answers; the route around it is added here.
    script(R"({"routes": {"GET /session/*/message": )" + c.messages_answer + "}}");
    auto o = options();
    o.provider_cursor = protocol::OpenCodeResumeCursor{"ses_old"};
    o.model = "opt/model";
    std::vector<std::string> events;
    auto session = open(o, &events, ctx);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->model_state->model(), c.model);
    // Guards events[0] and begin() + 1 below.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0].starts_with("connected ")) << events[0];
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), c.events_after_connected);
  }
}

TEST_F(OpenCodeLaunch, TheContextLimitThreadReportsTheWindowOfTheScannedModel) {
  // The message names a model but has no tokens, so the scan itself reports no usage and the one
  // usageUpdated event must come from the lookup. Its 64000 is found by matching provider "fake"
  // and id "m" in the model list.
  script(R"({"routes": {
      "GET /session/*/message": [{"status": 200, "body": [{"info": {"role": "assistant", "providerID": "fake",
                                                                   "modelID": "m"}}]}],
      "GET /api/model": [{"status": 200, "body": {"data": [{"providerID": "fake", "id": "m",
                                                            "limit": {"context": 64000}}]}}]}})");
  auto o = options();
  o.provider_cursor = protocol::OpenCodeResumeCursor{"ses_old"};
  // open() would drop the receiver before the thread has reported, so this test keeps its own.
  auto [sender, receiver] = channel<protocol::RuntimeEvent>();
  auto session = open_opencode_session(o, sender, context());
  ASSERT_TRUE(session) << session.error().message();
  // Gives up this test's sending end by putting that of a new channel in its place. Otherwise the
  // channel would stay open after the thread is done, and the loop below would sit out its full 30
  // seconds.
  sender = channel<protocol::RuntimeEvent>().first;  // the thread keeps its own sending end
  std::vector<std::string> events;
  while (true) {
    auto event = receiver.recv_for(30s);
    if (!event) break;
    events.push_back(describe(*event));
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"(connected {"provider":"openCode","sessionId":"ses_old"})",
                                              R"(usageUpdated {"contextTokens":null,"contextWindow":64000})"}));
}

// A Computer Use session must not share the pooled server, because its config and helper paths are
// passed through the server's environment. The private server belongs to the session and ends with
// it.
TEST_F(OpenCodeLaunch, ComputerUseGetsAPrivateServerWithItsEnvironment) {
  auto ctx = context();
  // Takes the place of the real set-up and ignores the event sender. The first three values come
  // back in the fake's start entry as config, computer_use_server and computer_use_dir.
  ctx.computer_use = [this](protocol::RuntimeEventSender) -> Result<OpenCodeComputerUse> {
    return OpenCodeComputerUse{R"({"mcp":{}})", home() / "helper", home() / "procs", std::make_shared<int>(1)};
  };
  auto o = options();
  o.computer_use_enabled = true;
  auto session = open(o, nullptr, ctx);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(session->computer_use);
  // Same binary and directory as the session, so a session opened on the pool would show up here
  // as the same server and leave a single start entry.
  auto pooled = pool_.acquire(binary(), home());
  ASSERT_TRUE(pooled);
  EXPECT_NE(pooled->get(), session->server.get());
  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].find("config")->as_string(), R"({"mcp":{}})");
  EXPECT_EQ(starts[0].find("computer_use_server")->as_string(), (home() / "helper").string());
  EXPECT_EQ(starts[0].find("computer_use_dir")->as_string(), (home() / "procs").string());
  // The pooled server started second and has no helper path, so the private settings did not leak
  // into the environment of later servers.
  EXPECT_TRUE(starts[1].find("computer_use_server")->is_null());
  // Read the pid first: after the reset there is no server left to ask.
  const pid_t pid = session->server->pid();
  session->server.reset();
  // No waiting here: dropping the session's hold has to end the process before reset returns.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace orvo::providers::opencode
