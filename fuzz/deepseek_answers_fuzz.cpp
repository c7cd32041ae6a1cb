// Feeds arbitrary bytes, as what a `dsh web` server writes, through the
// startup-line reader, the RPC answer reader and the event router.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/text_reader.hpp"
#include "providers/deepseek/router.hpp"
#include "providers/deepseek/rpc.hpp"
#include "providers/deepseek/server.hpp"

using namespace orvo;
using namespace orvo::providers::deepseek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto port = read_deepseek_announcement(text)) {
    // Only an explicit port that is not http's default announces a server.
    if (*port == 80 || !text.starts_with("dsh web: ")) std::abort();
  }

  auto value = json::parse(text);
  if (!value) return 0;
  (void)read_deepseek_response("session.prompt", "orvo-1", *value);

  auto router = std::make_shared<DeepSeekEventRouter>();
  auto a = subscribe_deepseek_events(router, "s");
  {
    auto gone = subscribe_deepseek_events(router, "t");
  }
  route_deepseek_event(*router, *value);
  // Every event reaches "s" or nobody, and each at most once.
  if (a.events().size() > 1 || router->session_count() != 1) std::abort();
  return 0;
}
