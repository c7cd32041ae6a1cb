// The JSON-RPC half of the driver: telling messages apart, error texts,
// line splitting, and the dispatcher's answers over a real pipe.

#include "providers/acp/rpc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "providers/acp/connection.hpp"

namespace orvo::providers::acp {
namespace {

// Turns a message into one line that a table can compare: its kind, then the id and the method or
// content. Errors go through rpc_error_text, so an empty message with code -32603 reads "error 7
// -32603".
std::string kind_of(const std::optional<RpcMessage>& message) {
  if (!message) return "dropped";
  if (const auto* request = std::get_if<RpcRequest>(&*message))
    return "request " + request->id.text() + " " + request->method;
  if (const auto* notification = std::get_if<RpcNotification>(&*message)) return "notification " + notification->method;
  // Requests and notifications have returned by now, so the variant must hold an answer; std::get
  // would throw otherwise.
  const auto& answer = std::get<RpcAnswer>(*message);
  if (const auto* error = std::get_if<RpcError>(&answer.outcome))
    return "error " + answer.id.text() + " " + rpc_error_text(*error);
  return "answer " + answer.id.text() + " " + json::to_string(std::get<json::Value>(answer.outcome));
}

TEST(AcpRpcMessage, LinesAreToldApartByMethodAndId) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // A method with an id is a request, and an id of null still counts as present; only a missing id
  // makes a notification. Without a method an id is required, and an answer with neither result
  // nor error counts as a null result. The id 18446744073709551615 is the largest unsigned 64-bit
  // number and must come back digit for digit, which a detour through a double would not manage.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{}})",
       "request 0 session/request_permission"},
      {R"({"jsonrpc":"2.0","id":"p-1","method":"x/y"})", "request p-1 x/y"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x/y"})", "request null x/y"},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})", "notification session/update"},
      {R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", R"(answer 7 {"ok":true})"},
      {R"({"jsonrpc":"2.0","id":7})", "answer 7 null"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"nope"}})", "error 7 nope"},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":""}})", "error 7 -32603"},
      {R"({"id":18446744073709551615,"result":1})", "answer 18446744073709551615 1"},
      {R"({"id":-3,"result":1})", "answer -3 1"},
      // Not messages.
      {"not json", "dropped"},
      {"", "dropped"},
      {"[1,2]", "dropped"},
      {R"({"jsonrpc":"2.0","result":1})", "dropped"},
      {R"({"id":1.5,"result":1})", "dropped"},
      {R"({"id":{},"method":"a"})", "dropped"},
      {R"({"id":1,"method":3})", "dropped"},
      {R"({"id":1,"error":{"code":"bad"}})", "dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(read_rpc_message(std::string_view(c.line))), c.expected) << c.line;
}

TEST(AcpRpcMessage, IdsOfDifferentKindsNeverMatch) {
  // The kind of an id is part of its identity: 5 and "5" differ, and so do null and 0. If they
  // matched, an answer could complete a request it does not belong to.
  EXPECT_EQ(RpcId::from_json(json::Value(5)), RpcId::number(5));
  EXPECT_NE(RpcId::from_json(json::Value("5")), RpcId::number(5));
  EXPECT_NE(RpcId::from_json(json::Value()), RpcId::number(0));
  EXPECT_EQ(RpcId::from_json(json::Value())->text(), "null");
}

TEST(AcpRpcMessage, ErrorTextIsMessageOrCodeThenIndentedData) {
  struct Case {
    RpcError error;
    const char* expected;
  };
  // The text starts with the message, or with the code when the message is empty. Data follows
  // after a colon, written as JSON with two spaces of indent, so a plain string keeps its quotes:
  // code 5 with data "d" gives 5: "d". Without data there is no colon.
  const Case cases[] = {
      {{-32603, "", std::nullopt}, "-32603"},
      {{-32000, "Authentication required", std::nullopt}, "Authentication required"},
      {{-32602, "Invalid params", *json::parse(R"({"field":"cwd","why":["x"]})")},
       "Invalid params: {\n  \"field\": \"cwd\",\n  \"why\": [\n    \"x\"\n  ]\n}"},
      {{5, "", json::Value("d")}, "5: \"d\""},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc_error_text(c.error), c.expected);
}

TEST(AcpRpcLineSplitter, LinesAcrossReadsCarriageReturnsAndOverlongLines) {
  std::vector<std::string> lines;
  // The bound of 8 counts the bytes of the line without its ending: "12345678\r\n" passes although
  // it is ten bytes long, and "123456789" does not.
  RpcLineSplitter splitter(8);
  // Copies the line, because the view is only relied on during the call.
  const auto take = [&](std::string_view line) { lines.emplace_back(line); };
  // The first line arrives in two reads, "ab" and "c\r\n", and must come out as "abc" without the
  // carriage return.
  splitter.feed("ab", take);
  splitter.feed("c\r\nde", take);
  splitter.feed("f\n123456789\n12345678\r\n", take);  // nine bytes: skipped
  // Seven bytes are still within the bound and are held back. The next read adds five more before
  // the newline, so the whole line of twelve is dropped, not just its tail, and "last" starts
  // afresh.
  splitter.feed("1234567", take);
  splitter.feed("89abc\nlast", take);  // grows past the bound across reads
  // "last" has no newline, so only finish can hand it on.
  splitter.finish(take);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "12345678", "last"}));
}

// A connection over two pipes: the test plays the agent.
class AcpConnectionTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader is gone raises SIGPIPE, which by default kills the process.
  // With the signal ignored the write fails with an error instead, which the closed-input test
  // needs.
  AcpConnectionTest() {
    platform::ignore_sigpipe();
    int to_agent[2], from_agent[2];
    EXPECT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_agent, O_CLOEXEC), 0);
    // Index 0 of a pipe is its read end and index 1 its write end. The names say who holds the
    // end: our_in_ is written by the connection and feeds the agent's input, our_out_ is where the
    // connection reads the agent's output.
    agent_in_ = platform::UniqueFd(to_agent[0]);
    our_in_ = platform::UniqueFd(to_agent[1]);
    agent_out_ = platform::UniqueFd(from_agent[1]);
    our_out_ = platform::UniqueFd(from_agent[0]);
  }

  // The tests call this before the run starts, when nobody reads yet. That works because the short
  // texts fit into the pipe's buffer.
  void agent_writes(std::string_view text) {
    ASSERT_EQ(::write(agent_out_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What the connection wrote to the agent so far.
  std::vector<std::string> agent_reads() {
    // Without O_NONBLOCK a read on an empty pipe would wait forever, as the write end may still be
    // open.
    const int flags = ::fcntl(agent_in_.get(), F_GETFL);
    ::fcntl(agent_in_.get(), F_SETFL, flags | O_NONBLOCK);
    char buffer[65536];
    const ssize_t got = ::read(agent_in_.get(), buffer, sizeof buffer);
    std::vector<std::string> lines;
    if (got <= 0) return lines;
    std::string_view rest(buffer, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end + 1);
    }
    return lines;
  }

  // Each test moves our_in_ and our_out_ into its connection. The agent's ends stay here, so a
  // test can close one to play an agent that went away.
  platform::UniqueFd agent_in_, our_in_, agent_out_, our_out_;
};

TEST_F(AcpConnectionTest, AgentRequestsAnswersAndStrayLines) {
  // Holds the moved handle after the handler has returned, so that the request can be answered
  // from a later step.
  std::optional<ReplyHandle> kept;
  RpcHandlers handlers;
  handlers.requests.push_back([&](RpcRequest& request, ReplyHandle& reply) {
    // Returning false passes the request on; with no other handler the agent gets the error -32601
    // seen below.
    if (request.method != "keep") return false;
    kept.emplace(std::move(reply));
    return true;
  });
  std::vector<std::string> notified;
  handlers.notifications.push_back([&](RpcNotification& n) {
    notified.push_back(n.method);
    return true;
  });
  AcpConnection connection(std::move(our_in_), std::move(our_out_), std::move(handlers));
  std::vector<std::string> answers;
  // The agent numbers its own requests from 0, like ours: its request 1
  // is never taken for the answer to our request 1.
  agent_writes(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"fs/read_text_file\",\"params\":{}}\n"
      "garbage line\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"k\",\"method\":\"keep\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"some/notice\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"n\":1}}\n");
  // All lines are already in the pipe. The start step still runs before they are read, so request
  // 1 is waiting by the time its answer is dispatched.
  auto result = connection.run(
      [&] {
        connection.request("ours", json::Value(json::Object{}), [&](RpcOutcome outcome) {
          answers.push_back(outcome ? json::to_string(*outcome) : rpc_error_text(outcome.error()));
          // Answered later by another step, exactly once.
          (void)connection.spawn([&] {
            EXPECT_TRUE(kept->reply(json::Value(true)));
            EXPECT_FALSE(kept->reply(json::Value(false)));
            EXPECT_FALSE(kept->reply_error(RpcError{1, "late", std::nullopt}));
            connection.finish({});
          });
        });
      },
      [] {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(answers, std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(notified, std::vector<std::string>{"some/notice"});
  // The garbage line and the answer to the unknown id 99 leave no trace here. The refused second
  // and third reply to "k" must not be written either.
  EXPECT_EQ(agent_reads(), (std::vector<std::string>{
                               R"({"jsonrpc":"2.0","id":1,"method":"ours","params":{}})",
                               R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
                               R"({"jsonrpc":"2.0","id":"k","result":true})",
                           }));
}

// A handler that holds back what notices give hands it on before an answer
// or a request of the same read is dispatched, and once the read's lines
// are done, before any later step runs.
TEST_F(AcpConnectionTest, HeldNoticesGoOnBeforeAnswersRequestsAndLaterSteps) {
  std::vector<std::string> held;
  std::vector<std::string> seen;
  RpcHandlers handlers;
  handlers.requests.push_back([&](RpcRequest& request, ReplyHandle& reply) {
    seen.push_back("request " + request.method);
    (void)reply.reply(json::Value(true));
    return true;
  });
  handlers.notifications.push_back([&](RpcNotification& n) {
    held.push_back(n.method);
    return true;
  });
  // Clearing matters: moved-from strings would otherwise stay in the list and be handed on again
  // at the next call.
  handlers.hand_on = [&] {
    for (auto& method : held) seen.push_back(std::move(method));
    held.clear();
  };
  AcpConnection connection(std::move(our_in_), std::move(our_out_), std::move(handlers));
  // One write puts all six lines into the pipe before the run, so they can arrive in one read. a
  // and b wait until r pushes them out, c until the answer does. Nothing follows d, so the end of
  // the read hands it on, still ahead of the spawned step.
  agent_writes(
      "{\"jsonrpc\":\"2.0\",\"method\":\"a\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"b\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"r\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"c\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"d\"}\n");
  auto result = connection.run(
      [&] {
        connection.request("ours", json::Value(json::Object{}), [&](RpcOutcome) {
          seen.push_back("answer");
          (void)connection.spawn([&] {
            seen.push_back("later step");
            connection.finish({});
          });
        });
      },
      [] {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "request r", "c", "answer", "d", "later step"}));
}

TEST_F(AcpConnectionTest, EndOfOutputEndsTheRunAndDropsWaitingSteps) {
  AcpConnection connection(std::move(our_in_), std::move(our_out_), {});
  bool answered = false;
  // Closes the only write end of that pipe, so the connection reads end of file at once.
  agent_out_.reset();
  auto result =
      connection.run([&] { connection.request("x", json::Value(), [&](RpcOutcome) { answered = true; }); }, [] {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the agent closed its output");
  // The waiting callback is dropped, not called with an error; the failure is told by the result
  // of run. After that, spawn refuses new steps.
  EXPECT_FALSE(answered);
  EXPECT_FALSE(connection.spawn([] {}).has_value());
}

TEST_F(AcpConnectionTest, ClosedInputRefusesAwaitingAndFailsWaitingRequests) {
  AcpConnection connection(std::move(our_in_), std::move(our_out_), {});
  // With the read end closed, the connection's first write fails with a broken pipe.
  agent_in_.reset();
  std::vector<std::string> seen;
  auto result = connection.run(
      [&] {
        // This callback is registered before the failure is known, so it has to be told of it.
        // That happens in a later step, which is why "refused" comes first in the list.
        connection.request("first", json::Value(), [&](RpcOutcome outcome) {
          seen.push_back(outcome ? "answer" : "error " + outcome.error().message);
        });
        auto id = connection.send_request("second", json::Value());
        // Here the failed write is already known, so waiting is refused and the callback never
        // runs. The list would have a third entry if it did.
        auto awaited = connection.await_answer(id, [&](RpcOutcome) { seen.push_back("second answered"); });
        seen.push_back(awaited ? "awaiting" : "refused");
        (void)connection.spawn([&] { connection.finish({}); });
      },
      [] {});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "refused");
  EXPECT_TRUE(seen[1].starts_with("error ")) << seen[1];
  EXPECT_NE(seen[1].find("Broken pipe"), std::string::npos) << seen[1];
}

TEST_F(AcpConnectionTest, WakerRunsTheWakeStepFromAnotherThread) {
  AcpConnection connection(std::move(our_in_), std::move(our_out_), {});
  // The waker is copied into the thread and may be called before run has begun. Such an early wake
  // must not be lost, or the run would never finish.
  auto wake = connection.waker();
  std::thread other([wake] { wake(); });
  int woken = 0;
  auto result = connection.run([] {},
                               [&] {
                                 ++woken;
                                 connection.finish({});
                               });
  // The thread must be done before the connection it wakes is destroyed.
  other.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace orvo::providers::acp
