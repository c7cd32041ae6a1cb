// Feeds arbitrary bytes, as an agent's standard output, to both JSON-line
// readers through a real descriptor.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "providers/common/json_lines.hpp"
#include "fuzz/memfd_input.hpp"

using namespace orvo;

namespace {

std::size_t read_all(const std::uint8_t* data, std::size_t size, bool draining) {
  auto fd = memfd_input(data, size);
  auto [sender, receiver] = channel<json::Value>();
  if (draining) providers::read_json_lines_draining(std::move(fd), std::move(sender));
  else providers::read_json_lines(std::move(fd), std::move(sender));
  std::size_t count = 0;
  while (receiver.try_recv()) ++count;
  // The reader dropped its sender: the channel reports the end.
  if (receiver.try_recv().error() != RecvError::disconnected) std::abort();
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Short inputs hold no line over the bound, so both forms agree.
  if (read_all(data, size, false) != read_all(data, size, true)) std::abort();
  return 0;
}
