// Amp's stream-JSON output into events: line by line in process, and the
// reader thread over a pipe.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "json/text_reader.hpp"
#include "providers/amp/reader.hpp"
#include "tests/providers/amp/fixture.hpp"

namespace orvo {
namespace {

using namespace providers::amp;
namespace rt = protocol::runtime_event;

// An activity without its random id; otherwise as clients see the event.
std::string describe(const protocol::RuntimeEvent& event) {
  const auto* rich = std::get_if<rt::RichActivity>(&event);
  if (!rich) return test_support::describe(event);
  const auto& item = rich->item;
  // The kind is read from the wire form, so the test sees the name clients get; a failed
  // conversion, bad JSON or a kind that is not a string all print as a question mark.
  auto wire = protocol::convert_runtime_event(event);
  auto payload = wire ? json::parse(wire->payload) : Result<json::Value>(fail("unconvertible"));
  const auto* kind = payload ? payload->find("kind") : nullptr;
  std::string text = "activity " + (kind && kind->is_string() ? kind->as_string() : "?") + " \"" + item.title +
                     "\" source=" + item.source_id.value_or("-") + (item.complete ? " complete" : " open") +
                     (item.failed ? " failed" : "");
  // Printed only if set, so an empty output shows as output= and a missing one not at all.
  if (item.output) text += " output=" + *item.output;
  return text;
}

// Holds what the reader works on, so that lines can be fed on the test's own thread. events is the
// receiving end of the sender inside context, and shared is the same object context points to,
// which lets a test start a turn or look at the title state from outside. state lasts across feed
// calls, so an earlier line can supply the thread id or tool for a later one.
struct ReaderRun {
  protocol::RuntimeEventReceiver events;
  std::shared_ptr<AmpShared> shared;
  AmpReaderContext context;
  AmpReaderState state;

  static ReaderRun make(std::optional<std::string> thread_id = std::nullopt) {
    auto [sender, receiver] = channel<protocol::RuntimeEvent>();
    auto shared = std::make_shared<AmpShared>();
    AmpTimings timings;
    // A lookup that starts waits a moment, then finds no program.
    timings.title_delays = {std::chrono::milliseconds(100)};
    AmpReaderContext context{std::move(sender), "/nonexistent/amp", "/", shared, timings};
    return ReaderRun{std::move(receiver), shared, std::move(context), AmpReaderState{std::move(thread_id), {}}};
  }

  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      auto value = json::parse(line);
      EXPECT_TRUE(value) << line;
      if (value) read_amp_message(*value, context, state);
    }
    // Each line is handled before read_amp_message returns, so its events are already queued and a
    // read that does not wait gets them all.
    std::vector<std::string> seen;
    while (auto event = events.try_recv()) seen.push_back(describe(*event));
    return seen;
  }
};

TEST(AmpReader, Messages) {
  struct Case {
    const char* name;
    // Decides whether an end_turn has a turn to finish; with none running it gives no event.
    bool turn_active;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // Usage adds the four token counts, 3 + 4 + 5 + 6 = 18; a sum of 0 gives no event, and with
  // iterations only the last one counts, so 7 and not 1 or 100. is_error must be a real boolean:
  // "true" or "yes" is not an error. A result takes its title from the call with its id and uses
  // that call up, so a second result for t1 is titled Tool. An empty name stays empty; a missing
  // one gives way to the input's trimmed title, and a numeric one with no title to Tool.
  const std::vector<Case> cases = {
      {"every init announces the thread",
       false,
       {R"({"type":"system","subtype":"init","session_id":"T-1"})",
        R"({"type":"system","subtype":"init","session_id":"T-1"})", R"({"type":"system","subtype":"init"})",
        R"({"type":"system","subtype":"init","session_id":""})"},
       {R"(connected {"provider":"amp","threadId":"T-1"})", R"(connected {"provider":"amp","threadId":"T-1"})",
        R"(connected {"provider":"amp","threadId":""})"}},
      {"system errors",
       false,
       {R"({"type":"system","subtype":"warning","error":"quota"})", R"({"type":"system","error":""})",
        R"({"type":"system","subtype":"x","error":7})"},
       {R"(error "quota")", R"(error "")"}},
      {"results report errors and never end a turn",
       true,
       {R"({"type":"result","is_error":true})", R"({"type":"result","is_error":true,"error":""})",
        R"({"type":"result","is_error":true,"error":"boom"})", R"({"type":"result","is_error":"true","error":"no"})",
        R"({"type":"result","subtype":"success","is_error":false})"},
       {R"(error "Amp reported an error")", R"(error "")", R"(error "boom")"}},
      {"a sub-agent's message: no usage, but its blocks and its turn end",
       true,
       {R"({"type":"assistant","parent_tool_use_id":"tu1","message":{"usage":{"input_tokens":9},"content":[)"
        R"({"type":"text","text":"sub"},{"type":"thinking","thinking":"hm"}],"stop_reason":"end_turn"}})"},
       {R"(textDelta "sub")", R"(reasoningDelta "hm")", R"(turnFinished {"success":true,"summary":null})"}},
      {"usage: null parent, zero sums, last iteration",
       false,
       {R"({"type":"assistant","parent_tool_use_id":null,"message":{"usage":{"input_tokens":3,"output_tokens":4,)"
        R"("cache_read_input_tokens":5,"cache_creation_input_tokens":6}}})",
        R"({"type":"assistant","message":{"usage":{"input_tokens":0,"output_tokens":0}}})",
        R"({"type":"assistant","message":{"usage":{"input_tokens":1,"iterations":[{"input_tokens":100},{"output_tokens":7}]}}})"},
       {R"(usageUpdated {"contextTokens":18,"contextWindow":null})",
        R"(usageUpdated {"contextTokens":7,"contextWindow":null})"}},
      {"blocks whole and in order; empty ones dropped",
       false,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":""},)"
        R"({"type":"thinking","thinking":""},{"type":"text","text":"a"},"odd",{"type":7},{"type":"image"},)"
        R"({"type":"thinking","thinking":"b"}]}})",
        R"({"type":"user","message":{"content":[{"type":"text","text":"ignored"}]}})"},
       {R"(textDelta "a")", R"(textDelta "a")", R"(reasoningDelta "b")"}},
      {"tool calls and their results",
       false,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}},)"
        R"({"type":"tool_use","id":"t2","input":{"title":" Look around "}},{"type":"tool_use","name":""}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"file text"},)"
        R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"bad"}]},)"
        R"({"type":"tool_result","tool_use_id":"t2","is_error":"yes","content":"ok"},{"type":"tool_result"}]}})"},
       {"activity fileRead \"Read\" source=t1 open", "activity tool \"Look around\" source=t2 open",
        "activity tool \"\" source=- open", "activity fileRead \"Read\" source=t1 complete output=file text",
        "activity tool \"Tool\" source=t1 complete failed output=bad",
        "activity tool \"Look around\" source=t2 complete output=ok", "activity tool \"Tool\" source=- complete"}},
      {"a nameless tool is called Tool",
       false,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t3","name":5}]}})"},
       {"activity tool \"Tool\" source=t3 open"}},
      {"an end of turn with no turn running",
       false,
       {R"({"type":"assistant","message":{"content":[],"stop_reason":"end_turn"}})"},
       {}},
      {"only end_turn ends a turn, once",
       true,
       {R"({"type":"assistant","message":{"stop_reason":"tool_use"}})",
        R"({"type":"assistant","message":{"stop_reason":"END_TURN"}})",
        R"({"type":"assistant","message":{"stop_reason":"end_turn"}})",
        R"({"type":"assistant","message":{"stop_reason":"end_turn"}})"},
       {R"(turnFinished {"success":true,"summary":null})"}},
      {"lines without a text type",
       false,
       {"[1]", R"({"type":1,"subtype":"init","session_id":"T-1"})", R"({"subtype":"init","session_id":"T-1"})", "7"},
       {}},
  };
  for (const auto& c : cases) {
    auto run = ReaderRun::make();
    if (c.turn_active) run.shared->start_turn();
    EXPECT_EQ(run.feed(c.lines), c.events) << c.name;
  }
}

// The end of a turn starts a title lookup only if the state is idle and the thread is known. As
// the cases show, 0 is idle, 1 a running lookup and 2 a title already found, which is not looked
// up again.
TEST(AmpReader, TitleLookupsStartFromIdleOnlyWithAThread) {
  const std::string end = R"({"type":"assistant","message":{"stop_reason":"end_turn"}})";
  const std::string init = R"({"type":"system","subtype":"init","session_id":"T-9"})";
  struct Case {
    const char* name;
    std::optional<std::string> resumed;
    std::vector<std::string> before;
    std::uint8_t state_before;
    std::uint8_t state_after;  // right after the turn's end
  };
  const std::vector<Case> cases = {
      {"no thread known", std::nullopt, {}, 0, 0},
      {"resumed thread", "T-1", {}, 0, 1},
      {"announced thread", std::nullopt, {init}, 0, 1},
      {"a lookup runs", "T-1", {}, 1, 1},
      {"a title was found", "T-1", {}, 2, 2},
  };
  for (const auto& c : cases) {
    auto run = ReaderRun::make(c.resumed);
    // An init line here teaches the reader its thread id, T-9, before the turn ends.
    run.feed(c.before);
    run.shared->title_state.store(c.state_before);
    run.shared->start_turn();
    run.feed({end});
    // The lookup first waits 100 ms, so its running state can still be seen here.
    EXPECT_EQ(run.shared->title_state.load(), c.state_after) << c.name;
    // Only a lookup started by this turn returns to idle. The case that stores 1 itself has no
    // lookup behind it to reset the state, so waiting there would last the full 30 seconds and
    // fail.
    if (c.state_before != 0 || c.state_after != 1) continue;
    // The lookup started here finds nothing and leaves the state idle.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.shared->title_state.load() == 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(run.shared->title_state.load(), 0) << c.name;
  }
}

class AmpReaderPipe : public test_support::AmpFixture {};

TEST_F(AmpReaderPipe, SkipsWhatIsNotAMessageAndStopsAtBadUtf8) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Blanks, including the wide space U+3000, text that is not JSON and JSON that is not an object
  // are skipped without an event. The init line announces T-1 despite its carriage return. The
  // byte 0xff is never valid in UTF-8 and ends the reading, so neither that line's error nor T-2
  // is reported.
  const std::string text = " \t\u3000\n"
                           "not json\n"
                           "[\"array\"]\n"
                           "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"T-1\"}\r\n"
                           "{\"type\":\"system\",\"error\":\"bad \xff byte\"}\n"
                           "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"T-2\"}\n";
  // The whole text goes in before anyone reads, which works because it is far smaller than a
  // pipe's buffer; closing the write end then gives the reader its end of input.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  AmpReaderContext context{new_events(), test_support::fake_amp(), home(), std::make_shared<AmpShared>(),
                           quick_timings()};
  // Runs on this thread and returns once reading stops. Moving the context in hands over the only
  // sender, so events_to_end can finish; the UniqueFd closes the read end.
  read_amp_stream(std::move(context), std::nullopt, platform::UniqueFd(fds[0]));
  EXPECT_EQ(events_to_end(), std::vector<std::string>{R"(connected {"provider":"amp","threadId":"T-1"})"});
}

}  // namespace
}  // namespace orvo
