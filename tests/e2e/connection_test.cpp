#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/ws_client.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEnded = "orvo-daemon connection ended: ";

// The answer to getSettings in a fresh home: the default settings.
std::string settings_response(std::string_view request_id) {
  return R"({"type":"response","requestId":")" + std::string(request_id) +
         R"(","outcome":{"status":"ok","payload":{"type":"settings","settings":{"computer_use_enabled":false,)"
         R"("computer_use_allowed_apps":[],"disabled_providers":[]}}}})";
}

// A daemon started for one test, with its ready line read.
class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {}) : process_(home_, std::move(options)) {
    auto ready = process_.wait_ready();
    if (!ready) throw std::runtime_error("no ready line: " + process_.err().text());
    ready_ = *ready;
  }

  DaemonProcess& process() { return process_; }
  const ReadyLine& ready() const { return ready_; }
  std::string err() const { return process_.err().text(); }

  std::unique_ptr<WsClient> connect(WsOptions options = {}) { return WsClient::connect(ready_, std::move(options)); }
  // A client past its hello.
  std::unique_ptr<WsClient> session() {
    auto client = connect();
    if (!client) return nullptr;
    auto reply = client->hello();
    if (!reply.is_text(kDaemonHello)) return nullptr;
    return client;
  }

 private:
  TempHome home_;
  DaemonProcess process_;
  ReadyLine ready_;
};

// Sends a request and expects its response as the next message.
void expect_round_trip(WsClient& client) {
  auto id = new_uuid();
  ASSERT_TRUE(client.send_text(request_json(id, R"({"type":"getSettings"})")));
  auto reply = client.read();
  EXPECT_TRUE(reply.is_text(settings_response(id))) << describe(reply);
}

TEST(Handshake, UpgradeRequestRules) {
  Daemon daemon;
  // Not an upgrade at all: the WebSocket layer answers it.
  auto plain = raw_exchange(daemon.ready().host, daemon.ready().port, "GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400 Bad Request\r\n")) << plain;
  EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) +
                                                    "WebSocket handshake failed: The WebSocket handshake Connection field is missing\n"))
      << daemon.err();

  for (const char* target : {"/v1/", "/V1", "/", "/v2", "/v1x"}) {
    EXPECT_EQ(raw_exchange(daemon.ready().host, daemon.ready().port, upgrade_request(target)),
              "HTTP/1.1 404 Not Found\r\n\r\nunknown daemon endpoint")
        << target;
  }
  auto client = daemon.connect({.target = "/v1?x=1"});
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello().is_text(kDaemonHello));
  EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) +
                                                    "WebSocket handshake failed: HTTP error: 404 Not Found\n"));
}

TEST(Handshake, OriginRules) {
  const std::string refused = "HTTP/1.1 403 Forbidden\r\n\r\nWebSocket origin is not allowed";
  {
    Daemon daemon;
    // Without an Origin header any client is let in; with one, only listed origins are.
    auto client = daemon.connect();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->hello().is_text(kDaemonHello));
    EXPECT_EQ(raw_exchange(daemon.ready().host, daemon.ready().port,
                           upgrade_request("/v1", "Origin: http://localhost\r\n")),
              refused);
    EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) +
                                                      "WebSocket handshake failed: HTTP error: 403 Forbidden\n"));
  }
  Daemon daemon({.args = {"--allow-origin", "https://app.example", "--allow-origin", "null"}});
  for (const char* origin : {"https://app.example", "null"}) {
    auto client = daemon.connect({.origin = origin});
    ASSERT_TRUE(client) << origin;
    EXPECT_TRUE(client->hello().is_text(kDaemonHello)) << origin;
  }
  for (const char* origin : {"https://APP.example", "https://app.example/", "https://app.example:443",
                             "https://other.example"}) {
    EXPECT_EQ(raw_exchange(daemon.ready().host, daemon.ready().port,
                           upgrade_request("/v1", "Origin: " + std::string(origin) + "\r\n")),
              refused)
        << origin;
  }
  EXPECT_EQ(raw_exchange(daemon.ready().host, daemon.ready().port,
                         upgrade_request("/v1", "Origin: https://app.example\xc3\xa9\r\n")),
            refused);
  // The first Origin field is the one that counts.
  EXPECT_EQ(raw_exchange(daemon.ready().host, daemon.ready().port,
                         upgrade_request("/v1", "Origin: https://evil.example\r\nOrigin: https://app.example\r\n")),
            refused);
}

TEST(Handshake, HelloChecks) {
  Daemon daemon;
  struct Case {
    const char* name;
    std::string hello;
    std::string reply;
  };
  const std::string token(kTestToken);
  const Case cases[] = {
      {"version 3 with a wrong token", hello_json("wrong", 3),
       R"({"type":"rejected","message":"protocol 3 is unsupported; expected 4"})"},
      {"version 5", hello_json(token, 5), R"({"type":"rejected","message":"protocol 5 is unsupported; expected 4"})"},
      {"wrong token", hello_json("wrong"), R"({"type":"rejected","message":"authentication failed"})"},
      {"prefix of the token", hello_json(token.substr(0, token.size() - 1)),
       R"({"type":"rejected","message":"authentication failed"})"},
      {"token with a suffix", hello_json(token + "x"), R"({"type":"rejected","message":"authentication failed"})"},
      {"empty token", hello_json(""), R"({"type":"rejected","message":"authentication failed"})"},
  };
  for (const auto& c : cases) {
    auto client = daemon.connect();
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->send_text(c.hello)) << c.name;
    auto reply = client->read();
    EXPECT_TRUE(reply.is_text(c.reply)) << c.name << ": " << describe(reply);
    // Exactly one message, then the socket is closed without a close frame.
    auto after = client->read();
    EXPECT_NE(after.kind, Received::Kind::text) << c.name << ": " << describe(after);
    EXPECT_NE(after.kind, Received::Kind::timeout) << c.name;
  }
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello().is_text(kDaemonHello));
  expect_round_trip(*client);
  // Refusals are answers, not failures: nothing on standard error.
  EXPECT_EQ(daemon.err(), "");
}

TEST(Handshake, EmptyDaemonTokenAcceptsOnlyAnEmptyHelloToken) {
  Daemon daemon({.token = ""});
  auto refused = daemon.connect();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->hello("x").is_text(R"({"type":"rejected","message":"authentication failed"})"));
  auto accepted = daemon.connect();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->hello("").is_text(kDaemonHello));
}

TEST(Handshake, FailuresBeforeTheHelloEndTheConnectionWithTheirLine) {
  Daemon daemon;
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    std::string line;
  };
  const Case cases[] = {
      {"request first", [](WsClient& c) { c.send_text(request_json(new_uuid(), R"({"type":"getSettings"})")); },
       "first daemon message was not a hello"},
      {"shutdown first", [](WsClient& c) { c.send_text(R"({"type":"shutdown"})"); },
       "first daemon message was not a hello"},
      {"not JSON", [](WsClient& c) { c.send_text("hello?"); }, "expected value at line 1 column 1"},
      {"close first", [](WsClient& c) { c.close(); }, "client closed during daemon handshake"},
  };
  for (const auto& c : cases) {
    auto client = daemon.connect();
    ASSERT_TRUE(client) << c.name;
    c.act(*client);
    EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) + c.line + "\n")) << c.name << "\n"
                                                                                           << daemon.err();
    auto reply = client->read();
    EXPECT_NE(reply.kind, Received::Kind::text) << c.name << ": " << describe(reply);
    EXPECT_NE(reply.kind, Received::Kind::timeout) << c.name;
  }
}

TEST(Handshake, PingBeforeTheHelloIsAnswered) {
  Daemon daemon;
  auto client = daemon.connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->ping());
  EXPECT_TRUE(client->wait_pong());
  // A binary message is dropped too; the daemon still waits for the hello.
  ASSERT_TRUE(client->send_binary("\x01\x02"));
  EXPECT_TRUE(client->hello().is_text(kDaemonHello));
}

// A hello of exactly `size` bytes, padded with an unknown key.
std::string hello_of_size(std::size_t size) {
  std::string hello = hello_json();
  std::string head = hello.substr(0, hello.size() - 1) + R"(,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(Handshake, HelloSizeLimitAndItsRaise) {
  Daemon daemon;
  auto largest = daemon.connect();
  ASSERT_TRUE(largest);
  auto hello = hello_of_size(65'536);
  ASSERT_EQ(hello.size(), 65'536u);
  ASSERT_TRUE(largest->send_text(hello));
  EXPECT_TRUE(largest->read().is_text(kDaemonHello));
  // After the hello the limit is far larger: a bigger message is read (and
  // ignored as an invalid message).
  ASSERT_TRUE(largest->send_text(std::string(200'000, ' ') + "[]"));
  EXPECT_TRUE(daemon.process().wait_stderr_contains("orvo-daemon ignored invalid message: "));
  expect_round_trip(*largest);

  auto too_large = daemon.connect();
  ASSERT_TRUE(too_large);
  too_large->send_text(hello_of_size(65'537));
  EXPECT_NE(too_large->read().kind, Received::Kind::text);
  EXPECT_TRUE(daemon.process().wait_stderr_contains(
      std::string(kEnded) + "The WebSocket message exceeded the locally configured limit\n"))
      << daemon.err();
}

TEST(Handshake, SlotsAreCappedAndSilentClientsAreDroppedAfterTheDeadline) {
  Daemon daemon;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 62; ++i) {
    clients.push_back(daemon.session());
    ASSERT_TRUE(clients.back()) << i;
  }
  RawConnection silent_before_upgrade(daemon.ready().host, daemon.ready().port);
  auto silent_after_upgrade = daemon.connect();
  ASSERT_TRUE(silent_before_upgrade.connected());
  ASSERT_TRUE(silent_after_upgrade);

  // All 64 slots are taken, two of them before a hello: the next
  // connection takes the place of the oldest of those that have not even
  // upgraded, long before the silent ones reach their deadline.
  RawConnection surplus(daemon.ready().host, daemon.ready().port);
  EXPECT_TRUE(silent_before_upgrade.closed_by_peer(3s));
  EXPECT_FALSE(surplus.closed_by_peer(0ms));

  EXPECT_TRUE(surplus.closed_by_peer(kWait));
  EXPECT_NE(silent_after_upgrade->read().kind, Received::Kind::timeout);
  EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) +
                                                    "WebSocket handshake failed: The socket was closed due to a timeout\n"));
  EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) + "The socket was closed due to a timeout\n"));

  // Their slots are free again.
  for (int i = 0; i < 2; ++i) {
    auto client = daemon.session();
    EXPECT_TRUE(client) << i;
    clients.push_back(std::move(client));
  }
  for (auto& client : clients) {
    if (client) expect_round_trip(*client);
  }
  // With all 64 past their hello, a further connection is closed unanswered.
  RawConnection beyond(daemon.ready().host, daemon.ready().port);
  EXPECT_TRUE(beyond.closed_by_peer(3s));
}

TEST(ConnectionLoop, InvalidMessagesAreLoggedAndTheConnectionGoesOn) {
  Daemon daemon;
  auto client = daemon.session();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_text("{\"type\":"));
  EXPECT_TRUE(daemon.process().wait_stderr_contains("orvo-daemon ignored invalid message: "));
  // A second hello and a binary message are ignored without an answer.
  ASSERT_TRUE(client->send_text(hello_json()));
  ASSERT_TRUE(client->send_binary("data"));
  expect_round_trip(*client);
  ASSERT_TRUE(client->close());
  auto err = daemon.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("orvo-daemon ignored invalid message: EOF while parsing a value at line 1 column 8\n"))
      << err;
}

TEST(ConnectionLoop, BrokenConnectionsAreReported) {
  Daemon daemon;
  {
    auto client = daemon.session();
    ASSERT_TRUE(client);
    // Dropped without a close frame.
  }
  EXPECT_TRUE(daemon.process().wait_stderr_contains(std::string(kEnded) + "Orvo daemon WebSocket failed: End of file\n"))
      << daemon.err();

  RawWsClient raw(daemon.ready().host, daemon.ready().port);
  ASSERT_TRUE(raw.upgraded());
  ASSERT_TRUE(raw.send_text(hello_json()));
  ASSERT_EQ(raw.read_texts(1, kWait), std::vector<std::string>{std::string(kDaemonHello)});
  // A frame announcing one byte more than the limit is refused from its header.
  ASSERT_TRUE(raw.send_raw(masked_frame_header(0x1, 50'331'649)));
  // The WebSocket layer answers with a close frame and waits for the end of
  // the stream before it reports the failure.
  raw.finish_sending();
  EXPECT_TRUE(daemon.process().wait_stderr_contains(
      std::string(kEnded) + "Orvo daemon WebSocket failed: The WebSocket message exceeded the locally configured limit\n"))
      << daemon.err();
}

TEST(ConnectionLoop, ShutdownIsRefusedWithoutAParent) {
  Daemon daemon;
  auto client = daemon.session();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_text(R"({"type":"shutdown"})"));
  EXPECT_TRUE(client->read().is_text(R"({"type":"rejected","message":"daemon shutdown is managed by its service owner"})"));
  expect_round_trip(*client);
  EXPECT_FALSE(daemon.process().wait_exit(Clock::now() + 100ms));
}

TEST(ConnectionLoop, ShutdownIsObeyedWithAParent) {
  Sleeper parent;
  Daemon daemon({.args = {"--parent-pid", std::to_string(parent.pid())}});
  auto other = daemon.session();
  auto client = daemon.session();
  ASSERT_TRUE(other && client);
  ASSERT_TRUE(client->send_text(R"({"type":"shutdown"})"));
  EXPECT_TRUE(client->read().is_text(R"({"type":"shuttingDown"})"));
  EXPECT_EQ(daemon.process().wait_exit(), 0);
  EXPECT_NE(other->read().kind, Received::Kind::timeout);
  EXPECT_EQ(daemon.err(), "");
}

TEST(ConnectionLoop, AClientThatStopsReadingDelaysNoOtherClient) {
  Daemon daemon;
  RawWsClient stalled(daemon.ready().host, daemon.ready().port);
  ASSERT_TRUE(stalled.upgraded());
  ASSERT_TRUE(stalled.send_text(hello_json()));
  // Requests until the daemon stops taking them in or enough answers are
  // piling up for a client that reads nothing.
  std::size_t sent = 0;
  while (sent < 2000 && stalled.send_text(request_json(new_uuid(), R"({"type":"getSettings"})"))) ++sent;

  auto other = daemon.session();
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) expect_round_trip(*other);
  const int unread_meanwhile = stalled.unread_bytes();

  // Nothing was lost for the slow client: its hello and every answer arrive
  // once it reads, far more than it held while the other client was served.
  auto texts = stalled.read_texts(sent + 1, std::chrono::seconds(30));
  ASSERT_EQ(texts.size(), sent + 1);
  EXPECT_EQ(texts.front(), kDaemonHello);
  std::size_t total = 0;
  for (const auto& text : texts) total += text.size();
  EXPECT_GT(total, static_cast<std::size_t>(unread_meanwhile) * 4) << sent << " requests";
}

TEST(ConnectionLoop, ManyClientsAtOnce) {
  Daemon daemon;
  // As many as may wait for their hello at once: a connection beyond half
  // of the slots takes the place of one not yet past its hello.
  constexpr int kClients = 32;
  constexpr int kRequests = 5;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [&daemon]() -> std::string {
      auto client = daemon.session();
      if (!client) return "no session";
      std::vector<std::string> ids;
      for (int r = 0; r < kRequests; ++r) {
        ids.push_back(new_uuid());
        if (!client->send_text(request_json(ids.back(), R"({"type":"getSettings"})"))) return "send failed";
      }
      std::multiset<std::string> expected, got;
      for (const auto& id : ids) expected.insert(settings_response(id));
      for (int r = 0; r < kRequests; ++r) {
        auto reply = client->read();
        if (reply.kind != Received::Kind::text) return "read: " + describe(reply);
        got.insert(reply.data);
      }
      if (got != expected) return "responses differ";
      return client->close() ? "" : "close failed";
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), "");
  EXPECT_EQ(daemon.err(), "");
}


// A real client that keeps trying until it is past its hello: while every
// slot is taken the accept loop closes it unanswered.
bool served_before(Daemon& daemon, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (auto client = daemon.session()) {
      expect_round_trip(*client);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One masked frame with its payload, the mask key of masked_frame_header.
std::string masked_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string frame = masked_frame_header(first_byte & 0x7F, payload.size());
  frame[0] = static_cast<char>(first_byte);
  const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return frame;
}

TEST(Attacks, StrangersCannotHoldTheSlots) {
  struct Case {
    const char* name;
    // What each of the 64 strangers sends after its upgrade.
    std::string first;
    // Sent again every second, for as long as the stranger lives.
    std::string keep_alive;
  };
  const Case cases[] = {
      {"a frame with RSV1 set, then silence", masked_frame(0xC1, "x"), ""},
      {"a close frame, then silence", masked_frame(0x88, ""), ""},
      {"binary keep-alives and never a hello", masked_frame(0x82, "k"), masked_frame(0x82, "k")},
  };
  for (const auto& c : cases) {
    Daemon daemon;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<RawWsClient>> strangers;
    for (std::size_t i = 0; i < 64; ++i) {
      auto stranger = std::make_unique<RawWsClient>(daemon.ready().host, daemon.ready().port);
      ASSERT_TRUE(stranger->upgraded()) << c.name;
      ASSERT_TRUE(stranger->send_raw(c.first)) << c.name;
      strangers.push_back(std::move(stranger));
    }
    std::atomic<bool> stop = false;
    std::thread keep_alive([&] {
      while (!c.keep_alive.empty() && !stop) {
        for (auto& stranger : strangers) (void)stranger->send_raw(c.keep_alive);
        for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
      }
    });
    // The strangers go at the latest when their 5 s handshake deadline
    // passes; the margin is for a loaded machine, far short of a slot
    // held for good.
    EXPECT_TRUE(served_before(daemon, start + 15s)) << c.name;
    stop = true;
    keep_alive.join();
  }
}

TEST(Attacks, AHelloSentWithTheUpgradeIsAnswered) {
  Daemon daemon;
  auto exchange = raw_exchange(daemon.ready().host, daemon.ready().port,
                               upgrade_request("/v1") + masked_frame(0x81, hello_json()), 60s, kDaemonHello);
  EXPECT_TRUE(exchange.starts_with("HTTP/1.1 101")) << exchange;
  EXPECT_NE(exchange.find(std::string(kDaemonHello)), std::string::npos) << exchange;
}

TEST(Attacks, AnyQueryIsIgnored) {
  Daemon daemon;
  for (const char* target : {"/v1?a=|{}^[1]%zz", "/v1?`\\\xc3\xa9"}) {
    auto client = daemon.connect({.target = target});
    ASSERT_TRUE(client) << target;
    EXPECT_TRUE(client->hello().is_text(kDaemonHello)) << target;
  }
}

TEST(Attacks, ACloseFrameLeavesNoLineEvenWhenTheSocketGoesAtOnce) {
  Daemon daemon;
  for (int i = 0; i < 8; ++i) {
    RawWsClient client(daemon.ready().host, daemon.ready().port);
    ASSERT_TRUE(client.upgraded());
    ASSERT_TRUE(client.send_text(hello_json()));
    // Closed with the daemon's hello unread: the daemon's close reply meets
    // a reset connection.
    ASSERT_TRUE(client.send_raw(masked_frame(0x88, "")));
  }
  auto polite = daemon.session();
  ASSERT_TRUE(polite);
  EXPECT_TRUE(polite->close());
  // A marker line after them: the daemon has dealt with the closes by then.
  auto marker = daemon.session();
  ASSERT_TRUE(marker);
  ASSERT_TRUE(marker->send_text("{"));
  ASSERT_TRUE(daemon.process().wait_stderr_contains("orvo-daemon ignored invalid message: "));
  auto until = Clock::now() + 300ms;
  while (Clock::now() < until) {
    EXPECT_EQ(daemon.err().find(kEnded), std::string::npos) << daemon.err();
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Attacks, SigtermTakesTheShutdownPath) {
  for (int signal : {SIGTERM, SIGINT}) {
    Daemon daemon;
    auto client = daemon.session();
    ASSERT_TRUE(client);
    ::kill(daemon.process().pid(), signal);
    EXPECT_EQ(daemon.process().wait_exit(), 0) << signal;
  }
}

TEST(Attacks, AStderrNobodyReadsStopsNoClient) {
  Daemon daemon({.unread_stderr = true});
  // Each failed handshake writes a line; together far more than a pipe holds.
  for (int i = 0; i < 1200; ++i) {
    RawConnection bad(daemon.ready().host, daemon.ready().port);
    ASSERT_TRUE(bad.connected());
  }
  for (int i = 0; i < 50; ++i) {
    std::string error;
    EXPECT_FALSE(WsClient::connect(daemon.ready(), {.target = "/nowhere"}, &error));
  }
  EXPECT_TRUE(served_before(daemon, Clock::now() + 10s));
}
}  // namespace
}  // namespace orvo::e2e
