#pragma once

// One call of a `dsh web` method: a POST of a "client-request" envelope to
// "/api/<method>", answered in the same exchange by a "server-response".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers::deepseek {

// The envelope sent for one call, with its own new rpcId.
json::Value build_deepseek_request(std::string_view method, json::Value payload);

// The value a "server-response" answer carries for the request `rpc_id`,
// or the call's failure text.
Result<json::Value> read_deepseek_response(std::string_view method, std::string_view rpc_id, const json::Value& answer);

// The wait for each read and write of a call: the harness answers a
// session's opening or a prompt only once it has done the work.
inline constexpr std::chrono::seconds kDeepSeekRpcLimit{30};

// Any thread may call it; each call has its own connection.
Result<json::Value> call_deepseek_rpc(std::uint16_t port, std::string_view method, json::Value payload);

}  // namespace orvo::providers::deepseek
