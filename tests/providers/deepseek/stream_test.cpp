/*
 * Follows events from the server's two WebSocket streams, mux and host, through its router to a
 * subscription. The streams are read in the background from the moment the server starts and
 * reconnect by themselves when a connection is refused or ends. Tests script the frames or
 * refusals, subscribe and then compare what arrives. Events are not kept for later subscribers, so
 * a gate file or a long run of refusals leaves time to subscribe first. The fake's log shows the
 * frames and upgrade requests from its side.
 */
#include "providers/deepseek/stream.hpp"

#include "providers/deepseek/server.hpp"
#include "tests/providers/deepseek/fixture.hpp"

namespace orvo::providers::deepseek {
namespace {

using namespace std::chrono_literals;

class DeepSeekStreams : public DeepSeekFixture {
 protected:
  std::unique_ptr<DeepSeekServer> start() {
    auto server = start_deepseek_server(binary(), quick());
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    return server ? std::move(*server) : nullptr;
  }
  std::string gate() const { return (home() / "gate").string(); }
  void open_gate() { std::ofstream(gate()) << "open"; }

  // The "n" of each event, or the message of a stream error, until
  // nothing more comes within `quiet`.
  static std::vector<std::string> drain(DeepSeekSubscription& s, std::size_t count,
                                        std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> seen;
    while (true) {
      // Waits up to 10 s for an event while fewer than `count` have come, then only for `quiet`.
      // The short wait still catches a surplus event, which makes the result longer than the
      // caller expects.
      auto event = next_event(s, seen.size() < count ? 10s : quiet);
      if (!event) return seen;
      if (text_at(*event, "method") == "stream/error")
        seen.push_back("error: " + text_at(*event, "/payload/error/message"));
      else if (const auto* n = event->find("n"))
        seen.push_back(std::to_string(n->as_u64()));
      else
        seen.push_back("?");
    }
  }
};

TEST(DeepSeekStreamError, HasTheShapeSessionsRead) {
  const auto event = build_deepseek_stream_error("boom");
  const auto id = text_at(event, "rpcId");
  // 12 is the length of "orvo-stream-"; 36 characters must follow.
  EXPECT_TRUE(id.starts_with("orvo-stream-") && id.size() == 12 + 36) << id;
  EXPECT_NE(id, text_at(build_deepseek_stream_error("boom"), "rpcId"));
  auto expected = parsed(R"({"type": "server-request", "rpcId": "", "method": "stream/error",
      "payload": {"type": "stream/error", "error": {"code": "internal", "message": "boom", "details": {}}}})");
  *expected.find("rpcId") = id;
  EXPECT_EQ(event, expected);
}

TEST_F(DeepSeekStreams, MessagesArriveAndEveryFaultIsSurvived) {
  const std::string g = gate();
  // The first connection yields 1, an error for the garbage, 2, 3 joined from two fragments, and 4
  // despite the blanks around it. Binary messages 99 and 98 are skipped, and the masked 97 ends
  // the connection. The second gives 5 and closes; the third gives 6, while 96 belongs to another
  // session. That makes seven entries.
  script(R"({"streams": {"mux": [
      [{"wait_file": ")" + g + R"("}, {"json": {"payload": {"sessionId": "s"}, "n": 1}}, {"text": "{}garbage"},
       {"json": {"n": 2}}, {"binary": "{\"n\": 99}"}, {"fragments": ["{\"n\"", ": 3}"]},
       {"fragments": ["{\"n\"", ": 98}"], "binary": true}, {"ping": "hello"}, {"text": " {\"n\": 4}\r\n"},
       {"masked": "{\"n\": 97}"}],
      [{"json": {"n": 5}}, {"close": true}],
      [{"json": {"n": 6}}, {"json": {"payload": {"sessionId": "other"}, "n": 96}}]]}})");
  auto server = start();
  ASSERT_TRUE(server);
  auto s = subscribe_deepseek_events(server->router(), "s");
  // Opened only after subscribing; otherwise event 1 could be routed while nobody listens.
  open_gate();
  const auto seen = drain(s, 7);
  ASSERT_EQ(seen.size(), 7u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0], "1");
  // Only the start is compared, because the JSON parser's own words follow it.
  EXPECT_TRUE(seen[1].starts_with("error: DeepSeek Harness sent invalid mux event JSON: ")) << seen[1];
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), (std::vector<std::string>{"2", "3", "4", "5", "6"}));

  // The ping got its masked echo, the close frame its reply; the masked
  // frame from the server ended the first connection.
  const auto pongs = logged("pong", "/api/events.mux");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_TRUE(pongs[0].find("masked")->as_bool());
  EXPECT_TRUE(pongs[0].find("echoed")->as_bool());
  bool close_reply = false;
  // Opcode 8 is WebSocket's close frame.
  for (const auto& frame : logged("ws_frame", "/api/events.mux")) close_reply |= frame.find("opcode")->as_u64() == 8;
  EXPECT_TRUE(close_reply);
  // One upgrade for each scripted connection: the masked frame and the close each led to one
  // reconnection, and the third connection stayed.
  EXPECT_EQ(logged("upgrade", "/api/events.mux").size(), 3u);
}

TEST_F(DeepSeekStreams, TheUpgradeRequestCarriesNothingExtra) {
  auto server = start();
  ASSERT_TRUE(server);
  // The two streams connect on their own, so both upgrades have to be logged before the headers
  // are read.
  ASSERT_TRUE(eventually([&] { return logged("upgrade").size() >= 2; }));
  for (const auto& upgrade : logged("upgrade")) {
    const auto& headers = *upgrade.find("headers");
    std::vector<std::string> names;
    for (const auto& m : headers.as_object()) names.push_back(m.key);
    std::sort(names.begin(), names.end());
    // The full list is compared, so one more header, such as Origin or User-Agent, fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Upgrade"}))
        << text_at(upgrade, "path");
    EXPECT_EQ(text_at(headers, "Host"), "127.0.0.1:" + std::to_string(server->port()));
  }
}

TEST_F(DeepSeekStreams, TwentyFiveFailedAttemptsAreReportedOnce) {
  struct Case {
    std::string script;
    std::vector<std::string> reports;
  };
  // Refusing "host" leaves mux connected, so one report comes. A wrong or missing accept value
  // spoils the handshake on both streams, and each reports for itself.
  const Case cases[] = {
      {R"({"refuse": {"host": 1000}})", {"error: DeepSeek Harness host event stream could not reconnect"}},
      {R"({"accept": "wrong"})",
       {"error: DeepSeek Harness host event stream could not reconnect",
        "error: DeepSeek Harness mux event stream could not reconnect"}},
      {R"({"accept": "missing"})",
       {"error: DeepSeek Harness host event stream could not reconnect",
        "error: DeepSeek Harness mux event stream could not reconnect"}},
  };
  for (const auto& c : cases) {
    // The previous case's server ended with its loop pass, so the attempts counted below belong to
    // this case alone.
    std::filesystem::remove(log_path());
    script(c.script);
    auto server = start();
    ASSERT_TRUE(server);
    auto s = subscribe_deepseek_events(server->router(), "s");
    // 35 attempts are ten past the 25th, so a report repeated on later failures would turn up as
    // an extra entry.
    ASSERT_TRUE(eventually([&] { return logged("upgrade", "/api/events.host").size() >= 35; })) << c.script;
    auto seen = drain(s, c.reports.size());
    // The two streams fail independently and may report in either order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.reports) << c.script;
  }
}

TEST_F(DeepSeekStreams, TwentyFourFailuresAndAConnectionReportNothing) {
  script(R"({"refuse": {"host": 24}, "streams": {"host": [[{"drop": true}]]}})");
  auto server = start();
  ASSERT_TRUE(server);
  auto s = subscribe_deepseek_events(server->router(), "s");
  // 24 refusals, the connection that is dropped, and one attempt after it make 26, so the success
  // and its end are both past.
  ASSERT_TRUE(eventually([&] { return logged("upgrade", "/api/events.host").size() >= 26; }));
  // With a count of 0 the wait is just the quiet time, as nothing is expected.
  EXPECT_EQ(drain(s, 0), std::vector<std::string>{});
}

TEST_F(DeepSeekStreams, AStopEndsBothThreadsAndTheirConnections) {
  auto server = start();
  ASSERT_TRUE(server);
  auto registry = server->registry();
  // Stopping earlier could find a stream still connecting; two registered sockets mean that there
  // are two connections to end. The set is shared with the stream threads and is read under its
  // mutex.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(registry->mutex);
    return registry->sockets.size() == 2;
  }));
  stop_deepseek_server(*server);
  // Polled because the threads may finish a moment after the stop returns. The sockets are checked
  // only then, when no thread is left to add or remove one.
  EXPECT_TRUE(eventually([&] { return registry->live_threads.load() == 0; }));
  {
    std::lock_guard lock(registry->mutex);
    EXPECT_TRUE(registry->sockets.empty());
  }
  // The fake must see the end as well, once on each stream.
  EXPECT_TRUE(eventually([&] {
    return logged("ws_closed", "/api/events.mux").size() == 1 && logged("ws_closed", "/api/events.host").size() == 1;
  }));
}

}  // namespace
}  // namespace orvo::providers::deepseek
