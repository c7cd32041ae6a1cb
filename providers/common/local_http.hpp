#pragma once

// One HTTP/1.1 exchange with an agent program's server on 127.0.0.1: a
// fresh connection per request ("Connection: close"), an optional JSON
// body, the whole answer read until it is complete or the server closes,
// then decoded and checked. Both the OpenCode and the DeepSeek Harness
// drivers call it; its failure texts name OpenCode for both.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value.hpp"

namespace orvo::providers {

struct LocalHttpRequest {
  std::uint16_t port = 0;
  std::string_view method;  // written as given: "GET", "POST", "PATCH"
  std::string_view path;    // already encoded, starting with "/"
  const json::Value* body = nullptr;
  // Bounds every single read and write, not the exchange as a whole.
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
  // The value of an Authorization line sent right after Host; empty for
  // a server that has no password.
  std::string_view authorization;
};

// The parsed body: JSON null for an empty or blank body.
Result<json::Value> send_local_http_request(const LocalHttpRequest& request);

// The request head exactly as written to the socket.
std::string build_local_http_head(const LocalHttpRequest& request, std::size_t body_length);

// Whether `received` already holds a whole answer, so reading can stop
// before the server closes.
Result<bool> local_http_response_complete(std::string_view received);

// The body of a whole answer with a 2xx status; any other status is an
// error that carries the body.
Result<std::string> parse_local_http_response(std::string_view received);

// The trimmed value of the first header line named `name` (ASCII case
// ignored; the name itself is not trimmed). The status line is skipped.
std::optional<std::string> find_http_header_value(std::string_view head, std::string_view name);

// Whether a response head announces chunked transfer coding: some
// element of its Transfer-Encoding value is "chunked" (ASCII case ignored).
bool announces_chunked_coding(std::string_view head);

// The size of a chunk-size line (without its CR LF): extensions after ";"
// ignored, hexadecimal, a leading "+" accepted.
Result<std::uint64_t> parse_http_chunk_size(std::string_view line);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode_path_segment(std::string_view text);

// "Basic " and the base64 of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace orvo::providers
