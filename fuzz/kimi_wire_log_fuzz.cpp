// Feeds arbitrary bytes through the reading of a Kimi wire log's tail: a
// failure found is always trimmed and never empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.hpp"
#include "providers/kimi/wire_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto turn_end = orvo::providers::kimi::read_kimi_turn_end(text);
  if (turn_end.failure) {
    if (!turn_end.found || turn_end.failure->empty() ||
        orvo::trim_white_space(*turn_end.failure).size() != turn_end.failure->size())
      std::abort();
  }
  return 0;
}
