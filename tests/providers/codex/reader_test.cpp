// The translation of the app-server's output: notifications, answers routed
// to what waits for them, the reader over a pipe, and stderr lines.

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "providers/codex/incoming.hpp"
#include "tests/providers/codex/fixture.hpp"

namespace orvo::providers::codex {
namespace {

using test_support::describe;

// One reader's state and what it sent.
struct Reader {
  Reader() : Reader(channel<protocol::RuntimeEvent>(), channel<CodexDriverCommand>()) {}
  Reader(std::pair<protocol::RuntimeEventSender, protocol::RuntimeEventReceiver> events_channel,
         std::pair<CodexCommandSender, Receiver<CodexDriverCommand>> commands_channel)
      : context{std::move(events_channel.first), std::move(commands_channel.first), std::make_shared<CodexShared>()},
        events(std::make_unique<protocol::RuntimeEventReceiver>(std::move(events_channel.second))),
        commands(std::make_unique<Receiver<CodexDriverCommand>>(std::move(commands_channel.second))) {}

  // The events of one line.
  std::vector<std::string> feed(std::string_view line) {
    auto value = json::parse(line);
    EXPECT_TRUE(value) << line;
    if (value) handle_codex_message(std::move(*value), context, text);
    std::vector<std::string> seen;
    while (auto event = events->try_recv()) seen.push_back(describe(*event));
    return seen;
  }

  std::vector<std::string> command_kinds() {
    std::vector<std::string> kinds;
    while (auto command = commands->try_recv()) {
      if (const auto* goal = std::get_if<codex_command::Goal>(&*command))
        kinds.push_back(std::holds_alternative<protocol::RefreshGoal>(goal->operation) ? "goal refresh" : "goal");
      else
        kinds.push_back("other");
    }
    return kinds;
  }

  CodexReaderContext context;
  std::unique_ptr<protocol::RuntimeEventReceiver> events;
  std::unique_ptr<Receiver<CodexDriverCommand>> commands;
  CodexTurnTextState text;
};

using Lines = std::vector<std::string>;

TEST(CodexMessages, NotificationsBecomeEvents) {
  struct Case {
    const char* name;
    Lines lines;
    Lines events;
  };
  const std::vector<Case> cases = {
      {"a turn from start to end",
       {R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"Hel"}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":""}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":7}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"lo"}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})"},
       {"turnStarted", R"(textDelta "Hel")", R"(textDelta "lo")", R"(turnFinished {"success":true,"summary":null})"}},
      {"missing status counts as success; other statuses fail; the error is the summary",
       {R"({"method":"turn/completed","params":{}})", R"({"method":"turn/completed","params":{"turn":{"status":5}}})",
        R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})",
        R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"boom"}}}})"},
       {R"(turnFinished {"success":true,"summary":null})", R"(turnFinished {"success":true,"summary":null})",
        R"(turnFinished {"success":false,"summary":null})", R"(turnFinished {"success":false,"summary":"boom"})"}},
      {"token usage takes each positive count",
       {R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":0},"modelContextWindow":9000}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":0},"modelContextWindow":0}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":120}}}})",
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"totalTokens":-5},"modelContextWindow":1.5}}})",
        R"({"method":"thread/tokenUsage/updated","params":{}})"},
       {R"(usageUpdated {"contextTokens":null,"contextWindow":9000})",
        R"(usageUpdated {"contextTokens":120,"contextWindow":null})"}},
      {"error notifications read params.message only",
       {R"({"method":"error","params":{"message":"rate limited"}})",
        R"({"method":"error","params":{"error":{"message":"nested"},"willRetry":false}})"},
       {R"(error "rate limited")"}},
      {"unknown methods, server requests and other shapes are dropped",
       {R"({"method":"thread/started","params":{}})", R"({"method":"item/commandExecution/requestApproval","id":3,"params":{}})",
        R"([1,2])", R"("text")", R"({"method":"turn/started","error":{"message":"x"},"params":5})"},
       {"turnStarted"}},
      {"a method that is not a string goes to the fallback",
       {R"({"method":5,"error":{"message":"odd"}})", R"({"method":null})"},
       {R"(error "odd")"}},
  };
  for (const auto& c : cases) {
    Reader reader;
    Lines seen;
    for (const auto& line : c.lines)
      for (auto& e : reader.feed(line)) seen.push_back(std::move(e));
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

TEST(CodexMessages, TurnsAreTracked) {
  Reader reader;
  auto& shared = *reader.context.shared;
  reader.feed(R"({"method":"turn/started","params":{"turn":{}}})");
  EXPECT_EQ(shared.active_turn_id, std::nullopt);
  EXPECT_TRUE(shared.completed_turns.empty());
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  EXPECT_EQ(shared.active_turn_id, "t1");
  EXPECT_EQ(shared.completed_turns, (std::vector<std::string>{"t1"}));
  // Held-back text of an unclosed citation is dropped at the turn's end.
  EXPECT_EQ(reader.feed(R"({"method":"item/agentMessage/delta","params":{"delta":"a\uE200cite"}})"),
            Lines{R"(textDelta "a")"});
  reader.feed(R"({"method":"turn/completed","params":{}})");
  EXPECT_EQ(shared.active_turn_id, std::nullopt);
  EXPECT_TRUE(reader.text.held_text.empty());
  reader.feed(R"({"method":"turn/started","params":{"turn":{"id":"t2"}}})");
  EXPECT_EQ(shared.completed_turns, (std::vector<std::string>{"t1", "t2"}));
}

TEST(CodexMessages, ThreadOpenAnswer) {
  struct Case {
    const char* name;
    std::string line;
    Lines events;
    std::optional<std::string> thread_id;
    std::vector<std::string> turns;
    Lines commands;
  };
  const std::vector<Case> cases = {
      {"a new thread",
       R"({"id":1,"result":{"thread":{"id":"th-1","turns":[]}}})",
       {R"(connected {"provider":"codex","threadId":"th-1"})"},
       "th-1",
       {},
       {"goal refresh"}},
      {"a resumed thread with turns and a name, reported untrimmed",
       R"({"id":1,"result":{"thread":{"id":"th-2","name":" Fix it ","turns":[{"id":"a"},{"x":1},{"id":"b"}]}}})",
       {R"(autoTitleUpdated " Fix it ")", R"(connected {"provider":"codex","threadId":"th-2"})"},
       "th-2",
       {"a", "b"},
       {"goal refresh"}},
      {"a blank name is not reported",
       R"({"id":1,"result":{"thread":{"id":"th-3","name":"   ","turns":5}}})",
       {R"(connected {"provider":"codex","threadId":"th-3"})"},
       "th-3",
       {},
       {"goal refresh"}},
      {"an error answer", R"({"id":1,"error":{"code":-32600,"message":"no such thread"}})",
       {R"(error "no such thread")"}, std::nullopt, {"old"}, {}},
      {"no thread id and no error", R"({"id":1,"result":{"thread":{"id":9}}})", {}, std::nullopt, {"old"}, {}},
  };
  for (const auto& c : cases) {
    Reader reader;
    reader.context.shared->completed_turns = {"old"};
    EXPECT_EQ(reader.feed(c.line), c.events) << c.name;
    EXPECT_EQ(reader.context.shared->thread_id, c.thread_id) << c.name;
    EXPECT_EQ(reader.context.shared->completed_turns, c.turns) << c.name;
    EXPECT_EQ(reader.command_kinds(), c.commands) << c.name;
  }
}

TEST(CodexMessages, AnswersGoToTheirSteerOrToTheFallback) {
  Reader reader;
  auto& shared = *reader.context.shared;
  shared.pending_steers = {{1, "never a steer"}, {11, "first"}, {12, "second"}};
  EXPECT_EQ(reader.feed(R"({"id":12,"error":{"message":"turn mismatch"}})"),
            Lines{R"(steerRejected {"message":"second","reason":"turn mismatch"})"});
  EXPECT_EQ(reader.feed(R"({"id":11,"result":{"turnId":"t"}})"), Lines{R"(steerAccepted {"message":"first"})"});
  // Settled entries are gone: a second answer is nobody's.
  EXPECT_EQ(reader.feed(R"({"id":11,"result":{}})"), Lines{});
  EXPECT_EQ(reader.feed(R"({"id":11,"error":{"message":"late"}})"), Lines{R"(error "late")"});
  // Id 1 is only ever the thread-open answer.
  EXPECT_EQ(reader.feed(R"({"id":1,"result":{}})"), Lines{});
  EXPECT_EQ(shared.pending_steers.count(1), 1u);
  // Ids that are not unsigned numbers are claimed by nobody.
  shared.pending_steers[7] = "seven";
  for (const auto* line : {R"({"id":"7","error":{"message":"string id"}})", R"({"id":-7,"error":{"message":"negative"}})",
                           R"({"id":7.0,"error":{"message":"float"}})"}) {
    const auto seen = reader.feed(line);
    ASSERT_EQ(seen.size(), 1u) << line;
    EXPECT_TRUE(seen[0].starts_with("error ")) << line;
  }
  EXPECT_EQ(shared.pending_steers.count(7), 1u);
  EXPECT_EQ(reader.feed(R"({"id":0,"result":{"userAgent":"x"}})"), Lines{});
}

// ------------------------------------------------------------ over a pipe

// Everything the reader reports for `bytes` written to its pipe.
Lines read_bytes(const std::string& bytes, const std::shared_ptr<CodexShared>& shared = std::make_shared<CodexShared>()) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto [event_sender, event_receiver] = channel<protocol::RuntimeEvent>();
  auto [command_sender, command_receiver] = channel<CodexDriverCommand>();
  std::thread reader([&, fd = fds[0]]() mutable {
    read_codex_stdout(CodexReaderContext{event_sender, command_sender, shared}, platform::UniqueFd(fd));
  });
  std::thread writer([&, fd = fds[1]] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  });
  writer.join();
  reader.join();
  Lines seen;
  while (auto event = event_receiver.try_recv()) seen.push_back(describe(*event));
  return seen;
}

TEST(CodexReader, LinesOverAPipe) {
  const std::string delta = R"({"method":"item/agentMessage/delta","params":{"delta":"x"}})";
  EXPECT_EQ(read_bytes("\n   \r\n" + delta + "\r\n{\n" + delta),
            (Lines{R"(textDelta "x")", R"(error "Codex sent invalid JSON: EOF while parsing an object at line 1 column 1")",
                   R"(textDelta "x")"}));
  // Bytes that are not UTF-8 end the use of the stream, which is still
  // drained to its end.
  std::string bad = delta + "\n\xff\xfe\n";
  for (int i = 0; i < 2000; ++i) bad += delta + "\n";
  EXPECT_EQ(read_bytes(bad), (Lines{R"(textDelta "x")",
                                    R"(error "Codex transport read failed: stream did not contain valid UTF-8")"}));
}

TEST(CodexStderr, LinesThatReport) {
  struct Case {
    std::string line;
    std::optional<std::string> report;
  };
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00Z ERROR codex_core::mcp: server crashed: exit 1", "server crashed: exit 1"},
      {"\x1b[2m2026-12-15T23:55:04Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mcodex_app_server\x1b[0m\x1b[2m:\x1b[0m Codex could "
       "not find bubblewrap on PATH.",
       "Codex could not find bubblewrap on PATH."},
      {"\x1b]8;;https://x\x07link\x1b]8;;\x1b\\ fatal: gone", "gone"},
      {"Error: transport channel closed", std::nullopt},
      {"ERROR: something: Missing Authorization Header", std::nullopt},
      {"eRRor: bad config", "bad config"},
      {"mcp startup incomplete for docs", "mcp startup incomplete for docs"},
      {"\u26a0 heads up: disk", "disk"},
      {"a warning: low", "low"},
      {"open x: No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {"there was an error in the sentence", std::nullopt},
      {"INFO ready", std::nullopt},
      {"2026 ERROR codex_core::x: ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_stderr_report(c.line), c.report) << c.line;
}

}  // namespace
}  // namespace orvo::providers::codex
