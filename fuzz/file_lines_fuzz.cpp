// Reads arbitrary bytes as a log file line by line, with a small line cap
// taken from the first byte, and checks the lines against a plain split of
// the same bytes: the same lines in order, none over the cap, none holding a
// line feed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/memfd_input.hpp"
#include "platform/file_lines.hpp"

using namespace orvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cap = data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> expected;
  for (std::string_view rest = text; !rest.empty();) {
    const auto feed = rest.find('\n');
    const auto line = rest.substr(0, feed);
    if (line.size() <= cap) expected.emplace_back(line);
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
  }

  auto lines = platform::FileLines::adopt(memfd_input(data + 1, size - 1), cap);
  if (!lines || lines->size() != text.size()) std::abort();
  std::vector<std::string> got;
  while (true) {
    auto line = lines->next();
    if (!line) std::abort();
    if (!*line) break;
    if ((*line)->size() > cap || (*line)->find('\n') != std::string_view::npos) std::abort();
    got.emplace_back(**line);
  }
  if (got != expected) std::abort();
  return 0;
}
