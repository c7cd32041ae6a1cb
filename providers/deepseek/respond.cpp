/*
 * Builds the two kinds of reply to a request of the harness, an answer and a cancellation, and
 * posts them to the local server. Both share one envelope, whose rpcId must be the one of the
 * request being answered, and differ only in the result object. A post succeeds only if the reply
 * acknowledges it.
 */
#include "providers/deepseek/respond.hpp"

#include <chrono>
#include <string>

#include "providers/common/json_access.hpp"
#include "providers/common/local_http.hpp"

namespace orvo::providers::deepseek {

namespace {

constexpr std::chrono::seconds kRespondLimit{30};

json::Value respond_envelope(std::string_view rpc_id, json::Value result) {
  json::Value envelope{json::Object{}};
  envelope.insert("type", "client-response");
  envelope.insert("rpcId", rpc_id);
  envelope.insert("result", std::move(result));
  return envelope;
}

Result<json::Value> post_respond(std::uint16_t port, const json::Value& envelope) {
  return send_local_http_request(
      LocalHttpRequest{.port = port, .method = "POST", .path = "/api/respond", .body = &envelope, .time_limit = kRespondLimit});
}

// Only the boolean true counts: a harness that answers anything else has
// not taken the response.
bool acknowledged(const json::Value& ack) { return is_true(member(&ack, "accepted")); }

}  // namespace

json::Value build_deepseek_answer_envelope(std::string_view rpc_id, json::Value answer) {
  json::Value result{json::Object{}};
  result.insert("ok", true);
  result.insert("value", std::move(answer));
  return respond_envelope(rpc_id, std::move(result));
}

// A cancellation travels as a failed result: `ok` is false and an error object with the fixed code
// "cancelled" takes the place of `value`. The reason becomes its message.
json::Value build_deepseek_cancellation_envelope(std::string_view rpc_id, std::string_view reason) {
  json::Value error{json::Object{}};
  error.insert("code", "cancelled");
  error.insert("message", reason);
  error.insert("details", json::Object{});
  json::Value result{json::Object{}};
  result.insert("ok", false);
  result.insert("error", std::move(error));
  return respond_envelope(rpc_id, std::move(result));
}

// A transport failure is passed on unchanged. A reply without the acknowledgement becomes an error
// that quotes its `reason`: with "expired" there the text ends in "(expired)", and with no string
// there it ends in "(unknown reason)".
Result<void> send_deepseek_interaction_response(std::uint16_t port, std::string_view rpc_id, json::Value answer) {
  const auto envelope = build_deepseek_answer_envelope(rpc_id, std::move(answer));
  const auto ack = ORVO_TRY(post_respond(port, envelope));
  if (acknowledged(ack)) return {};
  const auto* reason = string_at(&ack, "reason");
  return fail("DeepSeek Harness rejected an interaction response (" + (reason ? *reason : std::string("unknown reason")) +
              ")");
}

Result<void> send_deepseek_cancellation(std::uint16_t port, std::string_view rpc_id, std::string_view reason) {
  const auto envelope = build_deepseek_cancellation_envelope(rpc_id, reason);
  const auto ack = ORVO_TRY(post_respond(port, envelope));
  if (acknowledged(ack)) return {};
  return fail("DeepSeek Harness rejected a cancellation response");
}

}  // namespace orvo::providers::deepseek
