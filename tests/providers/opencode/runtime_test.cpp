// The event reader, the driver thread and the handle against the fake
// server.

#include <sys/socket.h>

#include <thread>

#include "providers/opencode/driver.hpp"
#include "providers/opencode/events.hpp"
#include "providers/opencode/handle.hpp"
#include "tests/providers/opencode/fixture.hpp"
#include "tests/support/loopback_listener.hpp"

namespace orvo::providers::opencode {
namespace {

using namespace std::chrono_literals;
namespace rt = protocol::runtime_event;

// Renders an event through its wire form as kind plus JSON payload, so whole sequences compare as
// strings: a text delta becomes textDelta "Hello" with its JSON quotes, while a "null" payload is
// left out, giving plain processExited.
std::string describe_runtime_event(const protocol::RuntimeEvent& event) {
  auto wire = protocol::convert_runtime_event(event);
  return wire ? wire->kind + (wire->payload == "null" ? "" : " " + wire->payload) : "unconvertible";
}

class OpenCodeRuntime : public OpenCodeFixture {
 protected:
  OpenCodeServerPool pool_{quick()};

  // Takes the fake from the pool, so the script must be written before the first call. ASSERT
  // cannot be used in a function that returns a value; a failure is recorded and null returned,
  // for the caller to check.
  std::shared_ptr<OpenCodeServer> server() {
    auto server = pool_.acquire(binary(), home());
    EXPECT_TRUE(server) << server.error().message();
    return server ? *server : nullptr;
  }

  // Every event until the channel closes (30 s at most).
  static std::vector<std::string> drain(protocol::RuntimeEventReceiver& events) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A timeout only repeats the loop; disconnected is the one normal way out. It needs every
      // sender to be gone, so a thread that still holds one shows up as the failure below.
      auto event = events.recv_for(100ms);
      if (event) seen.push_back(describe_runtime_event(*event));
      else if (event.error() == RecvError::disconnected) return seen;
    }
    ADD_FAILURE() << "the channel stayed open";
    return seen;
  }
};

// ------------------------------------------------------------ event stream

class OpenCodeEventStream : public OpenCodeRuntime {
 protected:
  // The test's ends of what the reader thread uses; the socket and the flag are shared with it.
  // The thread must be joined before this is destroyed, since a joinable std::thread ends the
  // program in its destructor.
  struct Reader {
    std::shared_ptr<OpenCodeEventSocket> socket = std::make_shared<OpenCodeEventSocket>();
    std::shared_ptr<OpenCodeTurnFlag> turn_flag = std::make_shared<OpenCodeTurnFlag>();
    std::optional<protocol::RuntimeEventReceiver> events;
    std::optional<Receiver<OpenCodeDriverCommand>> commands;
    std::thread thread;
  };

  // Moves the event sender into the thread, so the channel closes when the reader returns and
  // drain() can end. With shut_first the stop is set before the thread exists, which rules out a
  // race with connecting.
  std::unique_ptr<Reader> start_reader(const OpenCodeEndpoint& endpoint, bool shut_first = false) {
    auto reader = std::make_unique<Reader>();
    auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [commands, command_receiver] = channel<OpenCodeDriverCommand>();
    reader->events.emplace(std::move(event_receiver));
    reader->commands.emplace(std::move(command_receiver));
    if (shut_first) shutdown_event_stream(*reader->socket);
    OpenCodeReaderContext context{
        .shared = {std::move(events), std::move(commands), std::make_shared<OpenCodeModelState>(),
                   std::make_shared<OpenCodePermissionState>(), reader->turn_flag, false},
        .session_id = "ses_a",
        .event_socket = reader->socket,
        .endpoint = endpoint};
    reader->thread = std::thread([context = std::move(context)]() mutable { read_opencode_events(std::move(context)); });
    return reader;
  }
};

TEST_F(OpenCodeEventStream, StreamsGiveTheirEventsOnceAndEndWithProcessExited) {
  const std::string idle = R"({"type": "session.idle", "properties": {"sessionID": "ses_a"}})";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> expected;
  };
  // In the first case "He" and "llo" arrive in separate chunks and must be joined before the JSON
  // is parsed. In the second, each data line counts as an event of its own, even with no blank
  // line between them, and a delta without a sessionID is accepted. "ses_b" is dropped in the
  // third, while the number 5 is no string and does not filter. The last two cases differ only in
  // close and reset; the delay lets the bytes be read before a reset can discard them.
  const std::vector<Case> cases = {
      {"chunked, an event split across chunks",
       R"({"event_chunked": true, "events": [{"raw": ": hi\n\ndata: {\"type\":\"message.part.delta\",\"properties\":{\"sessionID\":\"ses_a\",\"field\":\"text\",\"delta\":\"He"},
                                              {"raw": "llo\"}}\n\n"}, "close"]})",
       {R"(textDelta "Hello")", "processExited"}},
      {"plain, two data lines in a row and odd blanks",
       R"({"events": [{"raw": "data:{\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"a\"}}\ndata:   {\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"b\"}}  \r\n\n"},
                      {"raw": "data: not json\n\nevent: x\n\n"}, "close"]})",
       {R"(textDelta "a")", R"(textDelta "b")", "processExited"}},
      {"another session is dropped",
       R"({"events": [{"data": {"type": "message.part.delta", "properties": {"sessionID": "ses_b", "field": "text", "delta": "no"}}},
                      {"data": {"type": "message.part.delta", "properties": {"sessionID": 5, "field": "text", "delta": "yes"}}}, "close"]})",
       {R"(textDelta "yes")", "processExited"}},
      {"404 and a close", R"({"event_status": 404, "events": ["close"]})", {"processExited"}},
      // A last line without its end is an event when the stream ends there,
      // and only the start of one when the connection breaks.
      {"the end of the stream after a cut line",
       R"({"events": [{"raw": "data: {\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"a\"}}\n\ndata: {\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"b\"}}"},
                      {"delay_ms": 300}, "close"]})",
       {R"(textDelta "a")", R"(textDelta "b")", "processExited"}},
      {"a reset after a cut line",
       R"({"events": [{"raw": "data: {\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"a\"}}\n\ndata: {\"type\":\"message.part.delta\",\"properties\":{\"field\":\"text\",\"delta\":\"b\"}}"},
                      {"delay_ms": 300}, "reset"]})",
       {R"(textDelta "a")", "processExited"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto held = server();
    ASSERT_TRUE(held);
    auto reader = start_reader(held->endpoint());
    EXPECT_EQ(drain(*reader->events), c.expected);
    reader->thread.join();
    // The reader got only the endpoint, so this is the last holder. Releasing it stops the fake,
    // and the next case starts one that follows its own script.
    held.reset();
  }
}

TEST_F(OpenCodeEventStream, AShutdownBeforeConnectingDuringTheHeadOrWhileStreamingReportsNothing) {
  // Before connecting: nothing at all.
  auto held = server();
  ASSERT_TRUE(held);
  auto early = start_reader(held->endpoint(), true);
  // Not even processExited is sent: a stop that was asked for is silent, unlike a stream that ends
  // by itself.
  EXPECT_TRUE(drain(*early->events).empty());
  early->thread.join();
  shutdown_event_stream(*early->socket);  // again, after the end: harmless

  // While streaming: nothing after the shutdown.
  auto streaming = start_reader(held->endpoint());
  ASSERT_TRUE(eventually([&] {
    // The mutex guards the socket, which the reader thread fills in. Shutting down before it is
    // there would only repeat the first part of the test.
    std::lock_guard lock(streaming->socket->mutex);
    return static_cast<bool>(streaming->socket->socket);
  }));
  shutdown_event_stream(*streaming->socket);
  EXPECT_TRUE(drain(*streaming->events).empty());
  streaming->thread.join();

  // A server that never finishes the head: the 100 ms limit sees the stop.
  auto [listener, port] = test_support::listen_on_loopback();
  ASSERT_TRUE(listener);
  auto head = start_reader(OpenCodeEndpoint{port, ""});
  // accept4 blocks until the reader has connected, so the stop cannot come before that. The
  // accepted socket stays open to the end of the test, and the status line sent has no blank line
  // after it, so neither a close nor a finished head can end the wait.
  platform::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ::send(accepted.get(), "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL);
  shutdown_event_stream(*head->socket);
  EXPECT_TRUE(drain(*head->events).empty());
  head->thread.join();
}

TEST_F(OpenCodeEventStream, FailuresBeforeStreamingAreReported) {
  // Nothing listens on port 1.
  auto refused = start_reader(OpenCodeEndpoint{1, ""});
  EXPECT_EQ(drain(*refused->events),
            (std::vector<std::string>{
                R"(error "Could not read the OpenCode event stream: could not connect to OpenCode on local port 1")",
                "processExited"}));
  refused->thread.join();
}

TEST_F(OpenCodeEventStream, PendingPermissionsAtStartAreAskedOnceAndEndTheTurnOnIdle) {
  // Of the three listed permissions only per_1 may be reported: per_2 belongs to another session
  // and the third has a number as its id. wait_for holds the stream back until the list has been
  // requested, so the same per_1 then arrives a second time and must be recognised. The test never
  // sets the turn flag, yet idle is expected to finish a turn.
  script(R"({"routes": {"GET /permission": [{"status": 200, "body": [
                 {"id": "per_1", "sessionID": "ses_a", "permission": "bash", "patterns": ["ls"]},
                 {"id": "per_2", "sessionID": "ses_b", "permission": "bash", "patterns": ["ls"]},
                 {"id": 3, "sessionID": "ses_a"}]}]},
             "events": [{"wait_for": "GET /permission"},
                        {"data": {"type": "permission.asked", "properties": {"sessionID": "ses_a", "id": "per_1",
                                                                             "permission": "bash", "patterns": ["ls"]}}},
                        {"data": {"type": "session.idle", "properties": {"sessionID": "ses_a"}}}, "close"]})");
  auto held = server();
  ASSERT_TRUE(held);
  auto reader = start_reader(held->endpoint());
  const auto events = drain(*reader->events);
  reader->thread.join();
  ASSERT_EQ(events.size(), 3u);
  // Only the beginning is compared; the title is the pattern "ls", not the permission name.
  EXPECT_TRUE(events[0].starts_with(R"(permission {"requestId":"per_1","title":"ls")")) << events[0];
  EXPECT_EQ(events[1], R"(turnFinished {"success":true,"summary":null})");
  EXPECT_EQ(events[2], "processExited");
  // The request carried the server's credentials.
  for (const auto& entry : logged("request")) EXPECT_TRUE(entry.find("auth")->as_bool());
}

TEST(OpenCodeEventLines, ChunkFramingNeverSplitsALine) {
  OpenCodeEventLines lines(true);
  // The first chunk holds the 5 bytes "ab\ncd", and the read ends between the CR and LF of the
  // next size line. "ab" is ready, "cd" has to wait. The next read brings the 3 bytes "ef\n",
  // which complete it to "cdef"; the extension ";x" is ignored.
  EXPECT_TRUE(lines.feed("5\r\nab\ncd\r\n3;x\r"));
  EXPECT_EQ(lines.next_line(), "ab");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  EXPECT_TRUE(lines.feed("\nef\n\r\n"));
  EXPECT_EQ(lines.next_line(), "cdef");
  EXPECT_FALSE(lines.feed("0\r\n\r\n"));
  EXPECT_EQ(lines.rest(), std::nullopt);
  EXPECT_TRUE(lines.complete());
  OpenCodeEventLines broken(true);
  // The size says 2, so CR LF must follow "ab", and "XY" breaks the framing. feed() returns false
  // here as it does after a proper end; complete() tells the two apart.
  EXPECT_FALSE(broken.feed("2\r\nabXY"));
  EXPECT_FALSE(broken.complete());
}

// However the reads cut a chunked body (inside a size line, between its CR
// and LF, inside a chunk's data or its closing CR LF), the lines are those
// of the whole body read at once.
TEST(OpenCodeEventLines, EveryCutOfAChunkedBodyGivesTheSameLines) {
  // Sizes are hexadecimal: 0A announces the 10 bytes from "d" to the newline after "efghij".
  // Joined, the chunks read "ab\ncd\r\nefghij\n\n", which gives four lines. The CR inside the data
  // stays part of "cd\r", and the last line is empty.
  const std::string body = "4;ext=1\r\nab\nc\r\n0A\r\nd\r\nefghij\n\r\n1\r\n\n\r\n0\r\n\r\n";
  auto lines_of = [](const std::vector<std::string_view>& reads) {
    OpenCodeEventLines lines(true);
    std::vector<std::string> got;
    for (const auto read : reads) {
      // The last read may bring lines together with the end, so they are taken before the loop
      // breaks.
      const bool more = lines.feed(read);
      while (auto line = lines.next_line()) got.emplace_back(*line);
      if (!more) break;
    }
    EXPECT_TRUE(lines.complete());
    return got;
  };
  const std::vector<std::string> whole = lines_of({body});
  EXPECT_EQ(whole, (std::vector<std::string>{"ab", "cd\r", "efghij", ""}));
  // Each pair makes three reads, and the 42 bytes give 43 * 44 / 2 = 946 pairs. With cut 0 the
  // first read is empty, which must not be taken for the end of the body.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    for (std::size_t second = cut; second <= body.size(); ++second) {
      const std::string_view all(body);
      EXPECT_EQ(lines_of({all.substr(0, cut), all.substr(cut, second - cut), all.substr(second)}), whole)
          << "cut at " << cut << " and " << second;
    }
  }
}

// ------------------------------------------------------------ driver thread

class OpenCodeDriverThread : public OpenCodeRuntime {
 protected:
  struct Driver {
    OpenCodeCommandSender commands;
    protocol::RuntimeEventReceiver events;
    std::shared_ptr<OpenCodeTurnFlag> turn_flag;
    std::thread thread;
  };

  // The session id "ses a" has a space, so the request paths show whether it is escaped. server()
  // is called in here, so a script must be written before. The flag is kept on both sides, which
  // lets a test play the part of the reader.
  std::unique_ptr<Driver> start_driver(std::optional<std::string> model = std::nullopt) {
    auto [events, event_receiver] = channel<protocol::RuntimeEvent>();
    auto [commands, command_receiver] = channel<OpenCodeDriverCommand>();
    auto flag = std::make_shared<OpenCodeTurnFlag>();
    OpenCodeDriverContext context{std::move(events), std::move(command_receiver), "ses a", std::move(model), flag,
                                  "build", server()};
    auto thread = std::thread([context = std::move(context)]() mutable { run_opencode_driver(std::move(context)); });
    return std::make_unique<Driver>(Driver{std::move(commands), std::move(event_receiver), flag, std::move(thread)});
  }

  // The shutdown queues behind the commands already sent, so they are handled first. After the
  // join the driver's event sender is gone, and drain() returns what is still queued instead of
  // waiting.
  std::vector<std::string> finish(Driver& driver) {
    (void)driver.commands.send(opencode_command::Shutdown{});
    driver.thread.join();
    return drain(driver.events);
  }
};

TEST(OpenCodePromptBody, TheModelSplitsAtItsFirstSlash) {
  // Without a slash there is no provider to name, so "gpt" is left out like a missing model.
  // "or/vendor/m" gives provider "or" and model "vendor/m", and "p/" gives an empty model. The
  // blanks around the text are kept.
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, R"({"agent":"plan","parts":[{"type":"text","text":" x "}]})"},
      {"gpt", R"({"agent":"plan","parts":[{"type":"text","text":" x "}]})"},
      {"fake/m", R"({"agent":"plan","parts":[{"type":"text","text":" x "}],"model":{"providerID":"fake","modelID":"m"}})"},
      {"or/vendor/m", R"({"agent":"plan","parts":[{"type":"text","text":" x "}],"model":{"providerID":"or","modelID":"vendor/m"}})"},
      {"p/", R"({"agent":"plan","parts":[{"type":"text","text":" x "}],"model":{"providerID":"p","modelID":""}})"},
  };
  for (const auto& [model, expected] : rows) EXPECT_EQ(json::to_string(build_opencode_prompt_body(" x ", model, "plan")), expected);
  // The question ids do not appear in the reply: answers count by position, so they must be passed
  // in the order of the questions.
  EXPECT_EQ(json::to_string(build_opencode_question_reply({{"q1", {"a", "b"}}, {"q2", {"c"}}})),
            R"({"answers":[["a","b"],["c"]]})");
  EXPECT_EQ(json::to_string(build_opencode_question_reply({})), R"({"answers":[]})");
}

TEST_F(OpenCodeDriverThread, CommandsBecomeRequestsInOrder) {
  auto driver = start_driver("fake/m");
  driver->commands.send(opencode_command::Prompt{"hi"});
  driver->commands.send(opencode_command::Steer{"more"});
  driver->commands.send(opencode_command::Cancel{});
  driver->commands.send(opencode_command::Respond{"per_1", "reject"});
  driver->commands.send(opencode_command::RespondUserInput{"que_1", {{"x", {"a"}}}});
  // Request ids that are not OpenCode's reach no URL.
  driver->commands.send(opencode_command::Respond{"..", "once"});
  // A valid start is not enough, the whole id is checked. The per_1 below is accepted as a
  // permission id above, but refused for a question.
  driver->commands.send(opencode_command::Respond{"per_1/../../session/ses_b", "once"});
  driver->commands.send(opencode_command::RespondUserInput{"per_1", {}});
  const auto events = finish(*driver);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "turnStarted", R"(steerAccepted {"message":"more"})",
                        R"(error "Could not answer OpenCode's permission request: invalid request ID")",
                        R"(error "Could not answer OpenCode's permission request: invalid request ID")",
                        R"(error "Could not answer OpenCode's question: invalid request ID")"}));
  auto seen = requests();
  seen.erase(seen.begin());  // the health request
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(POST /session/ses%20a/prompt_async {"agent":"build","parts":[{"type":"text","text":"hi"}],"model":{"providerID":"fake","modelID":"m"}})",
                      R"(POST /session/ses%20a/prompt_async {"agent":"build","parts":[{"type":"text","text":"more"}],"model":{"providerID":"fake","modelID":"m"}})",
                      "POST /session/ses%20a/abort",
                      R"(POST /permission/per_1/reply {"reply":"reject"})",
                      R"(POST /question/que_1/reply {"answers":[["a"]]})"}));
  // Cancel only posts the abort. The turn stays marked as running until its end is reported
  // elsewhere.
  EXPECT_TRUE(driver->turn_flag->running());
}

TEST_F(OpenCodeDriverThread, FailuresAreReportedAndAFailedPromptEndsItsTurnOnce) {
  script(R"({"routes": {"POST /session/*/prompt_async": [{"status": 500, "body": {"name": "Busy"}},
                                                          {"status": 500, "body": {"name": "Busy"}, "delay_ms": 300}],
                        "POST /session/*/abort": [{"status": 404, "body": {}}]}})");
  auto driver = start_driver();
  // No turn has started yet, so this is turned down without a request. The count of 3 below is
  // therefore the health request and the two prompts.
  driver->commands.send(opencode_command::Steer{"early"});
  driver->commands.send(opencode_command::Prompt{"one"});
  driver->commands.send(opencode_command::Prompt{"two"});
  // The reader ends the second turn while its prompt request is pending.
  ASSERT_TRUE(eventually([&] { return requests().size() >= 3; }));
  // take() returns true to the one who ends a running turn. The driver then finds the turn over:
  // the second rejection is reported, but no second turnFinished follows.
  EXPECT_TRUE(driver->turn_flag->take());
  driver->commands.send(opencode_command::Cancel{});
  const auto rejected = R"(error "OpenCode rejected the prompt: OpenCode session request failed with HTTP 500: {\"name\": \"Busy\"}")";
  EXPECT_EQ(finish(*driver),
            (std::vector<std::string>{
                R"(steerRejected {"message":"early","reason":"OpenCode has no active turn to steer"})", "turnStarted",
                rejected, R"(turnFinished {"success":false,"summary":"OpenCode could not start the turn"})",
                "turnStarted", rejected,
                R"(error "Could not stop OpenCode: OpenCode session request failed with HTTP 404: {}")"}));
}

TEST_F(OpenCodeDriverThread, AShutdownQueuedBehindAPromptWaitsForItsRequest) {
  script(R"({"routes": {"POST /session/*/prompt_async": [{"status": 200, "body": true, "delay_ms": 300}]}})");
  auto driver = start_driver();
  driver->commands.send(opencode_command::Prompt{"one"});
  driver->commands.send(opencode_command::Shutdown{});
  driver->thread.join();
  // The health request and the prompt. The thread ended only after the delayed answer, and no
  // turnFinished is made up for the turn that was still open.
  EXPECT_EQ(requests().size(), 2u);
  driver->commands.send(opencode_command::Prompt{"dropped"});  // the thread is gone: dropped silently
  EXPECT_EQ(drain(driver->events), (std::vector<std::string>{"turnStarted"}));
}

// ------------------------------------------------------------------ handle

class OpenCodeHandle : public OpenCodeRuntime {
 protected:
  // Builds a handle without a driver thread: commands_ keeps the receiving end, so a test can read
  // what the handle sends. A second call replaces the receiver. The modes build and ask are the
  // start values that apply_options is compared with.
  std::unique_ptr<OpenCodeDriverHandle> handle(std::shared_ptr<OpenCodeServer> server) {
    auto [commands, receiver] = channel<OpenCodeDriverCommand>();
    commands_.emplace(std::move(receiver));
    return std::make_unique<OpenCodeDriverHandle>(std::move(commands), "ses_a", std::nullopt,
                                                  std::make_shared<OpenCodePermissionState>(),
                                                  std::make_shared<OpenCodeEventSocket>(), std::move(server),
                                                  protocol::InteractionMode::build, protocol::RuntimeMode::ask);
  }
  std::optional<Receiver<OpenCodeDriverCommand>> commands_;
};

TEST_F(OpenCodeHandle, ForkAndRollbackCountTurnsFromTheEnd) {
  script(R"({"routes": {"GET /session/*/message": [{"status": 200, "body": [
      {"info": {"role": "user", "id": "A"}, "parts": [{"type": "text"}]},
      {"info": {"role": "user", "id": "B"}, "parts": [{"type": "text"}]}]}]}})");
  auto h = handle(server());
  struct Row {
    std::uint64_t turns;
    std::string fork_request;  // "" when no fork is asked for
    std::string error;
  };
  // The fork point is the message at index 2 minus turns: removing 1 of A and B forks at B,
  // removing 2 at A. Zero turns names no message, so all is kept. Three is more than there are,
  // and fails after the listing without a fork.
  const std::vector<Row> rows = {
      {3, "", "OpenCode has only 2 native turns, but Orvo needs to remove 3"},
      {2, R"(POST /session/ses_a/fork {"messageID":"A"})", ""},
      {1, R"(POST /session/ses_a/fork {"messageID":"B"})", ""},
      {0, R"(POST /session/ses_a/fork {})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.turns);
    std::filesystem::remove(log_path());
    auto cursor = h->fork(row.turns);
    const auto seen = requests();
    if (!row.error.empty()) {
      ASSERT_FALSE(cursor);
      EXPECT_EQ(cursor.error().message(), row.error);
      EXPECT_EQ(seen, (std::vector<std::string>{"GET /session/ses_a/message"}));
      continue;
    }
    ASSERT_TRUE(cursor) << cursor.error().message();
    EXPECT_TRUE(std::get<protocol::OpenCodeResumeCursor>(*cursor).session_id.starts_with("ses_fork_"));
    EXPECT_EQ(seen.back(), row.fork_request);
  }
  std::filesystem::remove(log_path());
  // Zero turns is a success without a cursor, and nothing is asked of the server. fork(0) differs:
  // it does create a new session.
  auto nothing = h->rollback(0);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_TRUE(requests().empty());
  auto rolled = h->rollback(1);
  ASSERT_TRUE(rolled && *rolled);
  EXPECT_EQ(requests().back(), R"(POST /session/ses_a/fork {"messageID":"B"})");

  h->shut_down();
  auto after = h->fork(0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "OpenCode driver is shutting down");
  // The first command in the channel is the shutdown, so fork and rollback sent none: they talk to
  // the server directly.
  EXPECT_TRUE(std::holds_alternative<opencode_command::Shutdown>(*commands_->try_recv()));
}

TEST_F(OpenCodeHandle, ApplyOptionsComparesTheTwoModesOnly) {
  // No server is needed, as apply_options sends neither a request nor a command. The model
  // "other/model" differs from the handle's and is still accepted; a change in either mode returns
  // false.
  auto h = handle(nullptr);
  SessionOptions same{.mode = protocol::RuntimeMode::ask, .interaction_mode = protocol::InteractionMode::build};
  same.model = "other/model";
  EXPECT_TRUE(h->apply_options(same));
  auto plan = same;
  plan.interaction_mode = protocol::InteractionMode::plan;
  EXPECT_FALSE(h->apply_options(plan));
  auto auto_mode = same;
  auto_mode.mode = protocol::RuntimeMode::auto_;
  EXPECT_FALSE(h->apply_options(auto_mode));
  EXPECT_FALSE(commands_->try_recv());
}

// ------------------------------------------------------------------ launch

TEST_F(OpenCodeRuntime, APromptRunsFromLaunchToTheEndOfItsTurn) {
  // The stream waits for the prompt, since an idle event before it would find no turn to end. The
  // busy status and the delta of ses_other must leave no trace in the events.
  script(R"({"events": [{"wait_for": "POST /session/*/prompt_async"},
                        {"data": {"type": "session.status", "properties": {"sessionID": "ses_fake_1",
                                                                           "status": {"type": "busy"}}}},
                        {"data": {"type": "message.part.delta", "properties": {"sessionID": "ses_fake_1", "partID": "p",
                                                                               "field": "text", "delta": "Hello"}}},
                        {"data": {"type": "message.part.delta", "properties": {"sessionID": "ses_other", "field": "text",
                                                                               "delta": "not ours"}}},
                        {"data": {"type": "session.idle", "properties": {"sessionID": "ses_fake_1"}}}]})");
  DriverStartOptions o;
  o.binary = binary();
  o.cwd = home();
  o.mode = protocol::RuntimeMode::ask;
  OpenCodeLaunchContext context;
  // A plain pointer: the pool has to outlive the launched session, which it does as a member of
  // the fixture.
  context.pool = &pool_;
  context.limit_timings.give_up_after = 0ms;
  auto [events, receiver] = channel<protocol::RuntimeEvent>();
  auto launched = launch_opencode(o, std::move(events), context);
  ASSERT_TRUE(launched) << launched.error().message();
  (*launched)->prompt("Say hello");
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && (seen.empty() || !seen.back().starts_with("turnFinished"))) {
    if (auto event = receiver.recv_for(100ms)) seen.push_back(describe_runtime_event(*event));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(connected {"provider":"openCode","sessionId":"ses_fake_1"})",
                                            "turnStarted", R"(textDelta "Hello")",
                                            R"(turnFinished {"success":true,"summary":null})"}));
  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 1u);
  const auto server_pid = static_cast<pid_t>(starts[0].find("pid")->as_u64());
  launched->reset();
  // Teardown stops the stream and the driver thread; the server goes with them.
  EXPECT_TRUE(drain(receiver).empty());
  // The empty drain also shows that no event sender is left. The end of the process is awaited
  // rather than checked at once.
  EXPECT_TRUE(eventually([&] { return !alive(server_pid); }));
}

}  // namespace
}  // namespace orvo::providers::opencode
