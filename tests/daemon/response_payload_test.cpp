/*
 * Pins the JSON text of runtime-related response payloads byte for byte, by wrapping each one in a
 * successful response and serializing the whole message.
 */
#include <gtest/gtest.h>

#include "daemon/server_message.hpp"

namespace orvo::daemon {
namespace {

TEST(ResponsePayload, RuntimePayloadsInTheirExactForm) {
  const Uuid runtime = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const Uuid request = *Uuid::parse("00000000-0000-4000-8000-00000000000b");
  struct Case {
    ResponsePayload payload;
    std::string text;
  };
  // A default payload writes its missing runtime id as null instead of leaving the key out.
  const Case cases[] = {
      {SessionRuntimePayload{runtime, true},
       R"({"type":"sessionRuntime","runtimeId":"67e55044-10b1-426f-9247-bb680e5fe0c8","supportsSteer":true})"},
      {SessionRuntimePayload{}, R"({"type":"sessionRuntime","runtimeId":null,"supportsSteer":false})"},
      {StartedPayload{.supports_steer = true}, R"({"type":"started","supportsSteer":true})"},
  };
  for (const auto& c : cases) {
    auto text = serialize_server_message(ResponseMessage{request, ResponseOutcome::ok(c.payload)});
    ASSERT_TRUE(text);
    // The two closing braces end the outcome and then the message.
    EXPECT_EQ(*text, R"({"type":"response","requestId":"00000000-0000-4000-8000-00000000000b","outcome":{"status":"ok","payload":)" +
                         c.text + "}}");
  }
}

}  // namespace
}  // namespace orvo::daemon
