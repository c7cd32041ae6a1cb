#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvo::daemon {

// A refused WebSocket upgrade: the status and the body of the answer.
struct HttpRejection {
  unsigned status;
  std::string body;
  friend bool operator==(const HttpRejection&, const HttpRejection&) = default;
};

// The daemon's own rules for an upgrade request the WebSocket layer has
// accepted as such: the path (query ignored) must be exactly "/v1", and an
// Origin, when sent, must be visible ASCII and one of `allowed_origins`
// byte for byte. `origin` is the first Origin field, if any.
std::optional<HttpRejection> check_upgrade_request(std::string_view target, std::optional<std::string_view> origin,
                                                   const std::set<std::string>& allowed_origins);

// "Not Found" for 404, "Forbidden" for 403.
std::string_view reason_phrase(unsigned status);

// The bytes of a refusal: status line, no header field, the empty line and
// the body.
std::string build_http_rejection(unsigned status, std::string_view body);

}  // namespace orvo::daemon
