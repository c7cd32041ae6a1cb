/*
 * Decides whether an upgrade request is turned away and formats the plain HTTP answer for a
 * refusal. The path is checked before the origin, so a request failing both gets 404, and an
 * absent origin passes. An empty result means neither check objected.
 */
#include "daemon/upgrade.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace orvo::daemon {

namespace {

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    // Tab passes too, and so does an empty text, which leaves the decision to the set lookup.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "";
  }
}

std::optional<HttpRejection> check_upgrade_request(std::string_view target, std::optional<std::string_view> origin,
                                                   const std::set<std::string>& allowed_origins) {
  // The query is ignored whatever it holds, so only what comes before the
  // first "?" goes through the URI grammar.
  auto url = boost::urls::parse_uri_reference(target.substr(0, target.find('?')));
  // The path is compared still percent-encoded: `/v1?x=1` passes, `/%761` and `/v1/` do not.
  if (!url || url->encoded_path() != "/v1") return HttpRejection{404, "unknown daemon endpoint"};
  if (origin) {
    bool allowed = is_visible_ascii(*origin) && !allowed_origins.empty() &&
                   allowed_origins.contains(std::string(*origin));
    if (!allowed) return HttpRejection{403, "WebSocket origin is not allowed"};
  }
  return std::nullopt;
}

std::string build_http_rejection(unsigned status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\n\r\n{}", status, reason_phrase(status), body);
}

}  // namespace orvo::daemon
