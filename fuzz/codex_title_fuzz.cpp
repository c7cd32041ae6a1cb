// Feeds arbitrary bytes, as a Codex title child's standard output, through
// the title reader and the title exchange; the exchange must end, and a
// title it returns is never blank.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/unicode.hpp"
#include "fuzz/memfd_input.hpp"
#include "providers/codex/title.hpp"

using namespace orvo;
using namespace orvo::providers::codex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [sender, receiver] = channel<json::Value>();
  read_title_stdout(memfd_input(data, size), std::move(sender));
  platform::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // The reader has ended, so the exchange ends with the messages it has.
  auto title = generate_codex_title({sink.get(), "/w", std::move(receiver), "prompt"}, std::chrono::seconds(5));
  if (title && is_blank(*title)) std::abort();
  return 0;
}
