// Feeds arbitrary bytes, as curl's output and standard error, a header and
// a reset time, through the runner's readers and the RFC 3339 parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "messages/usage_texts.hpp"
#include "usage/curl.hpp"
#include "usage/rfc3339.hpp"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto response = usage::read_curl_output(input)) {
    // The body is a tail of the decoded text: never longer than three
    // bytes per input byte (U+FFFD for each).
    if (response->body.size() > 3 * input.size()) std::abort();
  }

  const std::string message = messages::curl_failed_message(input);
  if (message.empty()) std::abort();

  // A header either is refused or becomes exactly one configuration line.
  const std::vector<std::string> headers = {std::string(input)};
  if (auto config = usage::curl_config(headers)) {
    if (config->find('\n') != config->size() - 1 || !config->starts_with("header = \"")) std::abort();
  }

  if (auto millis = usage::parse_rfc3339_millis(input)) {
    // Years 0000 to 9999 with offsets of less than a day.
    constexpr std::int64_t kLow = -62'167'219'200'000 - 86'400'000;
    constexpr std::int64_t kHigh = 253'402'300'800'000 + 86'400'000;
    if (*millis < kLow || *millis > kHigh) std::abort();
    const auto seconds = usage::parse_rfc3339_seconds(input);
    if (!seconds || *seconds * 1000 > *millis || *seconds * 1000 + 1000 <= *millis) std::abort();
  }
  return 0;
}
