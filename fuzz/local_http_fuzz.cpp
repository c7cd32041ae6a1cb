// Feeds arbitrary bytes, as a local agent server's HTTP answer, through the
// completeness test and the decoder, and checks the two agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/common/local_http.hpp"

using namespace orvo;
using namespace orvo::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  // The reader asks after every read: any prefix may be tested.
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  (void)local_http_response_complete(received.substr(0, cut));
  const auto complete = local_http_response_complete(received);
  const auto body = parse_local_http_response(received);
  // A whole answer has a head, so the decoder never calls it invalid.
  if (complete && *complete && !body && body.error().message() == "OpenCode returned an invalid HTTP response")
    std::abort();
  if (body && body->size() > received.size()) std::abort();

  (void)find_http_header_value(received, "transfer-encoding");
  const auto encoded = percent_encode_path_segment(received);
  for (char c : encoded)
    if (c == '/' || c == ' ' || c == '?' || c == '#') std::abort();
  return 0;
}
