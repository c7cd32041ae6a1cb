/*
 * Feeds rows of raw DeepSeek events, in order, to translate_deepseek_event and compares the
 * runtime events sent with expected lines. translate_all runs a whole row against one state, so
 * the outcome of an event depends on what earlier ones left there: the last seq taken, whether a
 * turn is active and which step was streamed. The second test looks at the state instead of the
 * channel, namely at the list of turn ends, which it seeds with earlier entries to act out a
 * replay.
 */
#include "providers/deepseek/events.hpp"

#include <gtest/gtest.h>

#include "tests/providers/deepseek/translation.hpp"

namespace orvo::providers::deepseek {
namespace {

struct TranslationRow {
  const char* name;
  // A row whose single turn/end should give turnFinished has to set this, as that event is sent
  // just when a turn was active. While idle, a failed end still gives its error and a completed
  // one gives nothing.
  bool turn_active;  // before the first event
  // Order matters, because a seq must be above the last one taken. Of 5, 5, 4, 6 the two in the
  // middle are dropped, which leaves the titles a and d.
  std::vector<std::string> events;
  std::vector<std::string> expected;
};

// Translates the texts with no view beside them and returns the lines for everything sent. The
// channel is read after the last event, so a line does not tell which event it came from.
std::vector<std::string> translate_all(DeepSeekTranslationState& s, const std::vector<std::string>& events) {
  for (const auto& text : events) translate_deepseek_event(test_support::parse(text), nullptr, s.events(), s.state);
  return s.sent();
}

// A negative, fractional, text or missing seq drops the event without moving last_seq, so seq 0
// still passes afterwards. An event of an unhandled type does take its seq: after agent/thinking
// at 9, a title at 9 is a repeat. Seqs beyond 9223372036854775807 do not fit the signed last_seq
// and pass uncompared. The first of them leaves last_seq at its top value, so 9223372036854775807
// itself is then dropped, while 9223372036854775808 passes.
TEST(DeepSeekEventTranslation, EventsGiveTheirRuntimeEventsOnce) {
  // Streamed text marks its (turn, step). A message for the marked step (3, 1) sends its usage but
  // not its text, while one for (3, 2) sends its text and reasoning blocks. The message uses up
  // the mark, so a second copy under a new seq is shown. A turn or step that is missing or not a
  // number reads as 0. Token counts within one usage object are added: 10 and 5 give 15, with -3
  // and 1.5 skipped. The highest unsigned value plus 5 stays at the highest, and a sum of 0 sends
  // nothing.
  const std::vector<TranslationRow> rows = {
      {"seqs 5, 5, 4, 6",
       false,
       {R"({"seq":5,"type":"session/title","data":{"title":"a"}})",
        R"({"seq":5,"type":"session/title","data":{"title":"b"}})",
        R"({"seq":4,"type":"session/title","data":{"title":"c"}})",
        R"({"seq":6,"type":"session/title","data":{"title":"d"}})"},
       {R"(autoTitleUpdated "a")", R"(autoTitleUpdated "d")"}},
      {"unusable seqs are dropped and leave last_seq alone",
       false,
       {R"({"seq":-1,"type":"session/title","data":{"title":"a"}})",
        R"({"seq":1.5,"type":"session/title","data":{"title":"b"}})",
        R"({"seq":"7","type":"session/title","data":{"title":"c"}})",
        R"({"type":"session/title","data":{"title":"d"}})", R"([1])",
        R"({"seq":0,"type":"session/title","data":{"title":"e"}})"},
       {R"(autoTitleUpdated "e")"}},
      {"an unhandled type still takes its seq",
       false,
       {R"({"seq":9,"type":"agent/thinking"})", R"({"seq":9,"type":"session/title","data":{"title":"a"}})",
        R"({"seq":8,"type":"session/title","data":{"title":"b"}})", R"({"seq":10})",
        R"({"seq":11,"type":"session/title","data":{"title":"c"}})"},
       {R"(autoTitleUpdated "c")"}},
      {"a seq past the signed range is taken without comparing",
       false,
       {R"({"seq":18446744073709551615,"type":"session/title","data":{"title":"a"}})",
        R"({"seq":9223372036854775807,"type":"session/title","data":{"title":"b"}})",
        R"({"seq":9223372036854775808,"type":"session/title","data":{"title":"c"}})"},
       {R"(autoTitleUpdated "a")", R"(autoTitleUpdated "c")"}},
      {"a turn that runs to the end",
       false,
       {R"({"seq":1,"type":"turn/start"})", R"({"seq":2,"type":"turn/start"})",
        R"({"seq":3,"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
        R"({"seq":4,"type":"turn/end","data":{"reason":{"kind":"completed"}}})"},
       {"turnStarted", R"(turnFinished {"success":true,"summary":null})"}},
      {"max-tokens is a success with a summary",
       true,
       {R"({"seq":1,"type":"turn/end","data":{"reason":{"kind":"max-tokens"}}})"},
       {R"(turnFinished {"success":true,"summary":"DeepSeek Harness reached the model output limit"})"}},
      {"error with its message",
       true,
       {R"({"seq":1,"type":"turn/end","data":{"reason":{"kind":"error","error":{"message":"quota gone"}}}})"},
       {R"(error "quota gone")", R"(turnFinished {"success":false,"summary":"quota gone"})"}},
      {"error without a message text",
       true,
       {R"({"seq":1,"type":"turn/end","data":{"reason":{"kind":"error","error":{"message":7}}}})"},
       {R"(error "DeepSeek Harness turn failed")",
        R"(turnFinished {"success":false,"summary":"DeepSeek Harness turn failed"})"}},
      {"the fixed failures",
       false,
       {R"({"seq":1,"type":"turn/end","data":{"reason":{"kind":"aborted"}}})",
        R"({"seq":2,"type":"turn/end","data":{"reason":{"kind":"blocked"}}})",
        R"({"seq":3,"type":"turn/end","data":{"reason":{"kind":"interrupted"}}})"},
       {R"(error "DeepSeek Harness turn was cancelled")", R"(error "DeepSeek Harness blocked the turn")",
        R"(error "DeepSeek Harness recovered an interrupted turn")"}},
      {"an unknown reason while idle fails without turnFinished",
       false,
       {R"({"seq":1,"type":"turn/end","data":{"reason":{"kind":"paused"}}})"},
       {R"(error "DeepSeek Harness ended the turn: paused")"}},
      {"no reason while idle",
       false,
       {R"({"seq":1,"type":"turn/end"})", R"({"seq":2,"type":"turn/end","data":{"reason":{"kind":3}}})"},
       {R"(error "DeepSeek Harness ended the turn without a reason")",
        R"(error "DeepSeek Harness ended the turn without a reason")"}},
      {"streamed text is not repeated by its message, whose usage still counts",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"reasoning-delta","text":"hm"}}})",
        R"({"seq":2,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"text-delta","text":"Hel"}}})",
        R"({"seq":3,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"text-delta","text":""}}})",
        R"({"seq":4,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"text-delta"}}})",
        R"({"seq":5,"type":"assistant/message","data":{"turn":3,"step":1,"message":{"content":[{"type":"text","text":"Hel"}]},"usage":{"inputTokens":7}}})"},
       {R"(reasoningDelta "hm")", R"(textDelta "Hel")", R"(textDelta "")",
        R"(usageUpdated {"contextTokens":7,"contextWindow":null})"}},
      {"a message of a step that was not streamed shows its blocks",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"text-delta","text":"a"}}})",
        R"({"seq":2,"type":"assistant/message","data":{"turn":3,"step":2,"message":{"content":[{"type":"reasoning","text":"r"},{"type":"image","text":"i"},{"type":"text","text":"b"},{"type":"text"},"x"]}}})"},
       {R"(textDelta "a")", R"(reasoningDelta "r")", R"(textDelta "b")"}},
      {"a message is streamed once only: its second copy under a new seq shows",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"turn":3,"step":1,"chunk":{"type":"text-delta","text":"a"}}})",
        R"({"seq":2,"type":"assistant/message","data":{"turn":3,"step":1,"message":{"content":[{"type":"text","text":"a"}]}}})",
        R"({"seq":3,"type":"assistant/message","data":{"turn":3,"step":1,"message":{"content":[{"type":"text","text":"a"}]}}})"},
       {R"(textDelta "a")", R"(textDelta "a")"}},
      {"a message without turn and step is step (0, 0)",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"a"}}})",
        R"({"seq":2,"type":"assistant/message","data":{"turn":"0","message":{"content":[{"type":"text","text":"a"}]}}})"},
       {R"(textDelta "a")"}},
      {"chunks leave the turn alone",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"chunk":{"type":"text-delta","text":"a"}}})",
        R"({"seq":2,"type":"turn/end","data":{"reason":{"kind":"completed"}}})"},
       {R"(textDelta "a")"}},
      {"usage sums saturate and count unsigned integers only",
       false,
       {R"({"seq":1,"type":"assistant/chunk","data":{"chunk":{"type":"usage","usage":{"inputTokens":10,"outputTokens":5,"cacheReadTokens":-3,"cacheWriteTokens":1.5}}}})",
        R"({"seq":2,"type":"assistant/chunk","data":{"chunk":{"type":"usage","usage":{"inputTokens":0}}}})",
        R"({"seq":3,"type":"assistant/chunk","data":{"chunk":{"type":"usage","usage":{"inputTokens":18446744073709551615,"cacheWriteTokens":5}}}})",
        R"({"seq":4,"type":"assistant/message","data":{"usage":[1]}})"},
       {R"(usageUpdated {"contextTokens":15,"contextWindow":null})",
        R"(usageUpdated {"contextTokens":18446744073709551615,"contextWindow":null})"}},
      {"context window",
       false,
       {R"({"seq":1,"type":"request/context","data":{"contextWindow":0}})",
        R"({"seq":2,"type":"request/context","data":{"contextWindow":-5}})",
        R"({"seq":3,"type":"request/context","data":{"contextWindow":128000}})"},
       {R"(usageUpdated {"contextTokens":null,"contextWindow":128000})"}},
      {"titles are trimmed; a blank or missing one is no title",
       false,
       {R"({"seq":1,"type":"session/title","data":{"title":"  Fix the parser "}})",
        R"({"seq":2,"type":"session/title","data":{"title":"   "}})",
        R"({"seq":3,"type":"session/title","data":{"title":5}})", R"({"seq":4,"type":"session/title"})"},
       {R"(autoTitleUpdated "Fix the parser")", "autoTitleUpdated", "autoTitleUpdated", "autoTitleUpdated"}},
      {"plans",
       false,
       {R"({"seq":7,"type":"todo/write","data":{"todos":[{"content":"read","status":"done"}]}})",
        R"({"seq":8,"type":"todo/write"})"},
       {"richActivity plan deepseek-todo-7 \"Plan updated\" out={\n  \"content\": \"read\",\n  \"status\": "
        "\"done\"\n} complete",
        "richActivity plan deepseek-todo-8 \"Plan updated\" complete"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows start again at low seqs, so a state carried over from the row before would drop their
    // events as repeats.
    DeepSeekTranslationState s;
    // Has to be set before the first event, since a turn/end reads it and a turn/start sends
    // turnStarted only if it was false.
    s.state.turn_active = row.turn_active;
    EXPECT_EQ(translate_all(s, row.events), row.expected);
  }
}

// The list compares a new end with its last entry alone. Adding 9 to {4, 9} changes nothing, while
// adding 4 gives {4, 9, 4}, although 4 is already there.
TEST(DeepSeekEventTranslation, TurnEndsAreListedOnceEach) {
  struct Row {
    const char* name;
    // The ends that are listed before the first event arrives.
    std::vector<std::uint64_t> initial;
    // In the replay rows this is 2, below the replayed seqs 9 and 4, so the events get past the
    // seq check and the list's own check decides. A value of 9 would drop both events early and
    // the rows would show nothing about the list.
    std::int64_t last_seq;
    std::vector<std::string> events;
    std::vector<std::uint64_t> expected;
  };
  // An aborted turn is listed like a completed one, hence 8 after 3. The repeated 3 in the first
  // row does not reach the list, because last_seq is 3 by then.
  const std::vector<Row> rows = {
      {"ends in order, failed ones too",
       {},
       -1,
       {R"({"seq":3,"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
        R"({"seq":3,"type":"turn/end","data":{"reason":{"kind":"completed"}}})",
        R"({"seq":8,"type":"turn/end","data":{"reason":{"kind":"aborted"}}})"},
       {3, 8}},
      // The opening's history already listed this end: a replay adds nothing.
      {"a replayed end already listed last", {4, 9}, 2, {R"({"seq":9,"type":"turn/end"})"}, {4, 9}},
      {"an end listed earlier but not last", {4, 9}, 2, {R"({"seq":4,"type":"turn/end"})"}, {4, 9, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DeepSeekTranslationState s;
    // Takes the place of the empty list that the state's constructor made.
    s.state.turn_end_seqs = std::make_shared<DeepSeekTurnEnds>(row.initial);
    s.state.last_seq = row.last_seq;
    // The lines returned are ignored, but the call must still run every event, as the list is
    // filled on the way.
    translate_all(s, row.events);
    EXPECT_EQ(s.state.turn_end_seqs->snapshot(), row.expected);
  }
}

}  // namespace
}  // namespace orvo::providers::deepseek
