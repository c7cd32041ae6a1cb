// The reading of Claude Code's stream-JSON output, line by line, and its
// permission requests.

#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "providers/claude/reader.hpp"
#include "providers/claude/input.hpp"
#include "tests/providers/claude/fixture.hpp"

namespace orvo::providers::claude {
namespace {

// This id goes into the reader context and forms the file name in write_transcript, so the reader
// can match the two. The expected `connected` events spell the same digits out in their JSON, so a
// change here has to be made in those literals too.
constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";

// Runs the reader on the test's own thread, without a process or a pipe. A test hands lines to
// feed, which parses them and calls read_claude_stream; protocol events come back as text from
// feed, while driver commands stay queued in commands_ until the test takes them. Two kinds of
// memory outlive a feed: state_ and the ClaudeShared object inside context_. Table tests must
// reset whichever of them their rows touch, or one row's calls, flags or turn would leak into the
// next.
class ClaudeReaderTest : public test_support::ClaudeFixture {
 protected:
  // Splits both channels: the sending ends move into the context the reader writes to, the
  // receiving ends stay with the fixture. The closing `false` is auto_allow, so permission
  // requests become events unless a test switches it on.
  ClaudeReaderTest() {
    auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [commands, command_receiver] = channel<ClaudeDriverCommand>();
    events_ = std::make_unique<protocol::RuntimeEventReceiver>(std::move(event_receiver));
    commands_ = std::make_unique<Receiver<ClaudeDriverCommand>>(std::move(command_receiver));
    context_.emplace(ClaudeReaderContext{kSession, std::move(events), std::move(commands),
                                         std::make_shared<ClaudeShared>(), false});
  }

  // Reads the whole batch before taking any event, so the result is the ordered output of all the
  // lines together, not line by line. The event queue is empty again on return, which lets a test
  // call feed repeatedly and see just the new events. Commands are not touched.
  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      auto value = json::parse(line);
      // EXPECT is used because the fatal ASSERT macros need a function returning void. A line that
      // is not valid JSON therefore marks the test failed, with the line shown, and is then left
      // out while the rest are still read.
      EXPECT_TRUE(value) << line;
      if (value) read_claude_stream(*value, *context_, state_);
    }
    std::vector<std::string> seen;
    while (auto event = events_->try_recv()) seen.push_back(test_support::describe(*event));
    return seen;
  }

  // As `feed`, with the values that differ between runs (activity ids and
  // wall-clock times) checked and left out.
  std::vector<std::string> feed_stable(const std::vector<std::string>& lines) {
    // Events are described as a name, a space and a JSON payload. The payload is parsed, cleaned
    // and printed again, so the expected strings must match the printer's spacing and member order
    // exactly.
    std::vector<std::string> stable;
    for (const auto& event : feed(lines)) {
      const auto space = event.find(' ');
      // Without a space, npos + 1 wraps round to 0 and substr yields the whole text, so this line
      // does not throw. The test below then passes such an event on unchanged, as it does one
      // whose payload does not parse.
      auto payload = json::parse(event.substr(space + 1));
      if (space == std::string::npos || !payload) {
        stable.push_back(event);
        continue;
      }
      strip_unstable(*payload);
      stable.push_back(event.substr(0, space) + " " + json::to_string(*payload));
    }
    return stable;
  }

  // Works in place and walks down through arrays and objects, so values nested in a list of items
  // are cleaned like those at the top. Strings, numbers and null are left as they are.
  static void strip_unstable(json::Value& value) {
    if (value.is_array())
      for (auto& element : value.as_array()) strip_unstable(element);
    if (!value.is_object()) return;
    auto& members = value.as_object();
    // An `id` is dropped only when it is a string of 36 characters, the length of a UUID in text
    // form; a short one such as "allow" would stay and be compared. Times are checked before they
    // go: they must be unsigned and above 1.6e12, which in milliseconds is September 2020. A time
    // given in seconds, about 1.7e9, would fail here instead of vanishing unnoticed.
    std::erase_if(members, [](const json::Member& m) {
      if (m.key == "id" && m.value.is_string()) return m.value.as_string().size() == 36;
      if (m.key == "startedAtMs" || m.key == "updatedAtMs") {
        EXPECT_TRUE(m.value.is_u64() && m.value.as_u64() > 1'600'000'000'000u) << m.key;
        return true;
      }
      return false;
    });
    // Descends after the removal, so the loop runs over the members that are left and no reference
    // is held across the erase.
    for (auto& m : members) strip_unstable(m.value);
  }

  // Puts a transcript where the reader looks for it: under the fixture's config folder, in a
  // project folder, named after the session. The stream is a temporary, so the file is flushed and
  // closed when the statement ends and is complete before the next feed. A second call replaces
  // the earlier content.
  void write_transcript(const std::string& lines) {
    const auto folder = config_dir() / "projects" / "p";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (std::string(kSession) + ".jsonl")) << lines;
  }

  std::unique_ptr<protocol::RuntimeEventReceiver> events_;
  // Answers the reader wants written back to Claude Code arrive here. As feed does not drain this
  // queue, a test that expects an answer must take it, or a later check for "no command" would
  // find the old one.
  std::unique_ptr<Receiver<ClaudeDriverCommand>> commands_;
  // Optional because it can be built only in the constructor's body, once the channels exist.
  std::optional<ClaudeReaderContext> context_;
  // What the reader remembers from line to line, such as the current model, what has been streamed
  // and which tool calls are open. It carries over between feeds of one test on purpose; assigning
  // an empty value starts afresh.
  ClaudeReaderState state_;
};

const std::string kStart = R"({"type":"stream_event","event":{"type":"message_start"}})";
// The text is pasted into the JSON without escaping, so a quote or backslash in it has to be
// escaped by the caller. The JSON quote before the text belongs to the first raw string, and the
// one after it to the second.
std::string text_delta(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + R"("}}})";
}
// Leaves out the inner event's own `type`, unlike text_delta. The tests still expect a
// reasoningDelta from it, so the type inside `delta` has to be enough for the reader.
std::string thinking_delta(const std::string& text) {
  return R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":")" + text + R"("}}})";
}
// The finished message carries both a thinking and a text block, so one line shows separately
// whether each was held back as already streamed.
const std::string kFinal =
    R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"answer"}]}})";

// Streamed text and streamed thinking are tracked apart: each hides only its own kind of block in
// the final message, and a message_start clears both. In the third row "a" hides the text, so the
// first final line gives just "plan"; after the second start nothing is marked as streamed and the
// next final line gives "plan" and "answer". The fourth row leaves that start out, and the text
// stays hidden.
TEST_F(ClaudeReaderTest, LinesGiveEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // Context tokens are the sum of input and output, here 7 + 3 = 10, while the window stays null
  // because an assistant line does not tell it. The last row calls no add_prompt, so no turn is
  // running: its result still reports the error and the window of 5, but there is no turnFinished.
  const std::vector<Case> cases = {
      {"streamed text is not shown again from the final message",
       {kStart, text_delta("ans"), text_delta("wer"), kFinal},
       {R"(textDelta "ans")", R"(textDelta "wer")", R"(reasoningDelta "plan")"}},
      {"only thinking streamed: the final text is shown, its thinking is not",
       {kStart, thinking_delta("plan"), kFinal},
       {R"(reasoningDelta "plan")", R"(textDelta "answer")"}},
      {"a message start makes the next final text visible again",
       {kStart, text_delta("a"), kFinal, kStart, kFinal},
       {R"(textDelta "a")", R"(reasoningDelta "plan")", R"(reasoningDelta "plan")", R"(textDelta "answer")"}},
      {"an assistant line without a message start does not reset the flags",
       {kStart, text_delta("a"), kFinal, kFinal},
       {R"(textDelta "a")", R"(reasoningDelta "plan")", R"(reasoningDelta "plan")"}},
      {"empty deltas do not count as streamed",
       {kStart, text_delta(""), kFinal},
       {R"(reasoningDelta "plan")", R"(textDelta "answer")"}},
      {"sub-agent lines give nothing",
       {R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"delta":{"type":"text_delta","text":"x"}}})",
        R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"text","text":"x"}]}})"},
       {}},
      {"usage comes before the content of its line",
       {R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":7,"output_tokens":3},"content":[{"type":"text","text":"hi"}]}})"},
       {R"(usageUpdated {"contextTokens":10,"contextWindow":null})", R"(textDelta "hi")"}},
      {"init lists the string commands; type may stand last",
       {R"({"subtype":"init","slash_commands":["a",1,"b"],"type":"system"})"},
       {R"(availableCommands [{"name":"a"},{"name":"b"}])"}},
      {"init without usable commands sends nothing",
       {R"({"type":"system","subtype":"init","slash_commands":[1,null]})",
        R"({"type":"system","subtype":"init","slash_commands":[]})"},
       {}},
      {"lines of other types, non-objects and untyped lines are skipped",
       {R"([1,2])", R"({"type":7})", R"({"type":"mystery","text":"x"})", R"("assistant")"},
       {}},
      {"a result outside a turn reports the error and usage but no turn end",
       {R"({"type":"result","is_error":true,"result":"bad","modelUsage":{"m":{"contextWindow":5}}})"},
       {R"(error "bad")", R"(usageUpdated {"contextTokens":null,"contextWindow":5})"}},
  };
  for (const auto& c : cases) {
    // Without this, a text marked as streamed in one row would hide the final text of the next row
    // that has no message_start.
    state_ = {};
    EXPECT_EQ(feed(c.lines), c.events) << c.name;
  }
}

// The window is looked up by the current model, first seen here as a key of modelUsage or as an
// entry's canonicalModel. "m1" matches a key and gives 200000; "x" matches the canonicalModel of
// m2 and gives 1000000. With no model set, or one that matches nothing, the window of m2 is
// reported. The token count stays null because no usage has been read.
TEST_F(ClaudeReaderTest, ContextWindowFollowsTheCurrentModel) {
  const std::string result =
      R"({"type":"result","modelUsage":{"m1":{"contextWindow":200000},"m2":{"canonicalModel":"x","contextWindow":1000000}}})";
  struct Case {
    std::optional<std::string> model;
    std::string event;
  };
  for (const auto& c : std::vector<Case>{{"x", R"(usageUpdated {"contextTokens":null,"contextWindow":1000000})"},
                                         {std::nullopt, R"(usageUpdated {"contextTokens":null,"contextWindow":1000000})"},
                                         {"m1", R"(usageUpdated {"contextTokens":null,"contextWindow":200000})"},
                                         {"unknown", R"(usageUpdated {"contextTokens":null,"contextWindow":1000000})"}}) {
    state_ = {};
    // Set after the reset above, which would otherwise wipe it.
    state_.current_model = c.model;
    EXPECT_EQ(feed({result}), std::vector<std::string>{c.event}) << c.model.value_or("none");
  }
  // A model found without a count sends nothing rather than another model's.
  state_.current_model = "m3";
  // Here "m3" does match a key, but its entry is empty. The 9 of m1 must not stand in for it, so
  // the result gives no usage event at all.
  EXPECT_TRUE(feed({R"({"type":"result","modelUsage":{"m3":{},"m1":{"contextWindow":9}}})"}).empty());
}

// At the end of a turn the reader consults the transcript and sends the title, then the resume
// cursor, then turnFinished. A consumer that acts on turnFinished thus already has both. The
// cursor points at "a1", the assistant entry that follows the user entry "u1", and the title
// arrives without the blanks around it.
TEST_F(ClaudeReaderTest, TurnEndCarriesTitleAndCursorOnce) {
  write_transcript(
      R"({"type":"user","uuid":"u1","parentUuid":null})"
      "\n"
      R"({"type":"assistant","uuid":"a1","parentUuid":"u1"})"
      "\n"
      R"({"type":"ai-title","aiTitle":"  Fix the build  "})"
      "\n");
  // Marks a turn as running in the shared state, as writing a prompt does. A result that finds no
  // running turn sends neither cursor nor turnFinished.
  context_->shared->add_prompt();
  EXPECT_EQ(feed({R"({"type":"result","is_error":false})"}),
            (std::vector<std::string>{
                R"(autoTitleUpdated "Fix the build")",
                R"(connected {"provider":"claude","sessionId":"11111111-2222-4333-8444-555555555555","resumeAt":"a1"})",
                R"(turnFinished {"success":true,"summary":null})"}));
  // The same title again is not published; a second result without a
  // prompt ends no turn.
  context_->shared->add_prompt();
  // Both results are read in one feed but there is one new prompt. The first ends the turn, and
  // its is_error gives success false; it has no result text, so no error event appears. The second
  // finds no turn left and adds nothing.
  const auto second = feed({R"({"type":"result","is_error":true})", R"({"type":"result"})"});
  EXPECT_EQ(second, (std::vector<std::string>{
                        R"(connected {"provider":"claude","sessionId":"11111111-2222-4333-8444-555555555555","resumeAt":"a1"})",
                        R"(turnFinished {"success":false,"summary":null})"}));
}

// No transcript is written here, so there is neither a title nor a cursor to send, and the
// `connected` event is missing from the list. The turn must finish all the same, or the session
// would look busy for good. The failure's text travels in its own error event, and the summary
// stays null.
TEST_F(ClaudeReaderTest, TurnEndWithoutTranscriptStillFinishes) {
  context_->shared->add_prompt();
  EXPECT_EQ(feed({R"({"type":"result","is_error":true,"result":"Claude refused the tool"})"}),
            (std::vector<std::string>{R"(error "Claude refused the tool")",
                                      R"(turnFinished {"success":false,"summary":null})"}));
}

// The echo of written user messages that Claude Code has taken up.
std::string echo_line(const std::string& content) {
  // The content is pasted as a JSON value, so the caller passes an array of blocks or a string
  // with its quotes. The isReplay mark is what sets an echo apart from a user line with tool
  // results, and a null parent_tool_use_id counts the same as none.
  return R"({"type":"user","message":{"role":"user","content":)" + content +
         R"(},"parent_tool_use_id":null,"uuid":"e1","isReplay":true})";
}
std::string echo_text(const std::string& text) { return echo_line(R"([{"type":"text","text":")" + text + R"("}])"); }

// Messages written during a turn: the turn ends at the result that answers
// the last of them, whether Claude Code joined it into the running reply or
// answered it with a turn of its own.
TEST_F(ClaudeReaderTest, TurnEndsWhenEveryWrittenMessageIsAnswered) {
  // No ai-title entry is written, so the end of a turn shows as the cursor and turnFinished alone.
  write_transcript(R"({"type":"user","uuid":"u1","parentUuid":null})"
                   "\n"
                   R"({"type":"assistant","uuid":"a1","parentUuid":"u1"})"
                   "\n");
  const std::string ok = R"({"type":"result","is_error":false})";
  // Carries no result text, so a cancelled reply produces no error event. It shows only through
  // success false when the turn ends.
  const std::string cancelled = R"({"type":"result","subtype":"error_during_execution","is_error":true})";
  const std::string cursor =
      R"(connected {"provider":"claude","sessionId":"11111111-2222-4333-8444-555555555555","resumeAt":"a1"})";
  const std::string finished = R"(turnFinished {"success":true,"summary":null})";
  struct Case {
    const char* name;
    int steers;  // written after the prompt
    std::vector<std::string> lines;
    std::vector<std::string> events;
    // Whether the shared state still holds a running turn after the last line. It tells a turn
    // that waits for more answers from one that has ended, which an empty event list alone could
    // not.
    bool still_running;
  };
  // The prompt and each steer count as one message written, and echoes count them off; a result
  // ends the turn once none is outstanding. In the fourth row three were written: "go" leaves two,
  // so the first result ends nothing, then one echo with two text blocks covers both and the
  // second result ends the turn. In the last row neither the sub-agent's line nor the tool_result
  // block counts, so the steer remains open. If no echo has come at all, the first result answers
  // everything.
  const std::vector<Case> cases = {
      {"a steer joined into the running reply: one result answers both",
       1,
       {echo_text("go"), echo_text("steer"), text_delta("both"), ok},
       {R"(textDelta "both")", cursor, finished},
       false},
      {"a steer taken up after the reply: the turn ends at its own result",
       1,
       {echo_text("go"), text_delta("first"), ok, echo_text("steer"), text_delta("second"), ok},
       {R"(textDelta "first")", R"(textDelta "second")", cursor, finished},
       false},
      {"until its answer comes the turn runs on",
       1,
       {echo_text("go"), ok},
       {},
       true},
      {"messages taken up together come back as one echo with a text block each",
       2,
       {echo_text("go"), ok, echo_line(R"([{"type":"text","text":"one\n"},{"type":"text","text":"two"}])"), ok},
       {cursor, finished},
       false},
      {"an empty message comes back as a text of its own",
       1,
       {echo_text("go"), ok, echo_line(R"x("(no content)")x"), ok},
       {cursor, finished},
       false},
      {"a cancelled reply fails the turn that its steer's answer ends",
       1,
       {echo_text("go"), cancelled, echo_text("steer"), ok},
       {cursor, R"(turnFinished {"success":false,"summary":null})"},
       false},
      {"a peer that echoes nothing: the first result answers everything",
       2,
       {text_delta("only"), ok, ok},
       {R"(textDelta "only")", cursor, finished},
       false},
      {"echoes of sub-agent input and of tool results are no messages of ours",
       1,
       {echo_text("go"), R"({"type":"user","parent_tool_use_id":"t1","isReplay":true,"message":{"content":"x"}})",
        echo_line(R"([{"type":"tool_result","tool_use_id":"t2","content":"out"}])"), ok},
       {},
       true},
  };
  for (const auto& c : cases) {
    // Two resets are needed. This one clears the reader's own memory; the take_turn call after it
    // ends a turn that the previous row left running in the shared state, which the reset of
    // state_ does not reach. Its return value does not matter here.
    state_ = {};
    (void)context_->shared->take_turn();
    // The prompt has to come first, as it opens the turn that the steers join. add_steer must then
    // return true each time; a false would mean that the message was not counted, and the row's
    // numbers would no longer hold.
    context_->shared->add_prompt();
    for (int i = 0; i < c.steers; ++i) EXPECT_TRUE(context_->shared->add_steer()) << c.name;
    EXPECT_EQ(feed(c.lines), c.events) << c.name;
    EXPECT_EQ(context_->shared->turn_running(), c.still_running) << c.name;
  }
}

// ------------------------------------------------------------ permissions

std::string permission_request(const std::string& request) {
  // Takes bare JSON members without a leading comma. At least one is needed, since the fixed part
  // already ends with a comma. The request id is "r1" throughout, which the tests look for in
  // events and answers.
  return R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)" + request + "}}";
}

// The title is the input's own title, trimmed, or else "Run", the tool's name and a question mark.
// The detail is the description, or else the blocked path, or else a sentence with the tool's
// name. A title in the input changes the title alone: "List files" still has the detail "The agent
// wants to run Bash".
TEST_F(ClaudeReaderTest, PermissionPromptTexts) {
  struct Case {
    const char* name;
    std::string request;
    std::string title;
    std::string detail;
  };
  // Presence and type are treated differently for the two members. A display_name of 3 is present,
  // so it blocks the fall back to tool_name "Edit" and the name becomes "a tool". A description of
  // 5 is passed over and the blocked path is used, while an empty string is a valid description
  // and gives an empty detail.
  const std::vector<Case> cases = {
      {"display name wins over tool name", R"("display_name":"Edit file","tool_name":"Edit")", "Run Edit file?",
       "The agent wants to run Edit file"},
      {"neither name", R"("input":{})", "Run a tool?", "The agent wants to run a tool"},
      {"a present display name that is not a string", R"("display_name":3,"tool_name":"Edit")", "Run a tool?",
       "The agent wants to run a tool"},
      {"empty description suppresses the blocked path", R"("tool_name":"Bash","description":"","blocked_path":"/x")",
       "Run Bash?", ""},
      {"a numeric description is ignored", R"("tool_name":"Bash","description":5,"blocked_path":"/work/x")",
       "Run Bash?", "Blocked path: /work/x"},
      {"the description is the detail", R"("tool_name":"Bash","description":"Write a file")", "Run Bash?",
       "Write a file"},
      {"a title in the input", R"("tool_name":"Bash","input":{"title":"  List files "})", "List files",
       "The agent wants to run Bash"},
      {"the lower-case question tool is an ordinary tool", R"("tool_name":"askuserquestion")",
       "Run askuserquestion?", "The agent wants to run askuserquestion"},
  };
  for (const auto& c : cases) {
    // Neither state_ nor the request id changes between rows, so this also requires that a
    // repeated id is prompted again.
    const auto events = feed({permission_request(c.request)});
    // Fatal on purpose: events[0] is read next, and would be out of range if no event had come.
    ASSERT_EQ(events.size(), 1u) << c.name;
    const auto payload = json::parse(events[0].substr(events[0].find(' ') + 1));
    ASSERT_TRUE(payload) << events[0];
    EXPECT_EQ(payload->find("requestId")->as_string(), "r1") << c.name;
    EXPECT_EQ(payload->find("title")->as_string(), c.title) << c.name;
    EXPECT_EQ(payload->find("detail")->as_string(), c.detail) << c.name;
    // The options are compared as text, so order and member order count. Their ids, "allow" and
    // "deny", are the values that a Respond command carries back as option_id.
    EXPECT_EQ(json::to_string(*payload->find("options")),
              R"([{"id":"allow","label":"Allow once","allow":true},{"id":"deny","label":"Deny","allow":false}])");
  }
}

// With auto_allow set, the reader does not write the answer itself but queues a Respond command,
// so answers share one path to the process with the driver's other commands. The empty event list
// shows that the user is not asked as well.
TEST_F(ClaudeReaderTest, AutoAllowSendsNoEventAndAnswersThroughTheWriter) {
  context_->auto_allow = true;
  EXPECT_TRUE(feed({permission_request(R"("tool_name":"Bash")")}).empty());
  auto command = commands_->try_recv();
  ASSERT_TRUE(command);
  // The pointer refers into `command`, so that variable must stay alive and unchanged while
  // respond is used.
  const auto* respond = std::get_if<claude_command::Respond>(&*command);
  ASSERT_NE(respond, nullptr);
  EXPECT_EQ(respond->request_id, "r1");
  EXPECT_EQ(respond->option_id, "allow");
}

// A question needs the user's own choice, so auto_allow must not answer it. Both settings have to
// give the same result: one userInputRequested event and an empty command queue, which leaves the
// request open until the user replies.
TEST_F(ClaudeReaderTest, QuestionRequestsAreNeitherPromptedNorAllowed) {
  const auto question = permission_request(R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?"}]})");
  for (bool auto_allow : {false, true}) {
    context_->auto_allow = auto_allow;
    const auto events = feed({question});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("userInputRequested ")) << events[0];
    EXPECT_FALSE(commands_->try_recv());
  }
  // Other control requests, and ones without a string id, are ignored.
  EXPECT_TRUE(feed({R"({"type":"control_request","request_id":"r","request":{"subtype":"other"}})",
                    R"({"type":"control_request","request_id":4,"request":{"subtype":"can_use_tool"}})"})
                  .empty());
}

// ------------------------------------------------------------ questions

TEST_F(ClaudeReaderTest, QuestionRequests) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> events;
    std::optional<std::string> answer;  // the option id written back, if any
  };
  // Default headers count the accepted questions, not the positions in the list. In the first row
  // the blank question is skipped, so "Which?" in second place becomes "Question 1". In the second
  // row "One" has its own header but still counts, so "Two" becomes "Question 2". A request with
  // nothing to show is answered with "deny", as no user could ever answer it; one with a numeric
  // id gets no answer because there is no usable id to send back.
  const std::vector<Case> cases = {
      {"a blank first question is skipped and does not advance the numbering",
       permission_request(
           R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":" "},{"question":" Which? ","options":[{"label":"A","description":"first"},{"label":" "}],"multiSelect":true}]})"),
       {R"(userInputRequested {"requestId":"r1","questions":[{"id":"Which?","header":"Question 1","question":"Which?","options":[{"label":"A","description":"first"}],"multiSelect":true}]})"},
       std::nullopt},
      {"a header is kept as sent; a blank one is numbered by the questions accepted",
       permission_request(
           R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":"One","header":" Scope "},{"question":"Two","header":"  ","multiSelect":"yes"}]})"),
       {R"(userInputRequested {"requestId":"r1","questions":[{"id":"One","header":" Scope ","question":"One","options":[],"multiSelect":false},{"id":"Two","header":"Question 2","question":"Two","options":[],"multiSelect":false}]})"},
       std::nullopt},
      {"no readable question is refused without an event",
       permission_request(R"("tool_name":"AskUserQuestion","input":{"questions":[{"question":3},{"header":"H"}]})"),
       {}, "deny"},
      {"questions that are not a list are refused", permission_request(R"("tool_name":"AskUserQuestion")"), {},
       "deny"},
      {"a numeric request id gets nothing",
       R"({"type":"control_request","request_id":7,"request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q"}]}}})",
       {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed({c.line}), c.events) << c.name;
    // Taken in every row, also where none is expected, so a stray answer is reported under its own
    // row and does not reach the next.
    auto command = commands_->try_recv();
    if (!c.answer) {
      EXPECT_FALSE(command) << c.name;
      continue;
    }
    ASSERT_TRUE(command) << c.name;
    const auto* respond = std::get_if<claude_command::Respond>(&*command);
    ASSERT_NE(respond, nullptr) << c.name;
    EXPECT_EQ(respond->request_id, "r1") << c.name;
    EXPECT_EQ(respond->option_id, *c.answer) << c.name;
  }
}

// The reader stores the tool's complete input under the request id, as the answer has to be built
// on it later. Members it does not interpret, such as "extra" and "other", must survive unchanged
// and in their order, which the comparison of the printed JSON checks.
TEST_F(ClaudeReaderTest, ShownQuestionKeepsTheToolInputForTheAnswer) {
  const std::string input = R"({"questions":[{"question":"Q","extra":[1,2]}],"other":true})";
  feed({permission_request(R"("tool_name":"AskUserQuestion","input":)" + input)});
  // pending_questions is guarded by this mutex. The lock is taken after feed has returned and held
  // to the end of the test, so a further feed must not be added below it: the reader needs the
  // same map.
  std::lock_guard lock(context_->shared->questions_mutex);
  // Fatal, because `at` on the next line would throw if the entry were missing.
  ASSERT_EQ(context_->shared->pending_questions.count("r1"), 1u);
  EXPECT_EQ(json::to_string(context_->shared->pending_questions.at("r1")), input);
}

// ------------------------------------------------------------ tool activity

std::string assistant_blocks(const std::string& blocks) {
  // Takes blocks already separated by commas, so one line can hold several tool calls.
  return R"({"type":"assistant","message":{"content":[)" + blocks + "]}}";
}
// `extra` goes in at the top level of the line, beside `type`, and must bring its own leading
// comma. That differs from permission_request, whose members come without one.
std::string user_blocks(const std::string& blocks, const std::string& extra = "") {
  return R"({"type":"user")" + extra + R"(,"message":{"content":[)" + blocks + "]}}";
}

// A tool_use block opens an activity with complete false and is remembered by its id. The matching
// tool_result closes it, taking kind and title from the remembered call, since the result names
// neither. The entry is used up by that: after Grep has replaced Read under id "t", the first
// result is a Grep and the second is a nameless "Tool". Unknown ids are still shown, so no output
// is lost.
TEST_F(ClaudeReaderTest, ToolCallsAndResults) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  // Commands are trimmed, so " ls " appears as "ls". The agent names are compared whole and
  // without regard to case: "aGeNt" takes its description as title, "Tasks" does not, and an own
  // title wins over both. A failed result puts its text in the detail as well as in the output.
  // For the file change, tool_use_result replaces the path a.txt with b.txt and adds one line
  // added, one removed and the diff; the same data on a Bash result is ignored.
  const std::vector<Case> cases = {
      {"a command runs, then finishes with its output",
       {assistant_blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":" ls "}})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t1","content":"a\nb"})")},
       {R"(richActivity {"source_id":"t1","kind":"command","title":"Bash","detail":null,"arguments":"ls","failed":false,"complete":false,"display_target":"ls"})",
        R"(richActivity {"source_id":"t1","kind":"command","title":"Bash","detail":null,"output":"a\nb","failed":false,"complete":true})"}},
      {"without a name the call is a plain tool; an unknown result is too",
       {assistant_blocks(R"({"type":"tool_use","id":"t1"})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"nope","content":"x"})")},
       {R"(richActivity {"source_id":"t1","kind":"tool","title":"Tool","detail":null,"failed":false,"complete":false})",
        R"(richActivity {"source_id":"nope","kind":"tool","title":"Tool","detail":null,"output":"x","failed":false,"complete":true})"}},
      {"an agent call is titled by its trimmed description, any case of the name",
       {assistant_blocks(R"({"type":"tool_use","id":"a","name":"Task","input":{"description":" Explore repo "}},)"
                         R"({"type":"tool_use","id":"b","name":"aGeNt","input":{"description":"Look"}},)"
                         R"({"type":"tool_use","id":"c","name":"Task","input":{"description":"  "}},)"
                         R"({"type":"tool_use","id":"d","name":"Agent","input":{"title":"Own","description":"D"}},)"
                         R"({"type":"tool_use","id":"e","name":"Tasks","input":{"description":"D"}})")},
       {R"(richActivity {"source_id":"a","kind":"tool","title":"Explore repo","detail":null,"arguments":"{\n  \"description\": \" Explore repo \"\n}","failed":false,"complete":false})",
        R"(richActivity {"source_id":"b","kind":"tool","title":"Look","detail":null,"arguments":"{\n  \"description\": \"Look\"\n}","failed":false,"complete":false})",
        R"(richActivity {"source_id":"c","kind":"tool","title":"Task","detail":null,"arguments":"{\n  \"description\": \"  \"\n}","failed":false,"complete":false})",
        R"(richActivity {"source_id":"d","kind":"tool","title":"Own","detail":null,"arguments":"{\n  \"title\": \"Own\",\n  \"description\": \"D\"\n}","failed":false,"complete":false,"display_target":"Own"})",
        R"(richActivity {"source_id":"e","kind":"tool","title":"Tasks","detail":null,"arguments":"{\n  \"description\": \"D\"\n}","failed":false,"complete":false})"}},
      {"an error result is failed and complete; is_error false is not failed",
       {assistant_blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"x"}},)"
                         R"({"type":"tool_use","id":"t2","name":"Bash","input":{"command":"y"}})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t1","content":"boom","is_error":true},)"
                    R"({"type":"tool_result","tool_use_id":"t2","content":"ok","is_error":false})")},
       {R"(richActivity {"source_id":"t1","kind":"command","title":"Bash","detail":null,"arguments":"x","failed":false,"complete":false,"display_target":"x"})",
        R"(richActivity {"source_id":"t2","kind":"command","title":"Bash","detail":null,"arguments":"y","failed":false,"complete":false,"display_target":"y"})",
        R"(richActivity {"source_id":"t1","kind":"command","title":"Bash","detail":"boom","output":"boom","failed":true,"complete":true})",
        R"(richActivity {"source_id":"t2","kind":"command","title":"Bash","detail":null,"output":"ok","failed":false,"complete":true})"}},
      {"the line's tool_use_result only adds to a file change",
       {assistant_blocks(R"({"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/w/a.txt"}},)"
                         R"({"type":"tool_use","id":"b","name":"Bash","input":{"command":"x"}})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"e","content":"edited"})",
                    R"(,"tool_use_result":{"filePath":"/w/b.txt","oldString":"a","newString":"b"})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"b","content":"ran"})",
                    R"(,"tool_use_result":{"filePath":"/w/b.txt","oldString":"a","newString":"b"})")},
       {R"(richActivity {"source_id":"e","kind":"fileChange","title":"Edit","detail":null,"arguments":"{\n  \"file_path\": \"/w/a.txt\"\n}","failed":false,"complete":false,"file_changes":[{"path":"/w/a.txt"}]})",
        R"(richActivity {"source_id":"b","kind":"command","title":"Bash","detail":null,"arguments":"x","failed":false,"complete":false,"display_target":"x"})",
        R"(richActivity {"source_id":"e","kind":"fileChange","title":"Edit","detail":null,"output":"edited","failed":false,"complete":true,"file_changes":[{"path":"/w/b.txt","additions":1,"deletions":1,"diff":"@@\n-a\n+b\n"}]})",
        R"(richActivity {"source_id":"b","kind":"command","title":"Bash","detail":null,"output":"ran","failed":false,"complete":true})"}},
      {"a repeated id replaces the call; its second result is unknown",
       {assistant_blocks(R"({"type":"tool_use","id":"t","name":"Read","input":{}},)"
                         R"({"type":"tool_use","id":"t","name":"Grep","input":{}})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t","content":"1"})"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t","content":"2"})")},
       {R"(richActivity {"source_id":"t","kind":"fileRead","title":"Read","detail":null,"arguments":"{}","failed":false,"complete":false})",
        R"(richActivity {"source_id":"t","kind":"fileSearch","title":"Grep","detail":null,"arguments":"{}","failed":false,"complete":false})",
        R"(richActivity {"source_id":"t","kind":"fileSearch","title":"Grep","detail":null,"output":"1","failed":false,"complete":true})",
        R"(richActivity {"source_id":"t","kind":"tool","title":"Tool","detail":null,"output":"2","failed":false,"complete":true})"}},
      {"replayed user lines and sub-agent messages give no activity",
       {user_blocks(R"({"type":"tool_result","tool_use_id":"t","content":"1"})", R"(,"isReplay":true)"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"t","content":"1"})", R"(,"parent_tool_use_id":"p")"),
        R"({"type":"assistant","parent_tool_use_id":"p","message":{"content":[{"type":"tool_use","id":"s","name":"Bash"}]}})"},
       {}},
  };
  for (const auto& c : cases) {
    // Activities carry generated ids and times, so the stable form is compared. The reset that
    // follows drops calls a row left open, such as the agent calls without results.
    EXPECT_EQ(feed_stable(c.lines), c.events) << c.name;
    state_ = ClaudeReaderState{};
  }
}

// ------------------------------------------------------------ background work

std::string system_line(const std::string& subtype, const std::string& members) {
  // The members follow a comma that is already there, so at least one must be given, without a
  // comma of its own.
  return R"({"type":"system","subtype":")" + subtype + R"(",)" + members + "}";
}

// Each task line becomes an upsert that holds what that line says; members it does not mention are
// null or empty instead of being repeated. The kind is the exception: it is remembered by task id,
// so the completed "m1" is still a monitor although its line has no type. canStop is true while
// the status is starting, running or monitoring, and false once it is completed, failed or
// stopped.
TEST_F(ClaudeReaderTest, BackgroundTaskLines) {
  // Longer than the limit of 160, so the expected detail is 160 of these characters followed by an
  // ellipsis.
  const std::string long_line(200, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // A task_started line fills in a default title from the kind, such as "Process" or "Subagent",
    // when it has no description. Later lines leave the title empty, and a new description then
    // goes to the detail. For "d2", "Build" is known from the start, so its repetition gives way
    // to the error "bad"; "Lint" is new and wins over the same error.
    std::vector<std::string> events;
  };
  // The kind follows the first type member present, even one of the wrong type: task_type 5 hides
  // subagent_type "agent", so "s3" is a process, though its role is still "agent". Without a type,
  // the tool call that started the task can decide, as MONITOR does for "m2". Unknown and empty
  // statuses count as running. In a live list a bare string is accepted only for a known id, so
  // "m1" stays and "zz" goes, and a missing or malformed list reconciles to an empty one.
  const std::vector<Case> cases = {
      {"a started shell takes its command from the call that started it",
       {assistant_blocks(R"({"type":"tool_use","id":"tu","name":"Bash","input":{"command":" npm test "}})"),
        system_line("task_started",
                    R"("task_id":"b1","description":"Build","tool_use_id":"tu","is_backgrounded":true,"model":"m")")},
       {R"(richActivity {"source_id":"tu","kind":"command","title":"Bash","detail":null,"arguments":"npm test","failed":false,"complete":false,"display_target":"npm test"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"b1"},"title":"Build","detail":null,"command":"npm test","cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":true,"canStop":true,"controlId":"b1","originActivityId":"tu","role":null,"model":"m","parentId":null,"status":"running"})"}},
      {"a command of blanks, or not a string, is absent",
       {assistant_blocks(R"({"type":"tool_use","id":"tu","name":"Bash","input":{"command":"  "}})"),
        system_line("task_started", R"("task_id":"b1","tool_use_id":"tu","command":7)")},
       {R"(richActivity {"source_id":"tu","kind":"command","title":"Bash","detail":null,"failed":false,"complete":false})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"b1"},"title":"Process","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"b1","originActivityId":"tu","role":null,"model":null,"parentId":null,"status":"running"})"}},
      {"a running monitor is monitoring and keeps its kind without type members",
       {system_line("task_started", R"("task_id":"m1","task_type":"Monitor")"),
        system_line("task_updated", R"("task_id":"m1","patch":{"status":"Completed"})")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"monitor","providerId":"m1"},"title":"Monitor","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"m1","originActivityId":null,"role":"Monitor","model":null,"parentId":null,"status":"monitoring"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"monitor","providerId":"m1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"m1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"completed"})"}},
      {"a call of the monitor tool makes a monitor",
       {assistant_blocks(R"({"type":"tool_use","id":"tu","name":"MONITOR","input":{}})"),
        system_line("task_started", R"("task_id":"m2","toolUseId":"tu")")},
       {R"(richActivity {"source_id":"tu","kind":"tool","title":"MONITOR","detail":null,"arguments":"{}","failed":false,"complete":false})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"monitor","providerId":"m2"},"title":"Monitor","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"m2","originActivityId":"tu","role":null,"model":null,"parentId":null,"status":"monitoring"})"}},
      {"sub-agent type words; the first type member counts whatever its type",
       {system_line("task_started", R"("task_id":"s1","subagent_type":"Explore-Agent")"),
        system_line("task_started", R"("task_id":"s2","taskType":"REMOTE")"),
        system_line("task_started", R"("task_id":"s3","task_type":5,"subagent_type":"agent")")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"s1"},"title":"Subagent","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"s1","originActivityId":null,"role":"Explore-Agent","model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"s2"},"title":"Subagent","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"s2","originActivityId":null,"role":"REMOTE","model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"s3"},"title":"Process","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"s3","originActivityId":null,"role":"agent","model":null,"parentId":null,"status":"running"})"}},
      {"an id under task; statuses are mapped without regard to case",
       {system_line("task_progress", R"("task":{"id":"t1","status":"Pending"})"),
        system_line("task_progress", R"("task_id":"t1","status":"ERRORED")"),
        system_line("task_progress", R"("task_id":"t1","status":"interrupted")"),
        system_line("task_progress", R"("task_id":"t1","status":"")"),
        system_line("task_progress", R"("taskId":"t1","status":"weird","duration_ms":12)"),
        system_line("task_progress", R"("task_id":3)")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"t1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"t1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"starting"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"t1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"t1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"failed"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"t1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"t1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"stopped"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"t1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"t1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"t1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":12,"exitCode":null,"background":false,"canStop":true,"controlId":"t1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})"}},
      {"the detail: a new description, then the status once it is known",
       {system_line("task_updated", R"("task_id":"d1","description":"Build")"),
        system_line("task_started", R"("task_id":"d2","description":"Build","last_tool_name":"Read")"),
        system_line("task_updated", R"("task_id":"d2","description":"Build","error":"bad","patch":{"error":"x"})"),
        system_line("task_updated", R"("task_id":"d2","description":"Lint","error":"bad")")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"d1"},"title":"","detail":"Build","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"d1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"d2"},"title":"Build","detail":"Read","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"d2","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"d2"},"title":"","detail":"bad","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"d2","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"d2"},"title":"","detail":"Lint","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"d2","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})"}},
      {"a summary gives the first non-blank line, cut to 160 characters",
       {system_line("task_progress", R"("task_id":"x1","summary":"\n\n  first line \nsecond")"),
        system_line("task_progress", R"("task_id":"x1","summary":")" + long_line + R"(")")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"x1"},"title":"","detail":"first line","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"x1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"process","providerId":"x1"},"title":"","detail":")" +
            std::string(160, 'x') +
            "\u2026" R"(","command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"x1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"})"}},
      {"streamed sub-agent output replaces the notification summary",
       {system_line("task_started", R"("task_id":"a1","subagent_type":"agent","tool_use_id":"tu1")"),
        system_line("task_started", R"("task_id":"a2","subagent_type":"agent","tool_use_id":"tu2")"),
        R"({"type":"assistant","parent_tool_use_id":"tu1","message":{"content":[{"type":"text","text":" Done. "},)"
        R"({"type":"tool_use","name":"Read","input":{"file_path":"notes.txt"}},{"type":"tool_use","input":{"query":"q\nr"}},)"
        R"({"type":"tool_use","name":"X","input":[1]}]}})",
        R"({"type":"assistant","parent_tool_use_id":"unknown","message":{"content":[{"type":"text","text":"lost"}]}})",
        system_line("task_notification", R"("task_id":"a1","status":"completed","summary":"All done")"),
        system_line("task_notification", R"("task_id":"a2","status":"completed","summary":" All done ")")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"a1"},"title":"Subagent","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"a1","originActivityId":"tu1","role":"agent","model":null,"parentId":null,"status":"running"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"a2"},"title":"Subagent","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"a2","originActivityId":"tu2","role":"agent","model":null,"parentId":null,"status":"running"})",
        "backgroundWork "
        R"({"type":"outputDelta","key":{"kind":"subagent","providerId":"a1"},"delta":"Done.\n\n)"
        "\u203a Read \u00b7 notes.txt\\n\u203a tool \u00b7 q\\n\u203a X\\n\"}",
        R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"a1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"a1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"completed"})",
        R"(backgroundWork {"type":"upsert","key":{"kind":"subagent","providerId":"a2"},"title":"","detail":null,"command":null,"cwd":null,"output":"All done","outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":false,"controlId":"a2","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"completed"})"}},
      {"live lists: known ids, objects classified, strings never seen left out",
       {system_line("task_started", R"("task_id":"m1","task_type":"monitor")"),
        system_line("background_tasks_changed", R"("background_tasks":["m1","zz",{"taskId":"n1","agentType":"agent"},3])"),
        system_line("background_tasks_changed", R"("other":1)"),
        system_line("background_tasks_changed", R"("tasks":"m1")")},
       {R"(backgroundWork {"type":"upsert","key":{"kind":"monitor","providerId":"m1"},"title":"Monitor","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":false,"canStop":true,"controlId":"m1","originActivityId":null,"role":"monitor","model":null,"parentId":null,"status":"monitoring"})",
        R"(backgroundWork {"type":"reconcileLive","items":[{"key":{"kind":"monitor","providerId":"m1"},"title":"Monitor","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":true,"canStop":true,"controlId":"m1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"monitoring"},{"key":{"kind":"subagent","providerId":"n1"},"title":"Subagent","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":true,"canStop":true,"controlId":"n1","originActivityId":null,"role":null,"model":null,"parentId":null,"status":"running"}]})",
        R"(backgroundWork {"type":"reconcileLive","items":[]})",
        R"(backgroundWork {"type":"reconcileLive","items":[]})"}},
  };
  for (const auto& c : cases) {
    // Sub-agent text is matched to its task through parent_tool_use_id. Task "a1" has streamed
    // "Done." and its tool lines, so its final summary is left out to avoid showing the result
    // twice; "a2" streamed nothing and gets "All done" as output.
    EXPECT_EQ(feed_stable(c.lines), c.events) << c.name;
    // Task kinds, descriptions and streamed output are remembered by id, and would change the next
    // row's kind or detail if they stayed.
    state_ = ClaudeReaderState{};
  }
}

// Stopping a task is a request of our own, so its answer is matched by request id and not by task
// id. The answer itself does not name the task; the key stored with the pending request supplies
// kind and id for the event.
TEST_F(ClaudeReaderTest, StopAnswers) {
  const protocol::BackgroundWorkKey key{protocol::BackgroundWorkKind::monitor, "m1"};
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> events;
  };
  // A success without a status means the task was stopped, and gives an upsert with canStop false.
  // A success can still say that there was nothing to stop, either as a status inside the answer
  // or as the whole answer; both become stopFailed with the same message. An error passes on its
  // own text. The request id is accepted inside the response or at the top of the line.
  const std::vector<Case> cases = {
      {"success counts as stopped",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"orvo-1","response":{}}})",
       {R"(backgroundWork {"type":"upsert","key":{"kind":"monitor","providerId":"m1"},"title":"","detail":null,"command":null,"cwd":null,"output":null,"outputTruncated":false,"durationMs":null,"exitCode":null,"background":true,"canStop":false,"controlId":null,"originActivityId":null,"role":null,"model":null,"parentId":null,"status":"stopped"})"}},
      {"not running, under success",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"orvo-1","response":{"status":"not_running"}}})",
       {R"(backgroundWork {"type":"stopFailed","key":{"kind":"monitor","providerId":"m1"},"message":"The process is no longer running."})"}},
      {"not found as the whole answer; the id at the top",
       R"({"type":"control_response","request_id":"orvo-1","response":{"subtype":"success","response":"not_found"}})",
       {R"(backgroundWork {"type":"stopFailed","key":{"kind":"monitor","providerId":"m1"},"message":"The process is no longer running."})"}},
      {"an error with its message",
       R"({"type":"control_response","response":{"subtype":"error","request_id":"orvo-1","error":"No such task"}})",
       {R"(backgroundWork {"type":"stopFailed","key":{"kind":"monitor","providerId":"m1"},"message":"No such task"})"}},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before feed runs, because the reader has to get at the
      // same map to take the request out.
      std::lock_guard lock(context_->shared->stop_mutex);
      // Registered anew for each row, since reading the answer removes the entry. That removal is
      // what makes the second feed of the same line yield nothing.
      context_->shared->pending_stop_requests.insert_or_assign("orvo-1", key);
    }
    EXPECT_EQ(feed_stable({c.line}), c.events) << c.name;
    // The answer is taken once.
    EXPECT_TRUE(feed({c.line}).empty()) << c.name;
  }
  // Answers to ids never pending: our other requests, our echoed permission answers.
  EXPECT_TRUE(feed({R"({"type":"control_response","response":{"subtype":"success","request_id":"r1"}})",
                    R"({"type":"control_response","response":{"subtype":"success","request_id":5}})"})
                  .empty());
}

// The events and the driver commands of one read go out together, each
// channel's consumer woken once, in their order.
TEST(ClaudeReaderThread, HandsOnWhatOneReadGaveTogether) {
  // The senders move into the reader's context further down, while the receivers stay here with
  // callbacks attached. The test counts how often those callbacks run, which the fixture's polling
  // could not show.
  auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [commands, command_receiver] = channel<ClaudeDriverCommand>();
  std::vector<std::string> taken_events;
  std::vector<std::string> allowed;
  int event_wake_ups = 0;
  int command_wake_ups = 0;
  // Runs on the reader's thread as each send lands: takes what waits.
  event_receiver.set_notify([&] {
    // Counted once per call, before the queue is emptied. Two events sent singly would give a
    // count of 2 with the same content, so the count and the content have to be checked apart.
    ++event_wake_ups;
    while (auto event = event_receiver.try_recv()) taken_events.push_back(test_support::describe(*event));
  });
  // Drains whatever waits, but records just the Respond commands, each as id and option with a
  // space between.
  command_receiver.set_notify([&] {
    ++command_wake_ups;
    while (auto command = command_receiver.try_recv())
      if (auto* respond = std::get_if<claude_command::Respond>(&*command))
        allowed.push_back(respond->request_id + " " + respond->option_id);
  });
  // Builds requests with differing ids, which permission_request cannot do, so that the order of
  // the two answers can be seen.
  const auto ask = [](const std::string& id) {
    return R"({"type":"control_request","request_id":")" + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";
  };
  const auto delta = [](const std::string& text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
           text + R"("}}})";
  };
  // Requests and text alternate, so the reader has to sort one read into two channels while
  // keeping the order within each: r1 before r2, and "a" before "b".
  const std::string lines = ask("r1") + "\n" + delta("a") + "\n" + ask("r2") + "\n" + delta("b") + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::UniqueFd write_end(fds[1]);
  // Everything is written before the reader starts. The few hundred bytes fit into the pipe's
  // buffer, so the write does not block although nobody is reading yet, and the reader finds all
  // four lines waiting for a single read.
  ASSERT_EQ(::write(write_end.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // Closes the only writing end, so the reader meets the end of the stream after the last line.
  // Left open, its next read would wait for ever and the call below would not return.
  write_end.reset();
  // Called directly, so the reader's thread is the test's own; the callbacks have run by the time
  // it returns, and the plain vectors and counters need no lock. The `true` is auto_allow, which
  // turns both requests into commands instead of events. The reading end of the pipe passes into
  // the reader's ownership.
  run_claude_reader(ClaudeReaderContext{kSession, std::move(events), std::move(commands),
                                        std::make_shared<ClaudeShared>(), true},
                    platform::UniqueFd(fds[0]));
  EXPECT_EQ(taken_events, (std::vector<std::string>{R"(textDelta "a")", R"(textDelta "b")"}));
  EXPECT_EQ(allowed, (std::vector<std::string>{"r1 allow", "r2 allow"}));
  // One wake-up for two events, and below one for two commands: handing results on line by line
  // would give 2 in both places.
  EXPECT_EQ(event_wake_ups, 1);
  EXPECT_EQ(command_wake_ups, 1);
}

}  // namespace
}  // namespace orvo::providers::claude
