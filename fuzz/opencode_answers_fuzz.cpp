// Feeds arbitrary JSON, as answers of `opencode serve`, to the readers of
// message lists, fork answers, model lists and token counts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/text_reader.hpp"
#include "providers/opencode/fork.hpp"
#include "providers/opencode/launch.hpp"
#include "providers/opencode/usage.hpp"

using namespace orvo;
using namespace orvo::providers::opencode;

// Every reader gets the same parsed root whatever its shape, so each must cope with answers meant
// for the others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  // One direction only: turns from a non-array root abort, while an array that yields none passes.
  if (auto turns = read_native_turns(*value); turns && !value->is_array()) std::abort();
  if (auto id = read_forked_session_id(*value); id && id->empty()) std::abort();
  // A key such as "a/b" with limit 1 passes; "ab", or a limit of 0, aborts.
  for (const auto& [key, limit] : read_context_limits(*value))
    if (limit == 0 || key.find('/') == std::string::npos) std::abort();
  if (auto tokens = read_opencode_context_tokens(*value); tokens && *tokens == 0) std::abort();
  const auto scan = scan_opencode_messages(*value);
  // Without a chosen message, neither model nor tokens may be set; a chosen one may lack both.
  if (!scan.chosen && (scan.model || scan.tokens)) std::abort();
  if (scan.tokens && *scan.tokens == 0) std::abort();
  return 0;
}
