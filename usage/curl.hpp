#pragma once

// One HTTPS GET through the system curl program. The daemon has no HTTP
// client for remote services of its own; curl brings the TLS stack, the
// user's proxy settings and a time limit.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvo::usage {

inline constexpr std::string_view kSystemCurl = "/usr/bin/curl";

struct CurlResponse {
  std::uint16_t status = 0;
  std::string body;  // decoded as UTF-8, ill-formed sequences replaced
  friend bool operator==(const CurlResponse&, const CurlResponse&) = default;
};

// Runs `curl` once for `url`, the header lines ("Name: value") passed in a
// configuration on its standard input, so that tokens never show on its
// command line. Every HTTP status comes back as it is; errors carry the
// usage_error texts of the current locale. Blocks until curl has ended
// (curl itself gives up after 15 seconds). `curl` is the program to run;
// only tests pass another one.
Result<CurlResponse> fetch_with_curl(std::string_view url, std::span<const std::string> headers,
                                     const std::filesystem::path& curl = std::filesystem::path(kSystemCurl));

// The configuration for the headers: `header = "…"` and a line feed each,
// with `\` and `"` escaped by curl's quoting rules. A header holding a
// control character is refused: it would end the line and could inject
// directives of its own. The refusal names only the header's name.
Result<std::string> curl_config(std::span<const std::string> headers);

// The status and body of curl's output (headers first, then the body).
Result<CurlResponse> read_curl_output(std::string_view output);

}  // namespace orvo::usage
