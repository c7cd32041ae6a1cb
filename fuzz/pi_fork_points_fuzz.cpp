// Feeds arbitrary bytes through the reading of a Pi session's fork-point
// record: the input's first line is the session id asked for (when it can
// name a record), the rest the record's text. A record read is written back
// to the same counts, and an id that names a record stays inside its folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/pi/fork_points.hpp"

using namespace orvo::providers::pi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = input.find('\n');
  std::string_view id = end == std::string_view::npos ? std::string_view{} : input.substr(0, end);
  const std::string_view text = end == std::string_view::npos ? input : input.substr(end + 1);
  if (is_pi_record_id(id)) {
    if (id.size() > 128 || id.find('/') != std::string_view::npos || id.front() == '.' || id.front() == '-') std::abort();
  } else {
    id = "s1";
  }
  auto points = parse_pi_fork_points(text, id);
  if (!points) return 0;
  for (const auto count : *points)
    if (count > 1'000'000) std::abort();
  auto again = parse_pi_fork_points(format_pi_fork_points(id, *points), id);
  if (!again || *again != *points) std::abort();
  return 0;
}
