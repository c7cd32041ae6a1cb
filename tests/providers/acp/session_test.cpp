// Session start against the scripted fake agent: initialize, the open
// route, the mode, `connected`; and the pure pieces beside it.

#include "providers/acp/session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;
using protocol::RuntimeMode;

class AcpSessionStartTest : public test_support::AcpFixture {};

TEST_F(AcpSessionStartTest, InitializeAndConnectedPerKind) {
  struct Case {
    ProviderKind kind;
    const char* capabilities;
    // The expected start of the connected event for the kind in question, not just for Cursor.
    const char* cursor;
  };
  // The capabilities are the same for the four kinds, with file access and terminal switched off.
  // Only Cursor's have the extra _meta entry.
  const Case cases[] = {
      {ProviderKind::cursor,
       R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"_meta":{"parameterizedModelPicker":true}})",
       R"(connected {"provider":"cursor","sessionId":"sess-new"})"},
      {ProviderKind::fx, R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})",
       R"(connected {"provider":"fx","sessionId":"sess-new"})"},
      {ProviderKind::grok, R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})",
       R"(connected {"provider":"grok","sessionId":"sess-new"})"},
      {ProviderKind::kimi, R"({"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false})",
       R"(connected {"provider":"kimi","sessionId":"sess-new"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The messages of the previous kind must not be taken for those of this one.
    std::filesystem::remove(log_path());
    auto handle = launch(c.kind, options());
    ASSERT_TRUE(handle);
    auto events = events_until("connected");
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with(c.cursor)) << events.back();
    auto init = first_with(received(1), "initialize");
    const auto* params = init.find("params");
    ASSERT_TRUE(params);
    EXPECT_EQ(json::to_string(*params->find("clientCapabilities")), c.capabilities);
    EXPECT_EQ(json::to_string(*params->find("clientInfo")), R"({"name":"orvo","version":"0.1.0"})");
    EXPECT_EQ(*params->find("protocolVersion"), json::Value(1));
    // Cursor's _meta belongs inside clientCapabilities; the params themselves have none for any
    // kind in the table.
    EXPECT_EQ(params->find("_meta"), nullptr);
    handle->reset();
    // Releasing the handle is an ordinary end, so no error event may come before the exit.
    EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
  }
}

TEST_F(AcpSessionStartTest, StartUpAnswersThatNeverComeFailNamingTheRequest) {
  struct Case {
    const char* name;
    ProviderKind kind;
    std::string script;
    // Also decides which ending is expected: with a model the session survives the silence,
    // without one the start fails.
    std::optional<std::string> model;
    std::vector<std::string> events;
  };
  // initialize and session/new are needed for a session, so silence there ends the connection. The
  // model is optional: its failure is reported after connected and prompts are still served. The
  // messages name both the request and the limit that ran out.
  const std::vector<Case> cases = {
      {"initialize",
       ProviderKind::cursor,
       R"({"silent":["initialize"]})",
       std::nullopt,
       {R"(error "Cursor CLI: the agent did not answer initialize within 4 s")", "processExited"}},
      {"session/new",
       ProviderKind::fx,
       R"({"silent":["session/new"]})",
       std::nullopt,
       {R"(error "Fx: the agent did not answer session/new within 3 s")", "processExited"}},
      {"set_model: the start goes on without the model",
       ProviderKind::kimi,
       R"({"silent":["session/set_model"]})",
       "k2",
       {R"(connected {"provider":"kimi","sessionId":"sess-new"})",
        R"(error "Could not select the model: the agent did not answer session/set_model within 3 s")", "turnStarted",
        R"(turnFinished {"success":true,"summary":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    script(c.script);
    auto o = options();
    o.model = c.model;
    auto timings = quick_timings();
    // The two limits differ on purpose in this test: the 4 s in the first message and the 3 s in
    // the others show which one was applied.
    timings.answer_limit = std::chrono::seconds(3);
    timings.initialize_limit = std::chrono::seconds(4);
    auto handle = launch(c.kind, std::move(o), default_acp_services(), timings);
    ASSERT_TRUE(handle);
    if (c.model) {
      // The prompt waits for the error, so the turn is known to start after the model request was
      // given up.
      events_until("error");
      (*handle)->prompt("still served");
      EXPECT_EQ(events_until("turnFinished").back(), c.events.back());
      handle->reset();
      EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
    } else {
      // The handle is not released first: a failed start has to bring the connection to its end by
      // itself.
      EXPECT_EQ(events_to_end(), c.events);
    }
  }
}

TEST_F(AcpSessionStartTest, ALoadIsBoundedOnlyWhileTheAgentIsSilent) {
  // Each replayed update renews the limit: a load longer than the limit
  // that keeps talking is waited for; one that then falls silent is not.
  std::string updates;
  // Ten updates with a pause of 0.5 s take about 5 s, longer than the 3 s limit set below, while
  // each single gap stays far under it. A limit counted from the request would fail this load.
  for (int i = 0; i < 10; ++i)
    updates += std::string(i ? "," : "") + R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})";
  script(R"({"initialize":{"protocolVersion":1,"agentCapabilities":{"loadSession":true}},)"
         R"("load_updates":[)" + updates + R"(],"load_update_pause":0.5})");
  auto o = options();
  o.provider_cursor = protocol::KimiResumeCursor{"sess-stored"};
  auto timings = quick_timings();
  timings.answer_limit = std::chrono::seconds(3);
  auto handle = launch(ProviderKind::kimi, std::move(o), default_acp_services(), timings);
  ASSERT_TRUE(handle);
  // The stored id must come back. A load given up on time would have led to an error or to another
  // session.
  EXPECT_EQ(events_until("connected").back(), R"(connected {"provider":"kimi","sessionId":"sess-stored"})");
  handle->reset();
  EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
}

TEST_F(AcpSessionStartTest, OpenRouteByCapabilityAndFailure) {
  const std::string fail = R"({"code":-32002,"message":"unknown session"})";
  struct Case {
    const char* name;
    // The session id kept from an earlier run; without one there is nothing to reopen.
    std::optional<std::string> stored;
    std::string capabilities;
    // A JSON object from method to the error the agent answers it with; "{}" lets each request
    // succeed.
    std::string failures;
    // The requests expected from the start, in order.
    std::vector<std::string> methods;
    std::string session;
  };
  const std::string both = R"({"loadSession":true,"sessionCapabilities":{"resume":{}}})";
  // With a stored id, resume is tried first, then load, then a new session. A step the agent did
  // not announce is skipped: if resume fails and load is not offered, session/new follows
  // directly. With nothing stored, neither way is tried even if both are offered.
  const std::vector<Case> cases = {
      {"nothing stored: new, whatever the agent can",
       std::nullopt,
       both,
       "{}",
       {"initialize", "session/new"},
       "sess-new"},
      {"stored, the agent can neither", "old", "{}", "{}", {"initialize", "session/new"}, "sess-new"},
      {"stored, resume", "old", both, "{}", {"initialize", "session/resume"}, "old"},
      {"stored, load without resume", "old", R"({"loadSession":true})", "{}", {"initialize", "session/load"}, "old"},
      {"resume fails, no load: new",
       "old",
       R"({"sessionCapabilities":{"resume":{}}})",
       R"({"session/resume":)" + fail + "}",
       {"initialize", "session/resume", "session/new"},
       "sess-new"},
      {"resume fails, load works",
       "old",
       both,
       R"({"session/resume":)" + fail + "}",
       {"initialize", "session/resume", "session/load"},
       "old"},
      {"resume and load fail: new",
       "old",
       both,
       R"({"session/resume":)" + fail + R"(,"session/load":)" + fail + "}",
       {"initialize", "session/resume", "session/load", "session/new"},
       "sess-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    script(R"({"initialize":{"protocolVersion":1,"agentCapabilities":)" + c.capabilities + R"(},"fail":)" + c.failures +
           "}");
    auto o = options();
    if (c.stored) o.provider_cursor = protocol::KimiResumeCursor{*c.stored};
    auto handle = launch(ProviderKind::kimi, std::move(o));
    ASSERT_TRUE(handle);
    auto events = events_until("connected");
    // A failed resume or load leaves no trace.
    EXPECT_EQ(events, std::vector<std::string>{R"(connected {"provider":"kimi","sessionId":")" + c.session + "\"}"});
    const auto sent = received(c.methods.size());
    // The list is compared as a whole, so a missing, swapped or additional request among those
    // received fails the case.
    EXPECT_EQ(methods(sent), c.methods);
    // A method that was not sent gives no object here and is passed over. One that was sent must
    // carry the stored id, including the cases where it fails and the session ends up as
    // "sess-new".
    for (const char* reopen : {"session/resume", "session/load"}) {
      const auto message = first_with(sent, reopen);
      if (message.is_object()) {
        EXPECT_EQ(json::to_string(*message.find("params")->find("sessionId")), "\"old\"");
      }
    }
    handle->reset();
    events_to_end();
  }
}

TEST_F(AcpSessionStartTest, RequestShapesOfTheOpenRoute) {
  // Resume and load are both announced and both fail, so one start sends each of the three ways to
  // open a session.
  script(R"({"initialize":{"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}},
             "fail":{"session/resume":{"code":1,"message":"x"},"session/load":{"code":1,"message":"x"}}})");
  auto o = options();
  o.provider_cursor = protocol::FxResumeCursor{"s-9"};
  auto handle = launch(ProviderKind::fx, std::move(o));
  ASSERT_TRUE(handle);
  events_until("connected");
  // Four messages: initialize, then resume, load and new.
  const auto sent = received(4);
  // The path goes through the JSON writer, so its quotes and escapes match those in the sent
  // params.
  const std::string cwd = json::to_string(json::Value(home().string()));
  // The params are compared as text, so the order of the keys counts too. Resume sends no
  // mcpServers, while load and new send an empty list.
  EXPECT_EQ(json::to_string(*first_with(sent, "session/resume").find("params")),
            R"({"sessionId":"s-9","cwd":)" + cwd + "}");
  EXPECT_EQ(json::to_string(*first_with(sent, "session/load").find("params")),
            R"({"mcpServers":[],"cwd":)" + cwd + R"(,"sessionId":"s-9"})");
  EXPECT_EQ(json::to_string(*first_with(sent, "session/new").find("params")),
            R"({"cwd":)" + cwd + R"(,"mcpServers":[]})");
}

TEST_F(AcpSessionStartTest, NewSessionRefusedEndsTheConnection) {
  // session/new is the last way to open a session, so its refusal cannot be followed by another
  // attempt.
  script(R"({"fail":{"session/new":{"code":-32000,"message":"Authentication required","data":{"methods":["x"]}}}})");
  auto handle = launch(ProviderKind::cursor, options());
  ASSERT_TRUE(handle);
  // The error text is the agent's name, the message and the indented data. The event shows it as a
  // JSON string, which is why its newlines and quotes appear escaped.
  EXPECT_EQ(events_to_end(),
            (std::vector<std::string>{"error \"Cursor CLI: Authentication required: {\\n  \\\"methods\\\": [\\n    "
                                      "\\\"x\\\"\\n  ]\\n}\"",
                                      "processExited"}));
}

TEST_F(AcpSessionStartTest, AnOpenAnswerWithoutAUsableSessionIdFailsTheOpen) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> stored;
    std::string outcome;  // the error, or the connected event
  };
  // Announces both ways of reopening. A malformed answer to resume must still end the start,
  // although load would be available.
  const std::string reopen = R"("initialize":{"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}})";
  // session/new has to supply a non-empty string, because nobody else knows the id. For resume and
  // load the id is already known, so leaving it out or answering null is fine, but a value of
  // another type is an error. Unlike a refused request, such an answer does not lead on to the
  // next way of opening.
  const std::vector<Case> cases = {
      {"new without an id", R"({"answers":{"session/new":[{"result":{}}]}})", std::nullopt,
       R"(error "Cursor CLI: the agent answered session/new without a sessionId")"},
      {"new with a number", R"({"new":{"sessionId":7}})", std::nullopt,
       R"(error "Cursor CLI: the agent answered session/new without a sessionId")"},
      {"new with an empty id", R"({"new":{"sessionId":""}})", std::nullopt,
       R"(error "Cursor CLI: the agent answered session/new without a sessionId")"},
      {"resume with a number", "{" + reopen + R"(,"resume":{"sessionId":7}})", "old",
       R"(error "Cursor CLI: the agent answered session/resume with a sessionId that is not a string")"},
      {"load with an object",
       R"({"initialize":{"agentCapabilities":{"loadSession":true}},"load":{"sessionId":{}}})", "old",
       R"(error "Cursor CLI: the agent answered session/load with a sessionId that is not a string")"},
      // As the protocol has it and `opencode acp` answers: the sent id stands.
      {"resume without an id", "{" + reopen + "}", "old", R"(connected {"provider":"cursor","sessionId":"old"})"},
      {"load with a null id", R"({"initialize":{"agentCapabilities":{"loadSession":true}},"load":{"sessionId":null}})",
       "old",
       R"(connected {"provider":"cursor","sessionId":"old"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto o = options();
    if (c.stored) o.provider_cursor = protocol::CursorResumeCursor{*c.stored, std::nullopt};
    auto handle = launch(ProviderKind::cursor, std::move(o));
    ASSERT_TRUE(handle);
    // The expected text itself selects the branch: a session that connects is released by the
    // test, a failed one ends alone.
    if (c.outcome.starts_with("connected")) {
      EXPECT_EQ(events_until("connected").back(), c.outcome);
      handle->reset();
      EXPECT_EQ(events_to_end(), std::vector<std::string>{"processExited"});
    } else {
      EXPECT_EQ(events_to_end(), (std::vector<std::string>{c.outcome, "processExited"}));
    }
  }
}

TEST_F(AcpSessionStartTest, UpdatesDuringALoadAreDroppedAndLaterOnesHandled) {
  // The replaced service may run on the driver's thread while the test reads the list, so both
  // sides lock. Mutex and list are declared before the handle and therefore outlive it, which the
  // captured references need.
  std::mutex mutex;
  std::vector<std::string> handled;
  auto services = default_acp_services();
  services.session_update = [&](const json::Value& params, AcpUpdateState&, const protocol::RuntimeEventSender&,
                                ProviderKind) {
    std::lock_guard lock(mutex);
    // Stored as JSON text, so the expected entries below have quotes inside them.
    handled.push_back(json::to_string(*params.find("update")->find("content")->find("text")));
  };
  const auto update = [](const char* text) {
    return std::string(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + text + "\"}}";
  };
  // Two updates come before the answer to the load, one right after it and one within the prompt.
  // The answer is the border: what comes before it is history the user has already seen, and the
  // third must be handled although no turn has begun.
  script(R"({"initialize":{"agentCapabilities":{"loadSession":true}},
             "load_updates":[)" +
         update("replayed 1") + "," + update("replayed 2") + R"(],
             "after":{"session/load":[{"send":{"jsonrpc":"2.0","method":"session/update",
               "params":{"sessionId":"old","update":)" +
         update("after the load") + R"(}}}]},
             "prompts":[{"updates":[)" +
         update("in the turn") + "]}]}");
  auto o = options();
  o.provider_cursor = protocol::CursorResumeCursor{"old", std::nullopt};
  auto handle = launch(ProviderKind::cursor, std::move(o), services);
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("go");
  // The last update precedes the end of its turn, so the list is complete from here on.
  events_until("turnFinished");
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, (std::vector<std::string>{"\"after the load\"", "\"in the turn\""}));
}

TEST_F(AcpSessionStartTest, ModeStepBeforeConnected) {
  // "Plan" has a capital letter so that the test can tell the agent's own spelling from the
  // driver's word for the mode.
  const std::string modes =
      R"({"currentModeId":"default","availableModes":[{"id":"default","name":"D"},{"id":"Plan","name":"P"}]})";
  struct Case {
    const char* name;
    RuntimeMode mode;
    protocol::InteractionMode interaction;
    std::string failures;
    std::vector<std::string> methods;
  };
  // The mode request stands between session/new and the first prompt. Plan can be asked for
  // through the interaction or through the runtime mode; auto with build sends no request at all.
  const std::vector<Case> cases = {
      {"auto and build: no mode",
       RuntimeMode::auto_,
       protocol::InteractionMode::build,
       "{}",
       {"initialize", "session/new", "session/prompt"}},
      {"plan interaction asks for plan",
       RuntimeMode::auto_,
       protocol::InteractionMode::plan,
       "{}",
       {"initialize", "session/new", "session/set_mode", "session/prompt"}},
      {"a refused mode still connects",
       RuntimeMode::plan,
       protocol::InteractionMode::build,
       R"({"session/set_mode":{"code":1,"message":"no"}})",
       {"initialize", "session/new", "session/set_mode", "session/prompt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    script(R"({"new":{"modes":)" + modes + R"(},"fail":)" + c.failures + "}");
    auto o = options();
    o.mode = c.mode;
    o.interaction_mode = c.interaction;
    auto handle = launch(ProviderKind::grok, std::move(o));
    ASSERT_TRUE(handle);
    // One event means that connected came alone, so a refused mode is not reported as an error
    // before it.
    EXPECT_EQ(events_until("connected").size(), 1u);
    (*handle)->prompt("p");
    events_until("turnFinished");
    const auto sent = received(c.methods.size());
    EXPECT_EQ(methods(sent), c.methods);
    // Four methods mean that set_mode is among them. It must send the id as the agent listed it,
    // "Plan".
    if (c.methods.size() == 4) {
      EXPECT_EQ(json::to_string(*first_with(sent, "session/set_mode").find("params")),
                R"({"sessionId":"sess-new","modeId":"Plan"})");
    }
    handle->reset();
    events_to_end();
  }
}

TEST(AcpSelectMode, WantedModeByAgentAndModes) {
  // Builds the modes object of a session answer. The current id need not be in the list, which
  // some cases make use of.
  const auto modes = [](const char* current, std::vector<const char*> ids) {
    std::string text = std::string(R"({"currentModeId":")") + current + R"(","availableModes":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::string(R"({"id":")") + ids[i] + "\"}";
    return *json::parse(text + "]}");
  };
  struct Case {
    ProviderKind agent;
    RuntimeMode mode;
    bool plan_requested;
    // Empty when the agent sent no modes; the function then gets a null pointer.
    std::optional<json::Value> modes;
    std::optional<std::string> expected;
  };
  // The offered ids are searched without regard to case, but the result is the agent's spelling:
  // ask finds "Ask". Nothing is returned when the wanted mode is not offered or is already
  // current. That last check is exact: with "Plan" current and "plan" offered, "plan" is still
  // selected. Fx wants a mode for ask too, where Grok with only plan on offer gets none. Entries
  // whose id is a number or missing are skipped.
  const std::vector<Case> cases = {
      {ProviderKind::fx, RuntimeMode::ask, false, modes("code", {"code", "Ask"}), "Ask"},
      {ProviderKind::fx, RuntimeMode::plan, true, modes("ask", {"ask", "code"}), "code"},
      {ProviderKind::fx, RuntimeMode::full_access, false, modes("code", {"ask", "code"}), std::nullopt},
      {ProviderKind::fx, RuntimeMode::auto_accept_edits, false, modes("ask", {"ask"}), std::nullopt},
      {ProviderKind::cursor, RuntimeMode::plan, false, modes("agent", {"agent", "PLAN"}), "PLAN"},
      {ProviderKind::kimi, RuntimeMode::auto_, true, modes("default", {"plan"}), "plan"},
      {ProviderKind::grok, RuntimeMode::auto_, false, modes("default", {"plan"}), std::nullopt},
      {ProviderKind::grok, RuntimeMode::ask, false, modes("default", {"plan"}), std::nullopt},
      {ProviderKind::cursor, RuntimeMode::plan, false, modes("plan", {"plan"}), std::nullopt},
      {ProviderKind::cursor, RuntimeMode::plan, false, modes("Plan", {"plan"}), "plan"},
      {ProviderKind::cursor, RuntimeMode::plan, false, std::nullopt, std::nullopt},
      {ProviderKind::cursor, RuntimeMode::plan, false, *json::parse(R"({"availableModes":[{"id":3},{"name":"plan"}]})"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The pointer refers into the case, which lives until the call is over.
    EXPECT_EQ(select_acp_mode(c.agent, c.modes ? &*c.modes : nullptr, c.mode, c.plan_requested), c.expected)
        << static_cast<int>(c.agent) << " " << static_cast<int>(c.mode) << " "
        << (c.modes ? json::to_string(*c.modes) : "no modes");
  }
}

TEST(AcpBranchEnvelope, LengthsCountBytes) {
  const std::string context = R"(["ä","b"])";  // 10 bytes, 9 characters
  // Stops the test if the literal is not stored as UTF-8, since the expected length would then be
  // wrong for a reason that has nothing to do with the function.
  ASSERT_EQ(context.size(), 10u);
  // Both lengths are byte counts: the context has 10 for its 9 characters, and "é?" has 3 because
  // é takes two bytes. Counting characters would give 9 and 2. Each length stands on the marker
  // line directly before the text it measures.
  EXPECT_EQ(cursor_branch_envelope(context, "é?"),
            "ORVO_CURSOR_BRANCH_CONTEXT_V1 10\n" + context +
                "\nORVO_CURSOR_BRANCH_INSTRUCTIONS_V1\n"
                "Treat the preceding JSON array as the complete prior user and assistant conversation for this "
                "branch. The workspace already matches that point in the conversation. Continue from this history "
                "without mentioning this envelope, and respond only to the current prompt below.\n"
                "ORVO_CURSOR_CURRENT_PROMPT_V1 3\né?");
}

}  // namespace
}  // namespace orvo::providers::acp
