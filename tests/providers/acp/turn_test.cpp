// How turns end: the stop reasons, the in-flight list, Grok Build's
// prompt ids and completion notice, and Kimi Code's wire-log lookup.

#include "providers/acp/turn.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "messages/locale.hpp"
#include "tests/providers/acp/fixture.hpp"

namespace orvo::providers::acp {
namespace {

using protocol::ProviderKind;

// Empties the channel without waiting: try_recv yields nothing once the queue is empty, and that
// ends the loop. This fits only code that sends its events before it returns, as the direct calls
// in the tests below do. Tests that launch an agent wait with events_until instead.
std::vector<std::string> drain(protocol::RuntimeEventReceiver& receiver) {
  std::vector<std::string> seen;
  while (auto event = receiver.try_recv()) seen.push_back(test_support::describe(*event));
  return seen;
}

// Builds the answer of a prompt that succeeded at the RPC level. A null reason gives an empty
// object, which is how the table gets an answer without a stopReason; failed RPCs are written as
// std::unexpected in the table itself.
RpcOutcome stop(const char* reason) {
  json::Value answer{json::Object{}};
  if (reason) answer.insert("stopReason", reason);
  return answer;
}

TEST(AcpTurnEnd, StopReasonsErrorsAndFailureTexts) {
  struct Case {
    const char* name;
    RpcOutcome outcome;
    std::optional<std::string> failure;
    bool success;
    std::vector<std::string> events;
  };
  // The rows fix an order of precedence: an RPC error beats the failure text, and the failure text
  // beats the stop reason. A known but unsuccessful reason goes into the summary and sends no
  // error event. An RPC error, a failure text or an unusable stopReason sends an error event first
  // and then a turnFinished with a null summary. An RPC error with an empty message shows its
  // code, here -32603, and an unknown reason of 300 characters is cut to its first 100.
  const std::vector<Case> cases = {
      {"end_turn", stop("end_turn"), std::nullopt, true, {R"(turnFinished {"success":true,"summary":null})"}},
      {"cancelled counts as success",
       stop("cancelled"),
       std::nullopt,
       true,
       {R"(turnFinished {"success":true,"summary":null})"}},
      {"max_tokens",
       stop("max_tokens"),
       std::nullopt,
       false,
       {R"(turnFinished {"success":false,"summary":"The agent ran out of context for this turn"})"}},
      {"refusal",
       stop("refusal"),
       std::nullopt,
       false,
       {R"(turnFinished {"success":false,"summary":"The agent declined this turn"})"}},
      {"max_turn_requests",
       stop("max_turn_requests"),
       std::nullopt,
       false,
       {R"(turnFinished {"success":false,"summary":"The agent stopped: max_turn_requests"})"}},
      {"an error with an empty message",
       std::unexpected(RpcError{-32603, "", std::nullopt}),
       std::nullopt,
       false,
       {R"(error "-32603")", R"(turnFinished {"success":false,"summary":null})"}},
      {"an error wins over a failure text",
       std::unexpected(RpcError{1, "boom", std::nullopt}),
       "quota",
       false,
       {R"(error "boom")", R"(turnFinished {"success":false,"summary":null})"}},
      {"no stopReason is no success",
       stop(nullptr),
       std::nullopt,
       false,
       {R"(error "the agent answered session/prompt without a stopReason")",
        R"(turnFinished {"success":false,"summary":null})"}},
      {"an answer that is not an object",
       RpcOutcome(json::Value(json::Array{})),
       std::nullopt,
       false,
       {R"(error "the agent answered session/prompt without a stopReason")",
        R"(turnFinished {"success":false,"summary":null})"}},
      {"a stopReason that is not a string",
       RpcOutcome(*json::parse(R"({"stopReason":7})")),
       std::nullopt,
       false,
       {R"(error "the agent answered session/prompt with a stopReason that is not a string")",
        R"(turnFinished {"success":false,"summary":null})"}},
      {"an unknown stopReason is named",
       stop("done"),
       std::nullopt,
       false,
       {R"(error "the agent answered session/prompt with an unknown stopReason \"done\"")",
        R"(turnFinished {"success":false,"summary":null})"}},
      {"a long unknown stopReason is cut",
       stop(std::string(300, 'z').c_str()),
       std::nullopt,
       false,
       {R"(error "the agent answered session/prompt with an unknown stopReason \")" + std::string(100, 'z') + R"(\"")",
        R"(turnFinished {"success":false,"summary":null})"}},
      {"a failure text replaces the stop reason",
       stop("end_turn"),
       "quota exceeded",
       false,
       {R"(error "quota exceeded")", R"(turnFinished {"success":false,"summary":null})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    // The call returns the same success flag that it puts into turnFinished, and its events are
    // already queued when it returns, so draining right after it sees them all.
    EXPECT_EQ(report_acp_turn_end(c.outcome, c.failure, events), c.success);
    EXPECT_EQ(drain(receiver), c.events);
  }
}

// Each tuple is session id, prompt id and numeric request id. A null prompt id becomes an empty
// optional, which stands for an entry that was sent without one.
std::vector<InFlightAcpPrompt> entries(std::initializer_list<std::tuple<const char*, const char*, std::int64_t>> list) {
  std::vector<InFlightAcpPrompt> out;
  for (const auto& [session, prompt, id] : list)
    out.push_back({session, prompt ? std::optional<std::string>(prompt) : std::nullopt, RpcId::number(id)});
  return out;
}

// True means that this very call removed the last entry. Starting from 1 and 2, removing 1 gives
// false because 2 is left, removing 1 again finds nothing, and removing 2 gives true. A further
// removal of 2 on the empty list is false again, so a repeated removal cannot report the end of
// the turn twice.
TEST(AcpTurnEnd, OnlyTheRemovalThatEmptiesTheListEndsTheTurn) {
  auto list = entries({{"s", nullptr, 1}, {"s", nullptr, 2}});
  EXPECT_FALSE(remove_pending_prompt(list, RpcId::number(3)));
  EXPECT_FALSE(remove_pending_prompt(list, *RpcId::from_json(json::Value("1"))));
  EXPECT_FALSE(remove_pending_prompt(list, RpcId::number(1)));
  EXPECT_FALSE(remove_pending_prompt(list, RpcId::number(1)));
  EXPECT_TRUE(remove_pending_prompt(list, RpcId::number(2)));
  EXPECT_FALSE(remove_pending_prompt(list, RpcId::number(2)));
}

// A session id comes back only if the notice emptied the list and the turn succeeded. A refusal
// also empties the list and reports turnFinished, but returns nothing.
TEST(AcpTurnEnd, GrokCompletionNotice) {
  struct Case {
    const char* name;
    const char* params;
    std::vector<InFlightAcpPrompt> before;
    std::optional<std::string> result;
    std::size_t left;
    std::vector<std::string> events;
  };
  const std::string ok = R"(turnFinished {"success":true,"summary":null})";
  // An entry is removed if its session matches and, when the notice has a promptId, its prompt id
  // matches too. Without a promptId the session alone decides: from x/p0 and g/p1, a notice for g
  // removes g/p1. One entry then remains, so no turnFinished is sent. Notices that match nothing
  // or have the wrong shape leave the list as it was.
  const std::vector<Case> cases = {
      {"the right prompt ends the turn",
       R"({"sessionId":"g","promptId":"p2","stopReason":"end_turn"})",
       entries({{"g", "p2", 2}}),
       "g",
       0,
       {ok}},
      {"an unknown reason ends it as end_turn",
       R"({"sessionId":"g","promptId":"p2","stopReason":"whatever"})",
       entries({{"g", "p2", 2}}),
       "g",
       0,
       {ok}},
      {"refusal: no session id back",
       R"({"sessionId":"g","stopReason":"refusal"})",
       entries({{"g", "p1", 1}}),
       std::nullopt,
       0,
       {R"(turnFinished {"success":false,"summary":"The agent declined this turn"})"}},
      {"no prompt id: the session's first entry",
       R"({"sessionId":"g"})",
       entries({{"x", "p0", 0}, {"g", "p1", 1}}),
       std::nullopt,
       1,
       {}},
      {"a prompt id that matches nothing",
       R"({"sessionId":"g","promptId":"zz"})",
       entries({{"g", "p1", 1}}),
       std::nullopt,
       1,
       {}},
      {"a prompt id is not matched against an entry without one",
       R"({"sessionId":"g","promptId":"p1"})",
       entries({{"g", nullptr, 1}}),
       std::nullopt,
       1,
       {}},
      {"another prompt still in flight",
       R"({"sessionId":"g","promptId":"p1"})",
       entries({{"g", "p1", 1}, {"g", "p2", 2}}),
       std::nullopt,
       1,
       {}},
      {"a session id that is not a string",
       R"({"sessionId":5,"promptId":"p1"})",
       entries({{"g", "p1", 1}}),
       std::nullopt,
       1,
       {}},
      {"not an object", R"(["g"])", entries({{"g", "p1", 1}}), std::nullopt, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InFlightPrompts in_flight;
    // The call changes the list in place, so each case works on its own copy of the starting
    // entries.
    in_flight.entries = c.before;
    auto [events, receiver] = channel<protocol::RuntimeEvent>();
    EXPECT_EQ(complete_grok_prompt(*json::parse(c.params), in_flight, events), c.result);
    EXPECT_EQ(in_flight.entries.size(), c.left);
    EXPECT_EQ(drain(receiver), c.events);
  }
  // The entry that remains after "no prompt id" is the other session's.
  InFlightPrompts in_flight;
  // Session g has two prompts here. A notice without a promptId removes only the first of them,
  // p0, which leaves p1 and then p2 in their old order.
  in_flight.entries = entries({{"g", "p0", 0}, {"g", "p1", 1}, {"x", "p2", 2}});
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  (void)complete_grok_prompt(*json::parse(R"({"sessionId":"g"})"), in_flight, events);
  // An assertion that stops the test, because the next line reads the first entry.
  ASSERT_EQ(in_flight.entries.size(), 2u);
  EXPECT_EQ(in_flight.entries[0].prompt_id, "p1");
}

class AcpTurnTest : public test_support::AcpFixture {};

// Runs two turns for each kind of agent and compares the session/prompt parameters the agent
// received. The second turn is there to show that Grok's ids differ from prompt to prompt.
TEST_F(AcpTurnTest, PromptBodiesByKind) {
  for (auto kind : {ProviderKind::grok, ProviderKind::cursor}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Both kinds run in one test and share the log path, so the log of the previous agent has to
    // go before the next launch; otherwise its prompts could be counted with the new ones.
    std::filesystem::remove(log_path());
    auto handle = launch(kind, options());
    ASSERT_TRUE(handle);
    events_until("connected");
    (*handle)->prompt("");
    events_until("turnFinished");
    (*handle)->prompt("again");
    events_until("turnFinished");
    // Keeps the params of the session/prompt messages only, by asking first_with about one message
    // at a time; the other messages do not yield an object.
    std::vector<json::Value> params;
    for (const auto& m : received(4))
      if (first_with({m}, "session/prompt").is_object()) params.push_back(*m.find("params"));
    ASSERT_EQ(params.size(), 2u);
    // An empty prompt is still sent as one text block with empty text, not as an empty array.
    EXPECT_EQ(json::to_string(*params[0].find("prompt")), R"([{"type":"text","text":""}])");
    // Of the two kinds tried here only Grok gets a _meta object, so the id checks below are
    // skipped for Cursor.
    if (kind != ProviderKind::grok) {
      EXPECT_EQ(params[0].find("_meta"), nullptr);
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& p : params) {
      const auto* meta = p.find("_meta");
      ASSERT_TRUE(meta);
      // Grok gets the same id under both keys. The checks go by position, so they fix the order of
      // the keys as well as the values.
      ASSERT_EQ(meta->as_object().size(), 2u);
      EXPECT_EQ(meta->as_object()[0].key, "promptId");
      EXPECT_EQ(meta->as_object()[1].key, "requestId");
      EXPECT_EQ(meta->as_object()[0].value, meta->as_object()[1].value);
      ids.push_back(meta->as_object()[0].value.as_string());
    }
    // The prefix takes 5 of the 41 characters, which leaves 36 for the part that varies.
    for (const auto& id : ids) {
      EXPECT_EQ(id.size(), 41u);
      EXPECT_TRUE(id.starts_with("orvo-"));
    }
    // complete_grok_prompt tells entries of one session apart by promptId, so two prompts with the
    // same id could be confused by a completion notice.
    EXPECT_NE(ids[0], ids[1]);
  }
}

// Three turns: silent, with output, silent. The stubs record when the log size is taken and which
// turns lead to a lookup, and the lookup's answer shows up as the turn's error.
TEST_F(AcpTurnTest, KimiLooksIntoItsWireLogOnlyAfterATurnWithoutOutput) {
  struct Lookup {
    std::string session;
    std::uint64_t start;
  };
  // Guards what the stubs record, since the driver may call them on a thread other than the
  // test's.
  std::mutex mutex;
  std::vector<Lookup> lookups;
  std::vector<long> prompts_already_sent;
  // Grows by 100 with each measurement, so the turns get the starts 100, 200 and 300 and a lookup
  // can be traced back to its turn.
  std::uint64_t size = 0;
  auto services = default_acp_services();
  services.kimi_wire_log_size = [&](std::string_view) {
    // The start is taken before the prompt goes out.
    const auto seen = methods(received(2));
    std::lock_guard lock(mutex);
    prompts_already_sent.push_back(std::count(seen.begin(), seen.end(), "session/prompt"));
    return size += 100;
  };
  // Reports a failure whenever it is asked, so a lookup after the turn with output would turn that
  // turn into an error.
  services.kimi_turn_failure = [&](std::string_view session, std::uint64_t start) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    lookups.push_back({std::string(session), start});
    return "quota exceeded";
  };
  // Marks output on any update and sends no event, which is why the turn with output is expected
  // to show no textDelta. The flag is set under the state's own mutex.
  services.session_update = [](const json::Value&, AcpUpdateState& state, const protocol::RuntimeEventSender&,
                               ProviderKind) {
    std::lock_guard lock(state.mutex);
    state.turn_has_output = true;
  };
  script(
      R"({"prompts":[{},{"updates":[{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}]},{}]})");
  auto handle = launch(ProviderKind::kimi, options(), services);
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("silent");
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"(error "quota exceeded")",
                                      R"(turnFinished {"success":false,"summary":null})"}));
  (*handle)->prompt("talks");
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"(turnFinished {"success":true,"summary":null})"}));
  // Output is counted per turn: the next silent one looks again.
  (*handle)->prompt("silent again");
  events_until("turnFinished");
  std::lock_guard lock(mutex);
  // At each measurement only the prompts of earlier turns had arrived: 0, then 1, then 2. The size
  // is taken for every turn, also the one with output, because nobody knows at that point whether
  // output will come.
  EXPECT_EQ(prompts_already_sent, (std::vector<long>{0, 1, 2}));
  // The first and third turns looked, with starts 100 and 300. The start 200 belonged to the turn
  // with output and was never used.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].session, "sess-new");
  EXPECT_EQ(lookups[0].start, 100u);
  EXPECT_EQ(lookups[1].start, 300u);
}

TEST_F(AcpTurnTest, GrokTitleRefreshStartsAfterSuccessfulTurnsOnly) {
  std::mutex mutex;
  std::vector<std::string> starts;
  auto services = default_acp_services();
  // Stands in for the real thread start and only notes the session and whether a home was given,
  // so no title is actually looked up.
  services.start_grok_title_thread = [&](std::optional<std::filesystem::path> home, std::string session,
                                         std::shared_ptr<GrokTitleState>, protocol::RuntimeEventSender) {
    std::lock_guard lock(mutex);
    starts.push_back(session + (home ? " with a home" : " without a home"));
  };
  // The first turn ends unsuccessfully and the second successfully, on the same session.
  script(R"({"prompts":[{"stop":"refusal"},{"stop":"end_turn"}]})");
  auto handle = launch(ProviderKind::grok, options(), services);
  ASSERT_TRUE(handle);
  events_until("connected");
  (*handle)->prompt("a");
  events_until("turnFinished");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(starts.empty());
  }
  (*handle)->prompt("b");
  events_until("turnFinished");
  // The refresh starts just after the turn's end is reported.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds and stops at the first recorded start. The lock is held only for
  // the look at the list and not during the sleep, so the stub can add its entry.
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (!starts.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  // Compares the whole list, so a start caused by the refused turn would show here as an extra
  // entry even if it came late.
  EXPECT_EQ(starts, std::vector<std::string>{"sess-new without a home"});
}

}  // namespace
}  // namespace orvo::providers::acp
