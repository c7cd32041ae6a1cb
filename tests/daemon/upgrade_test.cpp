/*
 * Checks the decision on an incoming WebSocket upgrade: check_upgrade_request returns nothing to
 * accept, or a status and message to refuse, which build_http_rejection turns into response text.
 * The path is judged before the origin.
 */
#include "daemon/upgrade.hpp"

#include <gtest/gtest.h>

namespace orvo::daemon {
namespace {

TEST(Upgrade, PathMustBeExactlyV1AndTheQueryIsIgnored) {
  const std::set<std::string> none;
  for (const char* target : {"/v1", "/v1?x=1", "/v1?", "http://localhost:9/v1?a=b", "/v1?a=|{}^[1]%zz`\\",
                             "/v1?\xc3\xa9", "/v1??#"}) {
    EXPECT_EQ(check_upgrade_request(target, std::nullopt, none), std::nullopt) << target;
  }
  // The path is compared undecoded: `/%761` would decode to `/v1`, as %76 is v, yet it is refused.
  for (const char* target : {"/v1/", "/V1", "/", "/v2", "//v1", "/v1%2F", "/%761", "v1", ""}) {
    EXPECT_EQ(check_upgrade_request(target, std::nullopt, none), (HttpRejection{404, "unknown daemon endpoint"}))
        << target;
  }
}

TEST(Upgrade, OriginMustBeListedExactly) {
  const HttpRejection refused{403, "WebSocket origin is not allowed"};
  const std::set<std::string> allowed = {"https://app.example", "tab\there"};
  EXPECT_EQ(check_upgrade_request("/v1", "https://app.example", allowed), std::nullopt);
  EXPECT_EQ(check_upgrade_request("/v1", "tab\there", allowed), std::nullopt);
  // An empty origin is still an origin and must be listed; only an absent one, nullopt, skips the
  // check.
  for (std::string_view origin : {"https://App.example", "https://app.example/", "", "https://app.example\x7f",
                                  "https://app.example\xc3\xa9"}) {
    EXPECT_EQ(check_upgrade_request("/v1", origin, allowed), refused) << origin;
  }
  EXPECT_EQ(check_upgrade_request("/v1", "https://app.example", {}), refused);
  // The path is judged first.
  EXPECT_EQ(check_upgrade_request("/v2", "https://evil.example", allowed)->status, 404u);
}

// A blank line directly follows the status line. Without a Content-Length, the client reads the
// body until the connection closes.
TEST(Upgrade, RejectionHasNoHeaderFields) {
  EXPECT_EQ(build_http_rejection(404, "unknown daemon endpoint"), "HTTP/1.1 404 Not Found\r\n\r\nunknown daemon endpoint");
  EXPECT_EQ(build_http_rejection(403, "no"), "HTTP/1.1 403 Forbidden\r\n\r\nno");
}

}  // namespace
}  // namespace orvo::daemon
