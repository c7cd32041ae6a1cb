// Feeds arbitrary bytes through the readers of Pi's chunk frames: the
// Base64 decoder of a frame's piece, and the Oh My Pi copy helper's output
// reader, which joins frames before it looks for its answer; and through the
// check of a resumed session file's header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz/memfd_input.hpp"
#include "providers/common/json_access.hpp"
#include "providers/pi/chunks.hpp"
#include "providers/pi/session_copy.hpp"
#include "providers/pi/session_file.hpp"

using namespace orvo;
using namespace orvo::providers::pi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Only the canonical text of some bytes decodes, so decoding and encoding
  // again gives the text back.
  std::string bytes;
  if (decode_chunk_base64(text, bytes) && base64_encode(bytes) != text) std::abort();

  auto [sender, receiver] = channel<json::Value>();
  read_oh_my_pi_clone_output(memfd_input(data, size), std::move(sender));
  if (auto answer = receiver.try_recv()) {
    const auto* id = providers::string_at(&*answer, "id");
    if (!id || *id != "orvo-clone") std::abort();
  }
  // The reader ends after its one answer.
  if (receiver.try_recv()) std::abort();
  // Blank lines before the header change nothing.
  if (is_readable_pi_session(text) != is_readable_pi_session("\n \n" + std::string(text))) std::abort();
  return 0;
}
