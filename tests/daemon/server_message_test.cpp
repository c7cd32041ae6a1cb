/*
 * Pins the exact JSON text that serialize_server_message writes for each kind of message a client
 * can be sent here. One table pairs message values with their expected text and one loop compares
 * them, so key order, escaping and number form all count.
 */
#include "daemon/server_message.hpp"

#include "json/text_reader.hpp"

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

// Dereferences the parse result unchecked, so it is only for well-formed literals.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

TEST(ServerMessage, EveryKindInItsExactForm) {
  const Uuid a = id("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const Uuid b = id("00000000-0000-4000-8000-00000000000b");
  auto payload = json::parse(R"({"text":"hi","items":[1,-2,2.5,null]})");
  ASSERT_TRUE(payload);
  struct Case {
    ServerMessage message;
    std::string text;
  };
  const Case cases[] = {
      {HelloMessage{4, "0.1.0"}, R"({"type":"hello","protocolVersion":4,"daemonVersion":"0.1.0"})"},
      {RejectedMessage{"authentication failed"}, R"({"type":"rejected","message":"authentication failed"})"},
      {ResponseMessage{a, ResponseOutcome::ok(AckPayload{})},
       R"({"type":"response","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":{"status":"ok","payload":{"type":"ack"}}})"},
      {ResponseMessage{a, ResponseOutcome::error("no such task")},
       R"({"type":"response","requestId":"67e55044-10b1-426f-9247-bb680e5fe0c8","outcome":{"status":"error","error":{"message":"no such task"}}})"},
      {EventMessage{a, b, a, 7, "turnStarted", *payload},
       R"({"type":"event","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","runtimeId":"00000000-0000-4000-8000-00000000000b",)"
       R"("epoch":"67e55044-10b1-426f-9247-bb680e5fe0c8","sequence":7,"event":{"kind":"turnStarted","payload":{"text":"hi","items":[1,-2,2.5,null]}}})"},
      {EventMessage{a, b, a, 18446744073709551615u, "x", json::Value()},
       R"({"type":"event","sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","runtimeId":"00000000-0000-4000-8000-00000000000b",)"
       R"("epoch":"67e55044-10b1-426f-9247-bb680e5fe0c8","sequence":18446744073709551615,"event":{"kind":"x","payload":null}})"},
      {TaskStateChangedMessage{3}, R"({"type":"taskStateChanged","revision":3})"},
      {ShuttingDownMessage{}, R"({"type":"shuttingDown"})"},
      {RejectedMessage{"line\nand \"quote\" \\ \x01 \u00e9"},
       R"({"type":"rejected","message":"line\nand \"quote\" \\ \u0001 )"
       "\u00e9"
       R"("})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_server_message(c.message);
    // The rows have no names, so the expected text identifies the one that failed.
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace orvo::daemon
