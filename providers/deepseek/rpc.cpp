/*
 * Performs one method call on the local harness server. The payload is wrapped in an envelope with
 * a fresh rpcId, posted to the path named after the method, and the reply is checked against that
 * same id before its value is handed out. Failures reported by the harness and malformed replies
 * both come back as errors that name the method.
 */
#include "providers/deepseek/rpc.hpp"

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "providers/common/json_access.hpp"
#include "providers/common/local_http.hpp"

namespace orvo::providers::deepseek {

json::Value build_deepseek_request(std::string_view method, json::Value payload) {
  json::Value envelope{json::Object{}};
  envelope.insert("type", "client-request");
  envelope.insert("rpcId", "orvo-" + Uuid::new_v4().to_string());
  envelope.insert("method", method);
  envelope.insert("payload", std::move(payload));
  return envelope;
}

Result<json::Value> read_deepseek_response(std::string_view method, std::string_view rpc_id,
                                           const json::Value& answer) {
  const auto* type = string_at(&answer, "type");
  const auto* id = string_at(&answer, "rpcId");
  // A reply of another type or with another id is refused before its result is looked at.
  if (type == nullptr || *type != "server-response" || id == nullptr || *id != rpc_id)
    return fail(fmt::format("DeepSeek Harness returned an invalid {} response", method));
  const auto* result = answer.find("result");
  if (result == nullptr) return fail(fmt::format("DeepSeek Harness returned no {} result", method));
  const auto* ok = member(result, "ok");
  // Only a boolean true is success. A success without a `value` yields a default json::Value, so a
  // call with nothing to return is not an error.
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const auto* value = member(result, "value");
    return value ? *value : json::Value();
  }
  const auto* error = member(result, "error");
  const auto* code = string_at(error, "code");
  const auto* message = string_at(error, "message");
  return fail(fmt::format("DeepSeek Harness {} failed ({}): {}", method, code ? *code : "unknown",
                          message ? *message : "unknown error"));
}

Result<json::Value> call_deepseek_rpc(std::uint16_t port, std::string_view method, json::Value payload) {
  const auto request = build_deepseek_request(method, std::move(payload));
  const auto path = "/api/" + std::string(method);
  // The body is passed as a pointer, so `request` has to live until the exchange ends; its rpcId
  // is read again for the check.
  auto answer = ORVO_TRY(send_local_http_request(
      LocalHttpRequest{.port = port, .method = "POST", .path = path, .body = &request, .time_limit = kDeepSeekRpcLimit}));
  return read_deepseek_response(method, request.find("rpcId")->as_string(), answer);
}

}  // namespace orvo::providers::deepseek
