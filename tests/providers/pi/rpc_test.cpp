/*
 * Exercises the request and response channel to a Pi agent over a real pipe. A fake agent thread
 * reads each command line and passes its scripted answers to deliver_pi_response, which hands them
 * to the call waiting in the shared pending table. The tests take call_pi_rpc through success,
 * refusal, timeout, end of output and write failure, then check the helpers that read a session
 * cursor and split a model id. The agent owns the pending table, the id counter and both pipe
 * ends. Channels only point at these, so an agent must outlive the channels it gives out.
 */
#include "providers/pi/rpc.hpp"

#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/signals.hpp"
#include "platform/unique_fd.hpp"
#include "providers/common/pipe_lines.hpp"

namespace orvo::providers::pi {
namespace {

using namespace std::chrono_literals;

// Plays the agent: reads the commands written to the pipe and answers each
// through the reader's delivery, as the event reader would.
class FakeAgent {
 public:
  // `answer` gets each command and gives the response lines to deliver.
  explicit FakeAgent(std::function<std::vector<std::string>(const json::Value&)> answer) {
    // Without this, writing to a pipe with no reader would end the test process by SIGPIPE instead
    // of returning an error.
    platform::ignore_sigpipe();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = platform::UniqueFd(fds[0]);
    input_ = std::make_unique<PiInput>(platform::UniqueFd(fds[1]));
    // Started last because the thread reads from read_end_ at once. It runs until the write end is
    // closed.
    thread_ = std::thread([this, answer = std::move(answer)] {
      (void)read_pipe_lines(read_end_.get(), [&](std::string_view line) {
        auto command = *json::parse(line);
        lines_.push_back(std::string(line));
        for (const auto& response : answer(command)) deliver_pi_response(pending_, variant_, *json::parse(response));
        return true;
      });
    });
  }
  ~FakeAgent() {
    // The close must come before the join: it gives the reader its end of file, and without that
    // the join would wait forever. After close_input() this is a second close.
    input_->close();
    thread_.join();
  }

  // All channels share one counter and one pending table, so ids go on counting across calls to
  // rpc().
  PiRpcChannel rpc(std::chrono::milliseconds timeout = 2000ms) {
    return PiRpcChannel{input_.get(), &pending_, &counter_, timeout};
  }
  PiPendingRequests& pending() { return pending_; }
  void close_input() {
    input_->close();
    thread_.join();
    // The destructor joins again, and joining a thread that is already joined throws. An empty
    // thread gives it something to join.
    thread_ = std::thread([] {});
  }
  std::vector<std::string> lines() {
    // The agent thread fills lines_ without a lock, so it may be read only after the join. No
    // command can be sent afterwards, so tests ask for the lines last.
    close_input();
    return lines_;
  }

 private:
  PiVariant variant_{false, false};
  PiPendingRequests pending_;
  std::uint64_t counter_ = 0;
  platform::UniqueFd read_end_;
  std::unique_ptr<PiInput> input_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Works only for commands that carry a string id, as those sent through call_pi_rpc do.
std::string id_of(const json::Value& command) { return command.find("id")->as_string(); }

std::string response(const json::Value& command, std::string_view rest) {
  // `rest` brings its own leading comma: `,"success":true` for orvo-1 gives
  // {"type":"response","id":"orvo-1","success":true}.
  return R"({"type":"response","id":")" + id_of(command) + "\"" + std::string(rest) + "}";
}

TEST(PiRpc, IdsCountUpAndStandLast) {
  FakeAgent agent([](const json::Value& command) {
    if (command.find("type")->as_string() == "get_state") return std::vector{response(command, R"(,"success":false)")};
    return std::vector{response(command, R"(,"success":true,"data":{"sessionId":"a"})")};
  });
  auto rpc = agent.rpc();
  auto failed = call_pi_rpc(rpc, rpc_command("get_state"));
  // The refusal carries no error field, so the fixed text is used.
  EXPECT_EQ(failed.error(), "Pi RPC command failed");
  auto command = rpc_command("fork");
  command.insert("entryId", json::Value("e1"));
  auto reply = call_pi_rpc(rpc, std::move(command));
  ASSERT_TRUE(reply);
  // The failed call used up orvo-1, so this one is orvo-2. The reply is the whole response object,
  // not just its data.
  EXPECT_EQ(json::to_string(*reply), R"({"type":"response","id":"orvo-2","success":true,"data":{"sessionId":"a"}})");
  // The id is added after the command's own keys, which is why it follows entryId.
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{R"({"type":"get_state","id":"orvo-1"})",
                                                     R"({"type":"fork","entryId":"e1","id":"orvo-2"})"}));
}

struct RpcFailureCase {
  const char* name;
  const char* rest;  // the response after its id; empty: no response
  const char* error;
};

class PiRpcFailures : public ::testing::TestWithParam<RpcFailureCase> {};

TEST_P(PiRpcFailures, GiveTheseTexts) {
  // Declared before the agent, whose thread reads it by reference until the agent is destroyed.
  const std::string rest = GetParam().rest;
  FakeAgent agent([&](const json::Value& command) {
    if (rest.empty()) return std::vector<std::string>{};
    return std::vector{response(command, rest)};
  });
  auto rpc = agent.rpc(200ms);
  // The timeout text starts with the command's type, hence "abort timed out" in the last row.
  auto reply = call_pi_rpc(rpc, rpc_command("abort"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), GetParam().error);
}

// Only the boolean true counts as success: the string "true" and a missing field both fail. The
// error field is used only if it is a string, so 7 gives the fixed text.
INSTANTIATE_TEST_SUITE_P(
    Responses, PiRpcFailures,
    ::testing::Values(RpcFailureCase{"text_true", R"(,"success":"true","error":"no")", "no"},
                      RpcFailureCase{"false_without_error", R"(,"success":false,"error":7)", "Pi RPC command failed"},
                      RpcFailureCase{"missing_success", R"(,"error":"refused")", "refused"},
                      RpcFailureCase{"no_answer", "", "abort timed out"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PiRpc, CommandWithoutTypeTimesOutAsRequest) {
  FakeAgent agent([](const json::Value&) { return std::vector<std::string>{}; });
  auto rpc = agent.rpc(100ms);
  auto reply = call_pi_rpc(rpc, json::Value(json::Object{}));
  EXPECT_EQ(reply.error(), "request timed out");
}

TEST(PiRpc, LateAndUnknownResponsesAreDropped) {
  std::vector<json::Value> seen;
  FakeAgent agent([&](const json::Value& command) {
    seen.push_back(command);
    return std::vector<std::string>{};
  });
  auto rpc = agent.rpc(100ms);
  EXPECT_FALSE(call_pi_rpc(rpc, rpc_command("get_state")));
  // The answer to the call that gave up, and one nobody asked for, find no
  // waiting call; the next call still gets its own.
  deliver_pi_response(agent.pending(), {}, *json::parse(R"({"type":"response","id":"orvo-1","success":true})"));
  deliver_pi_response(agent.pending(), {}, *json::parse(R"({"type":"response","id":"orvo-9","success":true})"));
  // call_pi_rpc blocks, so the answer has to come from another thread. The pause lets the call
  // register orvo-2 first; an answer that came earlier would be dropped.
  std::thread answer([&] {
    std::this_thread::sleep_for(20ms);
    deliver_pi_response(agent.pending(), {}, *json::parse(R"({"type":"response","id":"orvo-2","success":true})"));
  });
  auto reply = call_pi_rpc(agent.rpc(5000ms), rpc_command("get_state"));
  answer.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("id")->as_string(), "orvo-2");
}

TEST(PiRpc, EndOfOutputFailsWaitingCallsAtOnce) {
  FakeAgent agent([](const json::Value&) { return std::vector<std::string>{}; });
  std::thread reader_end([&] {
    std::this_thread::sleep_for(50ms);
    agent.pending().fail_all("Oh My Pi RPC process exited");
  });
  const auto started = std::chrono::steady_clock::now();
  // The timeout is three times the 10 s bound checked below, so a quick return can only come from
  // fail_all.
  auto reply = call_pi_rpc(agent.rpc(30000ms), rpc_command("get_state"));
  reader_end.join();
  EXPECT_EQ(reply.error(), "Oh My Pi RPC process exited");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(PiRpc, WriteFailureWithdrawsTheCall) {
  FakeAgent agent([](const json::Value&) { return std::vector<std::string>{}; });
  auto rpc = agent.rpc();
  // The channel still points at the closed input, so the call gets as far as the write and fails
  // there, well before its timeout.
  agent.close_input();
  auto reply = call_pi_rpc(rpc, rpc_command("prompt"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("transport write failed: ")) << reply.error();
}

TEST(PiRpc, SessionCursorOfTheVariant) {
  auto both = *json::parse(R"({"data":{"sessionId":"","sessionFile":"/s.jsonl"}})");
  // The variant decides which cursor type comes back. An empty sessionId is kept, a sessionFile
  // that is not a string counts as absent, and a sessionId that is not a string gives no cursor at
  // all.
  EXPECT_EQ(read_pi_session_cursor(both, {true, true}),
            std::optional<protocol::ProviderResumeCursor>(protocol::OhMyPiResumeCursor{"", "/s.jsonl"}));
  auto id_only = *json::parse(R"({"data":{"sessionId":"a","sessionFile":5}})");
  EXPECT_EQ(read_pi_session_cursor(id_only, {}),
            std::optional<protocol::ProviderResumeCursor>(protocol::PiResumeCursor{"a", std::nullopt}));
  EXPECT_FALSE(read_pi_session_cursor(*json::parse(R"({"data":{"sessionId":3}})"), {}));
}

TEST(PiRpc, ModelSplit) {
  struct Case {
    const char* model;
    const char* provider;  // null: refused
    const char* id;
  };
  // Only the outer spaces are trimmed, then the first slash splits: " openai / gpt-5 " gives
  // "openai " and " gpt-5", and "a/b/c" gives "a" and "b/c". Neither side may be empty after the
  // trim, so "openai/ " is refused as "openai/".
  for (const auto& c : {Case{" openai / gpt-5 ", "openai ", " gpt-5"}, Case{"a/b/c", "a", "b/c"},
                        Case{"  a/b  ", "a", "b"}, Case{"gpt-5", nullptr, nullptr}, Case{"/gpt", nullptr, nullptr},
                        Case{"openai/ ", nullptr, nullptr}, Case{" /x", nullptr, nullptr}}) {
    auto split = split_pi_model_id(c.model);
    if (!c.provider) {
      ASSERT_FALSE(split) << c.model;
      // The message quotes the model as it was given, before trimming.
      EXPECT_EQ(split.error(), "models must use provider/model format; received `" + std::string(c.model) + "`");
      continue;
    }
    ASSERT_TRUE(split) << c.model;
    EXPECT_EQ(split->first, c.provider);
    EXPECT_EQ(split->second, c.id);
  }
}

}  // namespace
}  // namespace orvo::providers::pi
