/*
 * Runs the driver against a scripted fake agent and checks both ends: the events the caller sees
 * and the commands the agent receives. Start-up asks for the state, applies an optional session
 * switch, model and thinking level, then asks for the state again and for usage; prompts made
 * meanwhile wait for it. Tests then send prompts, steers, cancels and changed options. Scripted
 * lists answer the calls of a command in order, so rows have to count the calls start-up makes,
 * such as two get_state. The session file reader is also tested alone.
 */
#include "tests/providers/pi/fixture.hpp"

#include "providers/pi/session_file.hpp"

namespace orvo::providers::pi::test {
namespace {

constexpr const char* kApproves = R"("help":{"approve":true})";

// Puts the help member and further members into one JSON object. `rest` comes without outer
// braces; an empty one gives {"help":{"approve":true}} with no stray comma.
std::string with_help(const std::string& rest = "") {
  return "{" + std::string(kApproves) + (rest.empty() ? "" : "," + rest) + "}";
}

// With no cursor, model or effort to apply, nothing goes between the two state requests. The ids
// count up from orvo-1 in the order of sending.
TEST_F(PiFixture, PiStartUpAsksForTheStateTwice) {
  script(with_help());
  ASSERT_TRUE(start(false, options()));
  auto seen = events_until("usageUpdated");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with(R"(connected {"provider":"pi","sessionId":"s)")) << seen[0];
  EXPECT_EQ(seen[1], R"(usageUpdated {"contextTokens":null,"contextWindow":100000})");
  auto lines = stdin_lines(3);
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"get_state","id":"orvo-1"})",
                                             R"({"type":"get_state","id":"orvo-2"})",
                                             R"({"type":"get_session_stats","id":"orvo-3"})"}));
}

TEST_F(PiFixture, OhMyPiStartUpNegotiatesResumesAndSelects) {
  script(with_help());
  auto o = options();
  o.provider_cursor = protocol::OhMyPiResumeCursor{"old", home() / "old.jsonl"};
  // Spaces around the model are dropped and the first slash splits it: provider fake, and model
  // a/b with its own slash kept.
  o.model = " fake/a/b ";
  o.reasoning_effort = "high";
  ASSERT_TRUE(start(true, std::move(o)));
  auto seen = events_until("connected");
  EXPECT_EQ(seen.back(), R"(connected {"provider":"ohMyPi","sessionId":"old","sessionFile":")" +
                             (home() / "old.jsonl").string() + "\"}");
  // The switch comes before model and level, so both are set in the resumed session, and the
  // second get_state follows all three. With the negotiation in front this makes seven commands,
  // where a plain Pi start has three.
  EXPECT_EQ(commands(7), (std::vector<std::string>{"negotiate_protocol protocolVersion=2", "get_state",
                                                   "switch_session sessionPath=" + (home() / "old.jsonl").string(),
                                                   "set_model provider=fake modelId=a/b",
                                                   "set_thinking_level level=high", "get_state",
                                                   "get_session_stats"}));
  EXPECT_EQ(stdin_lines(1).front(), R"({"type":"negotiate_protocol","protocolVersion":2,"id":"orvo-1"})");
}

struct StartFailureCase {
  const char* name;
  bool oh_my_pi;
  const char* commands;  // the script's "commands"
  std::vector<std::string> events;
};

class PiStartFailures : public PiFixture, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(PiStartFailures, EndTheDriver) {
  script(with_help(std::string(R"("commands":)") + GetParam().commands));
  auto o = options();
  o.provider_cursor = protocol::PiResumeCursor{"old", home() / "old.jsonl"};
  // The cursor's type has to match the product, so Oh My Pi replaces the one set for Pi.
  if (GetParam().oh_my_pi) o.provider_cursor = protocol::OhMyPiResumeCursor{"old", home() / "old.jsonl"};
  auto handle = start(GetParam().oh_my_pi, std::move(o));
  ASSERT_TRUE(handle);
  // Waits for the start-up and is never written.
  handle->prompt("never sent");
  // Reads until the driver has ended, so the row is compared with the whole event stream and an
  // extra event would show.
  auto seen = events_to_end();
  EXPECT_EQ(seen, GetParam().events);
  for (const auto& line : stdin_lines(1)) EXPECT_EQ(line.find("never sent"), std::string::npos);
}

// The rows end alike: an error with the reason, a failed turnFinished although no turn began, and
// processExited. The numeric id sits in the second get_state answer, so the first passes; an id
// has to be a string, and this error comes without "Could not initialize" in front.
INSTANTIATE_TEST_SUITE_P(
    StartUp, PiStartFailures,
    ::testing::Values(
        StartFailureCase{"switch_cancelled", true, R"({"switch_session":[{"data":{"cancelled":true}}]})",
                         {R"(error "Could not initialize Oh My Pi: Oh My Pi session switch was cancelled")",
                          R"(turnFinished {"success":false,"summary":"Oh My Pi could not initialize this session"})",
                          "processExited"}},
        StartFailureCase{"call_fails", false, R"({"get_state":[{"success":false,"error":"not ready"}]})",
                         {R"(error "Could not initialize Pi: not ready")",
                          R"(turnFinished {"success":false,"summary":"Pi could not initialize this session"})",
                          "processExited"}},
        StartFailureCase{"numeric_session_id", false, R"({"get_state":[{},{"data":{"sessionId":7}}]})",
                         {R"(error "Pi did not report a session ID")",
                          R"(turnFinished {"success":false,"summary":"Pi could not initialize this session"})",
                          "processExited"}}),
    [](const auto& row) { return std::string(row.param.name); });

struct UsageCase {
  const char* name;
  const char* stats;  // get_session_stats data, or null for a failure
  const char* model;  // the state's model
  const char* usage;  // the usageUpdated payload, or null for none
};

class PiStartUsage : public PiFixture, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(PiStartUsage, FallsBackToTheModel) {
  const std::string stats = GetParam().stats ? std::string(R"({"data":)") + GetParam().stats + "}"
                                             : R"({"success":false,"error":"no stats"})";
  script(with_help(std::string(R"("state":{"model":)") + GetParam().model + R"(},"commands":{"get_session_stats":[)" +
                   stats + "]}"));
  ASSERT_TRUE(start(false, options()));
  events_until("connected");
  // Collects for a fixed time instead of waiting for an event by name, since the row
  // nothing_anywhere expects none.
  auto rest = events_for(500ms);
  if (!GetParam().usage) {
    EXPECT_TRUE(rest.empty()) << rest.front();
    return;
  }
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), std::string("usageUpdated ") + GetParam().usage);
}

// The window comes from the stats when it is above zero. A zero window falls back to the model's
// only when the stats have no tokens: tokens 5000 with window 0 give 5000 and null, although the
// model says 200000, while null tokens with window 0 give null and 200000. Zero tokens are a real
// count and are sent as 0. With neither tokens nor a window above zero there is no event, and
// failed stats still leave the model's window.
INSTANTIATE_TEST_SUITE_P(
    Windows, PiStartUsage,
    ::testing::Values(
        UsageCase{"no_context_usage", "{}", R"({"contextWindow":200000})",
                  R"({"contextTokens":null,"contextWindow":200000})"},
        UsageCase{"zero_window_with_tokens", R"({"contextUsage":{"tokens":5000,"contextWindow":0}})",
                  R"({"contextWindow":200000})", R"({"contextTokens":5000,"contextWindow":null})"},
        UsageCase{"zero_window_without_tokens", R"({"contextUsage":{"tokens":null,"contextWindow":0}})",
                  R"({"contextWindow":200000})", R"({"contextTokens":null,"contextWindow":200000})"},
        UsageCase{"stats_window_wins", R"({"contextUsage":{"tokens":12,"contextWindow":64000}})",
                  R"({"contextWindow":200000})", R"({"contextTokens":12,"contextWindow":64000})"},
        UsageCase{"nothing_anywhere", "{}", R"({"contextWindow":0})", nullptr},
        UsageCase{"zero_tokens_count", R"({"contextUsage":{"tokens":0}})", "null",
                  R"({"contextTokens":0,"contextWindow":null})"},
        UsageCase{"stats_fail", nullptr, R"({"contextWindow":32000})",
                  R"({"contextTokens":null,"contextWindow":32000})"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PiFixture, SessionNameIsSentAsWritten) {
  // The name's two leading spaces and one trailing space have to reach the event; nothing is
  // trimmed.
  script(with_help(R"("state":{"sessionName":"  Fix the build "},"commands":{"get_state":[{},{},{"data":{"sessionId":"x","sessionName":"  "}}]})"));
  ASSERT_TRUE(start(false, options()));
  EXPECT_EQ(events_until("autoTitleUpdated").back(), R"(autoTitleUpdated "  Fix the build ")");
}

// Goes through a whole turn, a refused prompt, two steers and a cancel. By the order of the
// scripted answers the first prompt and the first steer succeed, while the second ones and the
// abort fail.
TEST_F(PiFixture, TurnRoadAndCommandFailures) {
  script(with_help(
      R"("commands":{"steer":[{},{"success":false,"error":"no turn"}],"abort":[{"success":false,"error":"stuck"}],)"
      R"("prompt":[{},{"success":false,"error":"busy"}]},)"
      R"("prompt":{"ask":[{"out":{"type":"extension_ui_request","id":"u1","method":"confirm"}},{"reply":true}]})"));
  auto handle = start(false, options());
  ASSERT_TRUE(handle);
  events_until("usageUpdated");
  handle->prompt("ask");
  // The full list shows that the agent's confirm request raises no event. The driver answers it
  // itself with cancelled, which the search in the agent's input below finds.
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"(textDelta "Echo: ask")",
                                      R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                                      R"(turnFinished {"success":true,"summary":null})"}));
  handle->prompt("second");
  // A refused prompt has no turnStarted but still gets a turnFinished, so a caller waiting for the
  // end is released.
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{R"(error "Pi rejected the prompt: busy")",
                                      R"(turnFinished {"success":false,"summary":"Pi rejected the prompt before it ran"})"}));
  handle->steer("left");
  handle->steer("right");
  handle->cancel();
  EXPECT_EQ(events_until("error"), (std::vector<std::string>{R"(steerAccepted {"message":"left"})",
                                                            R"(steerRejected {"message":"right","reason":"no turn"})",
                                                            R"(error "Could not stop Pi: stuck")"}));
  auto lines = stdin_lines(9);
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"type":"extension_ui_response","id":"u1","cancelled":true})"),
            lines.end());
}

// Turns as the published Pi runs them, scripted for Pi and Oh My Pi alike:
// each row's events from its first prompt to the end of its turn, with
// "{name}" for the product.
struct TurnRow {
  const char* name;
  const char* script;
  std::function<void(PiFixture&, PiDriverHandle&)> during;  // after the first text
  // Events of the turn in this order, others between them allowed; the
  // last is the turn's end.
  std::vector<std::string> expected;
};

// GoogleTest finds this function through the type's namespace and prints the row's name; without
// it the row would show as raw bytes.
void PrintTo(const TurnRow& row, std::ostream* out) { *out << row.name; }

class PiTurnRows : public PiFixture, public ::testing::WithParamInterface<std::tuple<TurnRow, bool>> {};

// Joins the events from before and after `during` and walks them once: an event counts when it
// equals the next expected line, and others are skipped. For prompt_during_turn the walk passes
// over everything up to "Echo: second", then goes on to turnFinished. The ends are counted
// separately because the walk would pass over an extra one.
TEST_P(PiTurnRows, EndTheTurnOnce) {
  const auto& [row, oh_my_pi] = GetParam();
  script(with_help(row.script));
  auto handle = start(oh_my_pi, options());
  ASSERT_TRUE(handle);
  events_until("usageUpdated");
  handle->prompt("first");
  auto seen = events_until(row.during ? "textDelta" : "turnFinished");
  if (row.during) {
    row.during(*this, *handle);
    auto rest = events_until("turnFinished");
    seen.insert(seen.end(), rest.begin(), rest.end());
  }
  std::vector<std::string> expected;
  for (auto line : row.expected) {
    const std::string name = oh_my_pi ? "Oh My Pi" : "Pi";
    for (auto at = line.find("{name}"); at != std::string::npos; at = line.find("{name}"))
      line.replace(at, 6, name);
    expected.push_back(std::move(line));
  }
  std::vector<std::string> found;
  for (const auto& e : seen)
    if (found.size() < expected.size() && e == expected[found.size()]) found.push_back(e);
  EXPECT_EQ(found, expected) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), expected.back());
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& e) { return e.starts_with("turnFinished"); }), 1);
  // Nothing of the turn comes after its end.
  handle->prompt("after");
  // Reads on from the end of the first turn, so a late event of that turn would stand in front of
  // turnStarted here.
  auto next = events_until("turnFinished");
  EXPECT_EQ(next.front(), "turnStarted");
  EXPECT_EQ(next.back(), R"(turnFinished {"success":true,"summary":null})");
}

// Four rows run for both products, which makes eight tests with names such as cancel_oh_my_pi.
// `slow` keeps a turn running long enough to act on it. In refused_during_turn the third prompt
// answer serves the prompt sent after the turn.
INSTANTIATE_TEST_SUITE_P(
    Published, PiTurnRows,
    ::testing::Combine(
        ::testing::Values(
            // The model request failed: no error update, only the reason.
            TurnRow{"model_error", R"("prompt":{"first":[{"fail":"400 The fake model was told to fail (ERR400)."}]})",
                    nullptr,
                    {R"(error "400 The fake model was told to fail (ERR400).")",
                     R"(turnFinished {"success":false,"summary":"{name} could not complete this turn"})"}},
            TurnRow{"cancel", R"("prompt":{"first":[{"slow":30}]})",
                    [](PiFixture&, PiDriverHandle& handle) { handle.cancel(); },
                    {R"(turnFinished {"success":false,"summary":null})"}},
            // Queued by Pi and answered inside the running turn.
            TurnRow{"prompt_during_turn", R"("prompt":{"first":[{"slow":30}]})",
                    [](PiFixture&, PiDriverHandle& handle) { handle.prompt("second"); },
                    {R"(textDelta "Echo: second")", R"(turnFinished {"success":true,"summary":null})"}},
            // A refusal leaves the running turn to end by itself.
            TurnRow{"refused_during_turn",
                    R"("prompt":{"first":[{"slow":30}]},"commands":{"prompt":[{},{"success":false,"error":"busy"},{}]})",
                    [](PiFixture&, PiDriverHandle& handle) {
                      handle.prompt("second");
                      // Ends the turn that the refusal left running. Only this turnFinished is
                      // due: a refusal during a turn must not add the failed one that a refusal
                      // outside a turn gives.
                      handle.cancel();
                    },
                    {R"(error "{name} rejected the prompt: busy")", R"(turnFinished {"success":false,"summary":null})"}}),
        ::testing::Bool()),
    [](const auto& row) {
      return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "_oh_my_pi" : "_pi");
    });

// An extension command that asks a question holds Pi's answer to the
// prompt until the dialog is answered; the reader answers it at once.
TEST_F(PiFixture, DialogOfACommandIsAnsweredWhileThePromptWaits) {
  script(with_help(R"("commands":{"prompt":[{"dialog":"confirm"}]})"));
  auto timings = quick_timings();
  // Longer than the fake waits for the answer: only an answer written while
  // the prompt call waits lets the fake see it.
  timings.rpc_timeout = 60s;
  // Each product has a round of its own. The log is removed at the end of it, so an entry of the
  // first round cannot satisfy the wait of the second.
  for (bool oh_my_pi : {false, true}) {
    SCOPED_TRACE(oh_my_pi ? "Oh My Pi" : "Pi");
    auto handle = start(oh_my_pi, options(), {.computer_use = {}, .timings = timings});
    ASSERT_TRUE(handle);
    events_until("usageUpdated");
    handle->prompt("/ask");
    EXPECT_EQ(events_until("turnFinished").back(), R"(turnFinished {"success":true,"summary":null})");
    auto entries = log_entries([](const auto& all) {
      std::size_t asked = 0;
      for (const auto& e : all) asked += e.find("dialog") != nullptr;
      return asked >= 1;
    });
    for (const auto& e : entries)
      if (const auto* answered = e.find("answered")) {
        EXPECT_TRUE(answered->as_bool());
        break;
      }
    ::unlink(log_path().c_str());
  }
}

// How Pi 0.73.1 orders its answer to a prompt against the run the prompt
// starts: a plain prompt, a template, a skill and an extension command that
// sends a message are answered just before their run's agent_start; an
// extension command is answered once it ran, so one that waits for the run
// it started is answered after the run, and one that starts none is
// answered with nothing after it. Each row: every event from the prompt on.
struct PromptRunRow {
  const char* name;
  const char* script;
  std::vector<std::string> expected;
};

void PrintTo(const PromptRunRow& row, std::ostream* out) { *out << row.name; }

class PiPromptRuns : public PiFixture, public ::testing::WithParamInterface<PromptRunRow> {};

TEST_P(PiPromptRuns, EndEachTurnOnce) {
  const auto& row = GetParam();
  script(with_help(row.script));
  auto handle = start(false, options());
  ASSERT_TRUE(handle);
  events_until("usageUpdated");
  // The scripts list runs under the prompt's text, so an empty list for /cmd means that the prompt
  // itself starts none.
  handle->prompt("/cmd");
  std::vector<std::string> seen;
  // Waits once for each turnFinished in the row: twice for run_begins_later, once for the others.
  // The lists are then compared whole, so an extra or misplaced event fails the row.
  for (const auto& e : row.expected) {
    if (!e.starts_with("turnFinished")) continue;
    auto part = events_until("turnFinished");
    seen.insert(seen.end(), part.begin(), part.end());
  }
  EXPECT_EQ(seen, row.expected);
  // Nothing of it comes later: the next prompt's turn is whole.
  handle->prompt("after");
  EXPECT_EQ(events_until("turnFinished"),
            (std::vector<std::string>{"turnStarted", R"(textDelta "Echo: after")",
                                      R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                                      R"(turnFinished {"success":true,"summary":null})"}));
}

const std::vector<std::string> kEchoTurn = {"turnStarted", R"(textDelta "Echo: /cmd")",
                                            R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                                            R"(turnFinished {"success":true,"summary":null})"};
// A run the fake starts on its own, after the probe's answer.
const std::vector<std::string> kLateTurn = {"turnStarted", R"(textDelta "Echo: ")",
                                            R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                                            R"(turnFinished {"success":true,"summary":null})"};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// After the prompt's answer the driver asks for the state, the third get_state after the two of
// start-up. If isStreaming is true the turn stays open, and the run that follows is the prompt's
// own, with one turnFinished. If it is false the turn ends at once and a later run is a second
// turn: one event and then four, five in all. A command without a run gives turnFinished alone,
// and an extension_error adds an error without making the turn fail.
INSTANTIATE_TEST_SUITE_P(
    Orders, PiPromptRuns,
    ::testing::Values(
        PromptRunRow{"run_after_the_answer", "", kEchoTurn},
        PromptRunRow{"command_without_run", R"("commands":{"prompt":[{"dialog":"confirm"},{}]},"prompt":{"/cmd":[]})",
                     {R"(turnFinished {"success":true,"summary":null})"}},
        PromptRunRow{"failed_command",
                     R"("commands":{"prompt":[{"before":[{"out":{"type":"extension_error","error":"boom"}}]},{}]},)"
                     R"("prompt":{"/cmd":[]})",
                     {R"(error "boom")", R"(turnFinished {"success":true,"summary":null})"}},
        PromptRunRow{"run_before_the_answer", R"("commands":{"prompt":[{"before":[{"reply":true}]},{}]},"prompt":{"/cmd":[]})",
                     kEchoTurn},
        // Pi says it streams before the run's first event: the run is the
        // prompt's own.
        PromptRunRow{"run_begins_while_streaming",
                     R"("commands":{"get_state":[{},{},{"data":{"isStreaming":true},"then":[{"reply":true}]},{}]},)"
                     R"("prompt":{"/cmd":[]})",
                     kLateTurn},
        // A run that Pi begins only later (an extension that waits before
        // the run starts) is a turn of its own, not lost.
        PromptRunRow{"run_begins_later",
                     R"("commands":{"get_state":[{},{},{"data":{"isStreaming":false},"then":[{"reply":true}]},{}]},)"
                     R"("prompt":{"/cmd":[]})",
                     joined({R"(turnFinished {"success":true,"summary":null})"}, kLateTurn)}),
    [](const auto& row) { return std::string(row.param.name); });

// Pi writes a new session over a file it cannot read and answers the switch
// with it: the start fails naming both sessions, and the user's bytes stay.
TEST_F(PiFixture, ResumeOfADamagedSessionKeepsItsBytes) {
  // The first line breaks off inside a string and does not parse. The first line that does is a
  // message and not a session, which makes the file unreadable.
  const std::string damaged = "{\"type\":\"sessi\n{\"type\":\"message\",\"id\":\"m1\"}\n";
  for (bool oh_my_pi : {false, true}) {
    SCOPED_TRACE(oh_my_pi ? "Oh My Pi" : "Pi");
    const std::string name = oh_my_pi ? "Oh My Pi" : "Pi";
    const auto file = home() / (oh_my_pi ? "omp-session.jsonl" : "pi-session.jsonl");
    std::ofstream(file) << damaged;
    script(with_help());
    auto o = options();
    o.provider_cursor = protocol::PiResumeCursor{"a5d1-old", file};
    if (oh_my_pi) o.provider_cursor = protocol::OhMyPiResumeCursor{"a5d1-old", file};
    ASSERT_TRUE(start(oh_my_pi, std::move(o)));
    auto seen = events_to_end();
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(home()))
      if (entry.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    // The copy's name adds .corrupt-, which has 9 characters, and 32 more: 16 + 9 + 32 = 57 for
    // pi-session.jsonl.
    EXPECT_EQ(kept[0].filename().string().size(), file.filename().string().size() + 9 + 32);
    std::ifstream in(kept[0]);
    // The agent writes over the file itself, so the copy has to be taken before that to hold the
    // old bytes.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("error \"Could not initialize " + name + ": " + name + " opened session s")) << seen[0];
    EXPECT_NE(seen[0].find(" instead of a5d1-old; the damaged session file was copied to " + kept[0].string()),
              std::string::npos)
        << seen[0];
    EXPECT_EQ(seen[1], "turnFinished {\"success\":false,\"summary\":\"" + name + " could not initialize this session\"}");
  }
}

TEST(PiSessionFile, ReadableAsPiReadsIt) {
  struct Case {
    const char* text;
    bool readable;
  };
  // The first line that parses decides. It must be an object whose type is exactly session and
  // whose id is a string; blank lines and carriage returns do no harm. A message in front of the
  // header therefore makes the file unreadable, and so do an id of 7, a capital S, an array, or no
  // line that parses.
  for (const auto& c : {Case{R"({"type":"session","id":"a"})", true},
                        Case{"\n  \r\n{\"type\":\"session\",\"id\":\"a\"}\r\n{\"type\":\"message\"}", true},
                        // Pi skips a line it cannot parse.
                        Case{"{\"type\":\"sess\n{\"type\":\"session\",\"id\":\"a\"}", true},
                        Case{"{\"type\":\"message\",\"id\":\"m\"}\n{\"type\":\"session\",\"id\":\"a\"}", false},
                        Case{R"({"type":"session","id":7})", false}, Case{R"({"type":"Session","id":"a"})", false},
                        Case{R"(["session"])", false}, Case{"not json\n", false}, Case{"", false}}) {
    EXPECT_EQ(is_readable_pi_session(c.text), c.readable) << c.text;
  }
}

// A readable session resumes under its header's id, and no copy is made.
TEST_F(PiFixture, ResumeOfAReadableSessionMakesNoCopy) {
  const auto file = home() / "kept.jsonl";
  // The empty line in front must not hide the header. Its id equals the cursor's, so the agent
  // opens the session that was asked for.
  std::ofstream(file) << "\n{\"type\":\"session\",\"version\":3,\"id\":\"hdr-1\"}\n";
  script(with_help());
  auto o = options();
  o.provider_cursor = protocol::PiResumeCursor{"hdr-1", file};
  ASSERT_TRUE(start(false, std::move(o)));
  EXPECT_EQ(events_until("connected").back(),
            R"(connected {"provider":"pi","sessionId":"hdr-1","sessionFile":")" + file.string() + "\"}");
  for (const auto& entry : std::filesystem::directory_iterator(home()))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

TEST_F(PiFixture, OptionsAreSentOnlyWhenTheyChange) {
  // Start-up uses up the first answer of each list. After it the second set_model succeeds with a
  // window of 64000 and the third fails, as does the second set_thinking_level.
  script(with_help(R"("commands":{"set_model":[{},{"data":{"contextWindow":64000}},{"success":false,"error":"unknown model"}],)"
                   R"("set_thinking_level":[{},{"success":false,"error":"unsupported"}]})"));
  auto o = options();
  o.model = "fake/a";
  o.reasoning_effort = "low";
  auto handle = start(false, std::move(o));
  ASSERT_TRUE(handle);
  events_until("usageUpdated");
  // Each call must return true, even when the agent or the format check refuses the change
  // afterwards; those failures come as events.
  auto apply = [&](std::optional<std::string> model, std::optional<std::string> effort) {
    SessionOptions options;
    options.model = std::move(model);
    options.reasoning_effort = std::move(effort);
    EXPECT_TRUE(handle->apply_options(std::move(options)));
  };
  apply("fake/a", "low");      // as recorded: nothing
  // Forgetting the model makes the next fake/a a change again, although the agent was not told to
  // leave it.
  apply(std::nullopt, "low");  // clears the model, sends nothing
  apply("fake/a", "high");     // both sent; the level fails
  apply("fake/b", "high");     // fails, recorded anyway
  // The failed fake/b and the failed level high both count as recorded, so repeating them sends
  // nothing.
  apply("fake/b", "high");     // nothing
  apply("plain", "high");      // refused before sending
  EXPECT_EQ(events_until(R"(error "models)"),
            (std::vector<std::string>{R"(usageUpdated {"contextTokens":null,"contextWindow":64000})",
                                      R"(error "Could not change Pi's thinking level: unsupported")",
                                      R"(error "Could not switch the Pi model: unknown model")",
                                      R"(error "models must use provider/model format; received `plain`")"}));
  // Start-up sent a model and a level of its own first.
  auto sent = commands(8);
  // The five skipped commands are state, model, level, state and stats; the last three of the
  // eight are the changes.
  std::vector<std::string> changes(sent.begin() + 5, sent.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"set_model provider=fake modelId=a", "set_thinking_level level=high",
                                               "set_model provider=fake modelId=b"}));
}

// Plan interaction and the ask runtime mode are refused by the call itself. Both options carry the
// model fake/z, whose set_model would stand between start-up and the prompt if any part had been
// taken over.
TEST_F(PiFixture, OptionsOutsideFullAccessBuildAreRefused) {
  script(with_help());
  auto handle = start(true, options());
  ASSERT_TRUE(handle);
  events_until("connected");
  SessionOptions plan;
  plan.model = "fake/z";
  plan.interaction_mode = protocol::InteractionMode::plan;
  EXPECT_FALSE(handle->apply_options(plan));
  SessionOptions ask;
  ask.mode = protocol::RuntimeMode::ask;
  ask.model = "fake/z";
  EXPECT_FALSE(handle->apply_options(ask));
  // A prompt afterwards shows nothing was queued before it.
  handle->prompt("after");
  EXPECT_EQ(commands(5), (std::vector<std::string>{"negotiate_protocol protocolVersion=2", "get_state", "get_state",
                                                   "get_session_stats", "prompt message=after streamingBehavior=followUp"}));
}

TEST_F(PiFixture, PromptWaitsForTheStartUp) {
  // Holds back the usage request, the last of start-up, for 0.3 seconds. The prompt made meanwhile
  // has to come fourth, after the three start-up commands, with connected still the first event.
  script(with_help(R"("commands":{"get_session_stats":[{"delay":0.3}]})"));
  auto handle = start(false, options());
  ASSERT_TRUE(handle);
  handle->prompt("early");
  auto seen = events_until("turnFinished");
  EXPECT_TRUE(seen.front().starts_with("connected")) << seen.front();
  EXPECT_EQ(commands(4)[3], "prompt message=early streamingBehavior=followUp");
}

}  // namespace
}  // namespace orvo::providers::pi::test
