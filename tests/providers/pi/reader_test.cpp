/*
 * Feeds agent output to the reader and compares the runtime events, the replies to the agent and
 * the turn bookkeeping with literal text. There are two ways in. read_lines hands single lines to
 * read_pi_line, with a state that can be carried from one call to the next; read_pi_output sends
 * raw bytes through a pipe into read_pi_events, which also deals with responses and the end of the
 * stream. Both run on the test's own thread, so everything has arrived by the time they return and
 * try_recv is enough to collect it.
 */
#include "providers/pi/reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "providers/common/pipe_lines.hpp"
#include "tests/providers/pi/events.hpp"

namespace orvo::providers::pi {
namespace {

using test::describe;

// The first flag marks Oh My Pi, the second an agent that lists --approve. Together they decide
// what ends a turn in the rows below: kPi ends it at agent_settled and passes over agent_end,
// kPublishedPi takes either of the two, and kOhMyPi ends at agent_end and passes over
// agent_settled.
constexpr PiVariant kPi{false, true};          // lists --approve
constexpr PiVariant kPublishedPi{false, false};  // every release on npm
constexpr PiVariant kOhMyPi{true, true};

// Feeds lines to one reader state; gives the events and the lines written
// to the agent's input.
struct Run {
  std::vector<std::string> events;
  std::vector<std::string> written;
};

// Without a state the lines meet a fresh one; with one, an open turn or a known tool call lasts
// into the next call. A null ledger means that turns are not counted.
Run read_lines(PiVariant variant, const std::vector<std::string>& lines, PiReaderState* state = nullptr,
               std::shared_ptr<PiTurnLedger> turns = nullptr) {
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  platform::UniqueFd read_end(fds[0]);
  // Owns the write end from here on. Replies stay in the pipe until the loop at the end reads
  // them, so they have to fit its buffer.
  auto input = std::make_shared<PiInput>(platform::UniqueFd(fds[1]));
  PiReaderContext context{variant, input, event_sender, std::make_shared<PiPendingRequests>(), std::move(turns)};
  PiReaderState own;
  for (const auto& line : lines) read_pi_line(line, context, state ? *state : own);
  // The write end has to be closed before the pipe is read, or the read below would wait for more
  // and not return.
  input->close();
  Run run;
  while (auto event = event_receiver.try_recv()) run.events.push_back(describe(*event));
  (void)read_pipe_lines(read_end.get(), [&](std::string_view line) {
    run.written.emplace_back(line);
    return true;
  });
  return run;
}

std::vector<std::string> events(PiVariant variant, const std::vector<std::string>& lines) {
  return read_lines(variant, lines).events;
}

const std::string kStart = R"({"type":"agent_start"})";
const std::string kSettled = R"({"type":"agent_settled"})";
const std::string kEnd = R"({"type":"agent_end"})";

// One conversation and the full list of events it must give. Lists are compared whole, so an event
// too many fails a row as well, and an empty list demands silence.
struct TranslationCase {
  const char* name;
  PiVariant variant;
  // The state carries over from line to line. Text streamed as "Hel" stops the closing "Hello"
  // from being sent again, and likewise "hm" stops "hmm". When nothing was streamed, the first
  // block of either kind that is not empty is sent: of "", "one" and "two" just "one", and of "a"
  // and "b" just "a".
  std::vector<std::string> lines;
  // Usage rows show the arithmetic: a total of 0 falls back on the sum, 10 + 5 = 15, and a sum of
  // 0 gives no event. A total of 42 wins over its parts. Of -4, 2.5 and 3 the negative and the
  // fractional value are left out, which leaves 3.
  std::vector<std::string> events;
};

class PiTranslation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(PiTranslation, GivesTheseEvents) { EXPECT_EQ(events(GetParam().variant, GetParam().lines), GetParam().events); }

// An assistant error or exhausted retries fail the turn, but a later successful retry clears that,
// and an extension error is reported without touching the outcome. An abort fails the turn with no
// summary and no error event, and the next turn starts afresh. One message reports its error once:
// the "quota" of the update is not repeated at message_end, while the second message, opened by
// its own message_start, reports again. Chunks are joined before parsing, so two lines give one
// event, and a sequence that starts at index 1 is a fault.
INSTANTIATE_TEST_SUITE_P(
    Events, PiTranslation,
    ::testing::Values(
        TranslationCase{"blank_lines", kPi, {"", "  \t", "\xe2\x80\x83"}, {}},
        TranslationCase{"one_start_per_turn",
                        kPi,
                        {kStart, R"({"type":"turn_start"})", kSettled},
                        {"turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"pi_end_event_is_settled", kPi, {kStart, kEnd}, {"turnStarted"}},
        TranslationCase{"published_pi_ends_at_agent_end",
                        kPublishedPi,
                        {kStart, kEnd, kStart, kSettled},
                        {"turnStarted", R"(turnFinished {"success":true,"summary":null})", "turnStarted",
                         R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"oh_my_pi_ends_at_agent_end",
                        kOhMyPi,
                        {kStart, kSettled, kEnd},
                        {"turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"not_terminal_end_keeps_turn",
                        kPi,
                        {kStart, R"({"type":"agent_settled","isTerminal":false})", kSettled},
                        {"turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"end_while_idle", kPi, {kSettled}, {}},
        TranslationCase{"streamed_text_is_not_repeated",
                        kPi,
                        {R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hel"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":""}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"hm"}})",
                         R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Hello"},{"type":"thinking","thinking":"hmm"}]}})"},
                        {R"(textDelta "Hel")", R"(reasoningDelta "hm")"}},
        TranslationCase{"unstreamed_first_blocks_only",
                        kPi,
                        {R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":""},{"type":"text","text":"one"},{"type":"thinking","thinking":"a"},{"type":"text","text":"two"},{"type":"thinking","thinking":"b"}]}})"},
                        {R"(textDelta "one")", R"(reasoningDelta "a")"}},
        TranslationCase{"user_message_end_ignored",
                        kPi,
                        {R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"hi"}],"usage":{"totalTokens":9}}})"},
                        {}},
        TranslationCase{"usage_sum_when_total_is_zero",
                        kPi,
                        {R"({"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":0,"input":10,"output":5}}})",
                         R"({"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":0,"input":0}}})",
                         R"({"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":42,"input":1}}})",
                         R"({"type":"message_end","message":{"role":"assistant","usage":{"input":-4,"output":2.5,"cacheRead":3}}})"},
                        {R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
                         R"(usageUpdated {"contextTokens":42,"contextWindow":null})",
                         R"(usageUpdated {"contextTokens":3,"contextWindow":null})"}},
        TranslationCase{"assistant_error_fails_the_turn",
                        kPi,
                        {kStart,
                         R"({"type":"message_update","assistantMessageEvent":{"type":"error","errorMessage":"quota"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"error"}})", kSettled},
                        {"turnStarted", R"(error "quota")", R"(error "Pi reported an error")",
                         R"(turnFinished {"success":false,"summary":"Pi could not complete this turn"})"}},
        // The published Pi ends a failed model request's message with its
        // reason and sends no error update.
        TranslationCase{"error_stop_reason_fails_the_turn",
                        kPublishedPi,
                        {kStart, R"({"type":"message_start","message":{"role":"assistant","stopReason":"error"}})",
                         R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error","errorMessage":"400 bad request"}})",
                         kEnd},
                        {"turnStarted", R"(error "400 bad request")",
                         R"(turnFinished {"success":false,"summary":"Pi could not complete this turn"})"}},
        TranslationCase{"error_update_is_not_repeated_at_the_end",
                        kPi,
                        {kStart, R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"error","errorMessage":"quota"}})",
                         R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"quota"}})",
                         R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_end","message":{"role":"assistant","stopReason":"error"}})", kSettled},
                        {"turnStarted", R"(error "quota")", R"(error "Pi reported an error")",
                         R"(turnFinished {"success":false,"summary":"Pi could not complete this turn"})"}},
        TranslationCase{"aborted_turn_fails_without_a_reason",
                        kPublishedPi,
                        {kStart, R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"slow"}})",
                         R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"slow"}],"stopReason":"aborted","errorMessage":"Request was aborted"}})",
                         kEnd, kStart, kEnd},
                        {"turnStarted", R"(textDelta "slow")", R"(turnFinished {"success":false,"summary":null})",
                         "turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"user_stop_reason_ignored",
                        kPi,
                        {kStart, R"({"type":"message_end","message":{"role":"user","stopReason":"error"}})", kSettled},
                        {"turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"retry_recovers",
                        kOhMyPi,
                        {kStart, R"({"type":"auto_retry_end","success":false})",
                         R"({"type":"auto_retry_end","success":true})", kEnd},
                        {"turnStarted", R"(error "Oh My Pi exhausted its automatic retries")",
                         R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"retry_gives_up",
                        kPi,
                        {kStart, R"({"type":"auto_retry_end","success":false,"finalError":"overloaded"})", kSettled},
                        {"turnStarted", R"(error "overloaded")",
                         R"(turnFinished {"success":false,"summary":"Pi could not complete this turn"})"}},
        TranslationCase{"extension_error_keeps_outcome",
                        kPi,
                        {kStart, R"({"type":"extension_error","reason":"ext broke"})", kSettled},
                        {"turnStarted", R"(error "ext broke")", R"(turnFinished {"success":true,"summary":null})"}},
        TranslationCase{"titles_by_variant",
                        kPi,
                        {R"({"type":"session_info_changed","name":"  Fix the build "})",
                         R"({"type":"session_info_changed","name":"   "})",
                         R"({"type":"session_info_update","title":"other"})"},
                        {R"(autoTitleUpdated "Fix the build")", "autoTitleUpdated"}},
        TranslationCase{"oh_my_pi_title", kOhMyPi,
                        {R"({"type":"session_info_update","title":"Plan"})",
                         R"({"type":"session_info_changed","name":"no"})"},
                        {R"(autoTitleUpdated "Plan")"}},
        TranslationCase{"invalid_json_goes_on",
                        kPi,
                        {"{nope", kStart},
                        {R"(error "Pi sent invalid JSON: key must be a string at line 1 column 2")", "turnStarted"}},
        TranslationCase{"chunked_event",
                        kPi,
                        {R"({"type":"rpc_chunk","chunkId":"x","index":0,"count":2,"byteLength":22,"data":"eyJ0eXBlIjoi"})",
                         R"({"type":"rpc_chunk","chunkId":"x","index":1,"count":2,"byteLength":22,"data":"YWdlbnRfc3RhcnQifQ=="})"},
                        {"turnStarted"}},
        TranslationCase{"chunk_fault_is_reported",
                        kPi,
                        {R"({"type":"rpc_chunk","chunkId":"x","index":1,"count":2,"byteLength":2,"data":""})"},
                        {R"(error "Pi transport read failed: chunked frame started mid-sequence")"}},
        TranslationCase{"responses_never_become_events",
                        kPi,
                        {R"({"type":"response","id":"orvo-1","success":true})", R"({"type":"response","id":5})",
                         R"([1,2])", R"({"type":7})", R"({"type":"queue_update"})"},
                        {}}),
    [](const auto& row) { return std::string(row.param.name); });

// The name in the start event settles kind and title for the life of the call. t1 starts as Bash,
// so the update and the end stay "Run command" although both carry the name write.
TEST(PiTools, KindAndTitleHoldFromStartToEnd) {
  auto run = read_lines(
      kPi, {R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"Bash","args":{"command":"ls"}})",
            R"({"type":"tool_execution_update","toolCallId":"t1","toolName":"write","partialResult":{"content":[{"type":"text","text":"a"}]}})",
            R"({"type":"tool_execution_end","toolCallId":"t1","toolName":"write","result":{"content":[{"type":"text","text":"a b"}]},"isError":true})",
            // Ended: its entry is gone, so the name decides again.
            R"({"type":"tool_execution_end","toolCallId":"t1","toolName":"LS"})"});
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            R"(richActivity t1 "command" Run command running args)",
                            R"(richActivity t1 "command" Run command running [a])",
                            R"(richActivity t1 "command" Run command complete failed [a b])",
                            R"(richActivity t1 "fileList" List files complete)",
                        }));
}

TEST(PiTools, TitlesFromArgumentsAndNames) {
  // An empty call id is not the same as none: the first is shown as an empty string, the second as
  // a dash. An update for an unknown call is reported too, under the plain kind tool.
  auto run = read_lines(
      kPi, {R"({"type":"tool_execution_start","toolCallId":"t2","toolName":"grep","args":{"title":" Look for TODO "}})",
            R"({"type":"tool_execution_end","toolCallId":"t2","toolName":"read"})",
            R"({"type":"tool_execution_start","toolCallId":"","toolName":"WebFetch"})",
            R"({"type":"tool_execution_update","toolCallId":"never-started"})",
            R"({"type":"tool_execution_start","toolName":"READ"})",
            R"({"type":"tool_execution_start","toolCallId":"t3","toolName":""})"});
  // Names are matched without regard to case, so READ gives "Read file". WebFetch has a kind,
  // search, but keeps its name as the title. An empty name gives an empty title, whereas a missing
  // one gives "Tool".
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            R"(richActivity t2 "fileSearch" Look for TODO running args)",
                            R"(richActivity t2 "fileSearch" Look for TODO complete)",
                            R"(richActivity  "search" WebFetch running)",
                            R"(richActivity never-started "tool" Tool running)",
                            R"(richActivity - "fileRead" Read file running)",
                            R"(richActivity t3 "tool"  running)",
                        }));
}

TEST(PiTools, EndEventClearsKnownCalls) {
  PiReaderState state;
  (void)read_lines(kPi,
                   {kStart, R"({"type":"tool_execution_start","toolCallId":"t1","toolName":"bash"})",
                    R"({"type":"agent_settled","isTerminal":false})"},
                   &state);
  // isTerminal false makes the end event a mere pause: the turn stays open and t1, which never got
  // its end event, stays known.
  EXPECT_EQ(state.turn.tool_calls.size(), 1u);
  EXPECT_TRUE(state.turn.turn_active);
  (void)read_lines(kPi, {kSettled}, &state);
  // The terminal end forgets t1 too, so a call that was never finished cannot lend its kind and
  // title to a later turn.
  EXPECT_TRUE(state.turn.tool_calls.empty());
  EXPECT_FALSE(state.turn.turn_active);
}

// Pi lists every user message with text as a fork point: a steer or a
// queued prompt inside a turn adds one to it.
TEST(PiTurnLedger, CountsTheForkPointsOfEachTurn) {
  auto turns = std::make_shared<PiTurnLedger>();
  PiReaderState state;
  // Content may be a list of blocks or a bare string, as in steer below; both count as text.
  // image_only has a text block too, but an empty one, so it must not count.
  const std::string user = R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
  const std::string steer = R"({"type":"message_end","message":{"role":"user","content":"steer"}})";
  const std::string image_only =
      R"({"type":"message_end","message":{"role":"user","content":[{"type":"image","data":"x"},{"type":"text","text":""}]}})";
  (void)read_lines(kPublishedPi, {kStart, user, kEnd}, &state, turns);
  (void)read_lines(kPublishedPi, {kStart, user, steer, image_only, user}, &state, turns);
  // The second read has no end line, so its turn is still open here and is closed by the kEnd that
  // begins the third. That works because state and ledger both go into each read.
  EXPECT_TRUE(turns->turn_open());
  (void)read_lines(kPublishedPi, {kEnd, user, kStart, kEnd}, &state, turns);
  EXPECT_FALSE(turns->turn_open());
  EXPECT_EQ(turns->fork_points_of_last(0), 0u);
  // A turn without a reported user message still left its prompt.
  EXPECT_EQ(turns->fork_points_of_last(1), 1u);
  // The middle turn has the user message twice and the steer once, 3 in all, and the last turn has
  // 1: 3 + 1 = 4. With the first turn's 1 that makes 5, so the user message between two turns adds
  // none of its own.
  EXPECT_EQ(turns->fork_points_of_last(2), 4u);
  EXPECT_EQ(turns->fork_points_of_last(3), 5u);
  // Turns from before this run left one each.
  EXPECT_EQ(turns->fork_points_of_last(5), 7u);
  // Drops the last two turns and keeps the first with its 1. Asked for two turns, the ledger adds
  // 1 for an earlier turn it does not know, which gives 2.
  turns->roll_back("copy-1", 2);
  EXPECT_EQ(turns->fork_points_of_last(2), 2u);
  // Rolling back more turns than are known empties the ledger; both turns then count 1 each, again
  // 2.
  turns->roll_back("copy-2", 9);
  EXPECT_EQ(turns->fork_points_of_last(2), 2u);
}

// A cancel names the request it answers, so the select without an id gets none. notify has an id
// but is not a dialog and is passed over. None of the four becomes an event.
TEST(PiExtensionDialogs, OnlyDialogsWithAnIdAreCancelled) {
  auto run = read_lines(kPi, {R"({"type":"extension_ui_request","id":"u1","method":"confirm"})",
                              R"({"type":"extension_ui_request","id":"u2","method":"notify"})",
                              R"({"type":"extension_ui_request","method":"select"})",
                              R"({"type":"extension_ui_request","id":"u3","method":"editor"})"});
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.written, (std::vector<std::string>{R"({"type":"extension_ui_response","id":"u1","cancelled":true})",
                                                   R"({"type":"extension_ui_response","id":"u3","cancelled":true})"}));
}

// The reader thread's body over `lines`, written whole into a pipe.
void read_pi_output(PiVariant variant, const std::string& lines, const protocol::RuntimeEventSender& events,
                    const std::shared_ptr<PiPendingRequests>& pending) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::UniqueFd write_end(fds[1]);
  // Nobody reads yet, so the text has to fit the pipe's buffer; a longer one would block here for
  // good.
  ASSERT_EQ(::write(write_end.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // With the write end still open the reader would never see the end of the stream, and
  // read_pi_events would not return.
  write_end.reset();
  read_pi_events(PiReaderContext{variant, std::make_shared<PiInput>(), events, pending}, platform::UniqueFd(fds[0]));
}

TEST(PiReader, ResponsesReachTheirCallsAndTheEndFailsTheRest) {
  auto pending = std::make_shared<PiPendingRequests>();
  auto [answered_sender, answered] = channel<PiRpcReply>();
  auto [waiting_sender, waiting] = channel<PiRpcReply>();
  pending->add("orvo-1", std::move(answered_sender));
  pending->add("orvo-2", std::move(waiting_sender));
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  const std::string lines = R"({"type":"response","id":"orvo-1","success":true,"data":{"a":1}})"
                            "\n"
                            "\xff\n";
  read_pi_output(kOhMyPi, lines, event_sender, pending);
  auto first = answered.try_recv();
  // The outer check says that something arrived, the inner one that it is a response and not an
  // error. For orvo-2 below the first must hold and the second must not.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(json::to_string(**first), R"({"type":"response","id":"orvo-1","success":true,"data":{"a":1}})");
  auto second = waiting.try_recv();
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(second->error(), "Oh My Pi RPC process exited");
  auto event = event_receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(describe(*event), R"(error "Oh My Pi transport read failed: stream did not contain valid UTF-8")");
}

// The events of one read go to the channel together, waking its consumer
// once; and those before a response are there before its waiting call
// hears of it, so that what the driver sends in turn comes after them.
TEST(PiReader, HandsOnTheEventsOfOneReadTogetherAndBeforeAResponse) {
  auto pending = std::make_shared<PiPendingRequests>();
  auto [reply_sender, reply] = channel<PiRpcReply>();
  pending->add("orvo-1", std::move(reply_sender));
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  std::vector<std::string> taken;
  int wake_ups = 0;
  // Runs on the reader's thread as each send lands: takes what waits.
  event_receiver.set_notify([&] {
    // Counts sends, not events: five events handed on one at a time would make this 5.
    ++wake_ups;
    while (auto event = event_receiver.try_recv()) taken.push_back(describe(*event));
  });
  std::size_t events_at_reply = 0;
  // Runs as the reply lands and notes how many events were taken by then.
  reply.set_notify([&] { events_at_reply = taken.size(); });
  const std::string delta =
      R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})";
  std::string lines = kStart + "\n" + delta + "\n" + delta + "\n" +
                      R"({"type":"response","id":"orvo-1","success":true})" + "\n" + delta + "\n" + delta + "\n";
  read_pi_output(kPi, lines, event_sender, pending);
  EXPECT_EQ(taken, (std::vector<std::string>{"turnStarted", R"(textDelta "a")", R"(textDelta "a")",
                                             R"(textDelta "a")", R"(textDelta "a")"}));
  // turnStarted and two deltas, 1 + 2 = 3. Fewer would mean that the call heard of its response
  // while events from before it were still held back.
  EXPECT_EQ(events_at_reply, 3u);
  // One read: once up to the response, once for the rest.
  EXPECT_EQ(wake_ups, 2);
}

// A call's answer hook runs where the answer stands in Pi's output: the
// acceptance of a steer comes before the end of the turn that Pi wrote
// right after it, even when both arrive in one read.
TEST(PiReader, AnAnswerHookRunsBeforeTheLinesAfterTheAnswer) {
  auto pending = std::make_shared<PiPendingRequests>();
  auto [reply_sender, reply] = channel<PiRpcReply>();
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  bool hook_saw_success = false;
  // The hook holds its own copy of the sender, so its event goes into the same channel as the
  // reader's and their order can be compared.
  pending->add("orvo-1", std::move(reply_sender), [&, events = event_sender](const PiRpcReply& answer) {
    hook_saw_success = answer.has_value();
    (void)events.send(protocol::runtime_event::SteerAccepted{"go left"});
  });
  // The response stands between start and end of the turn. A hook run after the whole read would
  // put steerAccepted behind turnFinished.
  const std::string lines = kStart + "\n" + R"({"type":"response","id":"orvo-1","success":true})" + "\n" + kSettled + "\n";
  read_pi_output(kPi, lines, event_sender, pending);
  EXPECT_TRUE(hook_saw_success);
  EXPECT_TRUE(reply.try_recv());
  std::vector<std::string> taken;
  while (auto event = event_receiver.try_recv()) taken.push_back(describe(*event));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], "turnStarted");
  EXPECT_TRUE(taken[1].starts_with("steerAccepted")) << taken[1];
  EXPECT_TRUE(taken[2].starts_with("turnFinished")) << taken[2];
}

}  // namespace
}  // namespace orvo::providers::pi
