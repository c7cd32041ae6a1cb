/*
 * Makes calls over HTTP to a fake server and checks both directions of the exchange. Scripted
 * answers show how a reply turns into a JSON value or into a failure text that names the method.
 * The fake's request log shows what a call posts: one envelope with an id of its own, which the
 * reply has to repeat. A script is written before the server is started, and the server must
 * outlive the calls made to its port.
 */
#include "providers/deepseek/rpc.hpp"

#include <set>

#include "providers/deepseek/server.hpp"
#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

class DeepSeekRpc : public DeepSeekFixture {
 protected:
  // Reports a failed start with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. Callers get null then and must check it before they use the server.
  std::unique_ptr<DeepSeekServer> start() {
    auto server = start_deepseek_server(binary(), quick());
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    return server ? std::move(*server) : nullptr;
  }
};

TEST_F(DeepSeekRpc, AnswersBecomeValuesOrTheirTexts) {
  struct Case {
    const char* method;
    const char* answer;  // the scripted answer; empty for the fake's default
    const char* value;   // the expected value as JSON, or empty
    const char* error;   // the expected failure text, or empty
  };
  // A reply is first matched by type and rpcId; a mismatch or a missing id makes it invalid,
  // whatever its result says. Then `ok` must be the boolean true: the string "true" is a failure.
  // An error code or message that is not a string is replaced by "unknown" or "unknown error".
  // Success without a value gives null.
  const Case cases[] = {
      {"session.info", "", R"({"method": "session.info", "payload": {"sessionId": "s"}})", ""},
      {"session.title", R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": true}}})", "null", ""},
      {"session.list", R"({"chunked": true, "body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": true, "value": [1, {"a": "b"}]}}})",
       R"([1, {"a": "b"}])", ""},
      {"commands/list", R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": "true"}}})", "",
       "DeepSeek Harness commands/list failed (unknown): unknown error"},
      {"session.fork",
       R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": false, "error": {"code": "not_found", "message": "no such session"}}}})",
       "", "DeepSeek Harness session.fork failed (not_found): no such session"},
      {"session.rename",
       R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": false, "error": {"code": 4, "message": null}}}})",
       "", "DeepSeek Harness session.rename failed (unknown): unknown error"},
      {"session.steer", R"({"body": {"type": "server-response", "rpcId": "$rpcId", "result": 5}})", "",
       "DeepSeek Harness session.steer failed (unknown): unknown error"},
      {"session.prompt", R"({"body": {"type": "server-request", "rpcId": "$rpcId", "result": {"ok": true}}})", "",
       "DeepSeek Harness returned an invalid session.prompt response"},
      {"session.cancel", R"({"body": {"type": "server-response", "rpcId": "orvo-other", "result": {"ok": true}}})", "",
       "DeepSeek Harness returned an invalid session.cancel response"},
      {"session.create", R"({"body": {"type": "server-response", "result": {"ok": true}}})", "",
       "DeepSeek Harness returned an invalid session.create response"},
      {"session.models", R"({"body": {"type": "server-response", "rpcId": "$rpcId"}})", "",
       "DeepSeek Harness returned no session.models result"},
      {"session.empty", R"({"raw": ""})", "", "DeepSeek Harness returned an invalid session.empty response"},
      {"session.broken", R"({"status": 500, "raw": "boom"})", "", "OpenCode session request failed with HTTP 500: boom"},
  };
  // Holds an object that is left open: the first brace added in the script() call closes it and
  // the second closes the whole script. A size above 1 means that an entry is already there and a
  // comma is needed. A method with an empty answer is left out, so the fake gives its default.
  std::string rpc = "{";
  for (const auto& c : cases)
    if (*c.answer) rpc += std::string(rpc.size() > 1 ? "," : "") + "\"" + c.method + "\": [" + c.answer + "]";
  script(R"({"rpc": )" + rpc + "}}");
  auto server = start();
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    // The payload is the same for all cases, and the first row's default answer echoes it back
    // together with the method.
    auto result = call_deepseek_rpc(server->port(), c.method, parsed(R"({"sessionId": "s"})"));
    if (*c.error) {
      ASSERT_FALSE(result) << c.method;
      // The whole text is compared, so a change of wording in the client has to be made in the
      // table too.
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      ASSERT_TRUE(result) << c.method << ": " << result.error().message();
      EXPECT_EQ(*result, parsed(c.value)) << c.method;
    }
  }
}

// The harness may take its time over a session's opening: past the local
// HTTP client's usual 10 s, a call still gets its answer.
TEST_F(DeepSeekRpc, ASlowAnswerPastTenSecondsStillArrives) {
  // 11000 ms is one second past the 10 s limit, enough to fail a call that still used it.
  script(R"({"rpc": {"session.create": [{"delay_ms": 11000,
      "body": {"type": "server-response", "rpcId": "$rpcId", "result": {"ok": true, "value": {"sessionId": "s"}}}}]}})");
  auto server = start();
  ASSERT_TRUE(server);
  auto result = call_deepseek_rpc(server->port(), "session.create", parsed(R"({"sessionId": "s"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, parsed(R"({"sessionId": "s"})"));
}

TEST_F(DeepSeekRpc, EachCallPostsOneEnvelopeWithItsOwnId) {
  auto server = start();
  ASSERT_TRUE(server);
  constexpr int kCalls = 8;
  std::vector<std::thread> callers;
  // The calls run at the same time, so an id generator that is not fit for several threads could
  // show up as a repeated id.
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&] { EXPECT_TRUE(call_deepseek_rpc(server->port(), "session.history", parsed("[1]"))); });
  // Joining first means that the eight calls have returned before the log is read.
  for (auto& t : callers) t.join();
  const auto requests = logged("request");
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kCalls));
  std::set<std::string> ids;
  for (const auto& request : requests) {
    EXPECT_EQ(text_at(request, "method"), "POST");
    // The method travels twice, in the path and in the envelope, and the two must agree.
    EXPECT_EQ(text_at(request, "path"), "/api/session.history");
    const auto& body = *request.find("body");
    ASSERT_TRUE(body.is_object());
    std::vector<std::string> keys;
    for (const auto& m : body.as_object()) keys.push_back(m.key);
    // Compared as a list, so the order of the keys counts as well as their names, and an extra key
    // fails.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "rpcId", "method", "payload"}));
    EXPECT_EQ(text_at(body, "type"), "client-request");
    EXPECT_EQ(text_at(body, "method"), "session.history");
    // The payload goes out as given; an array is not wrapped in an object.
    EXPECT_EQ(*body.find("payload"), parsed("[1]"));
    const auto id = text_at(body, "rpcId");
    // 5 is the length of "orvo-"; 36 characters must follow it.
    EXPECT_TRUE(id.starts_with("orvo-") && id.size() == 5 + 36) << id;
    ids.insert(id);
  }
  // A set drops repeats, so eight entries mean eight different ids.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace orvo::providers::deepseek
