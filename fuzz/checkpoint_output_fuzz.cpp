// Feeds arbitrary bytes, as git's ref listing or numstat lines, to the
// checkpoint readers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "workspace/checkpoint_refs.hpp"
#include "workspace/turn_capture.hpp"

using namespace orvo::workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const orvo::Uuid session;
  const SessionTurnRefs refs = read_session_turn_refs(text, session);
  // Every entry comes from a line naming the session's prefix.
  const std::size_t prefix_size = session_ref_prefix(session).size();
  if ((refs.turns.size() + refs.turn_starts.size() + refs.turn_diffs.size()) * prefix_size > size) std::abort();
  // A file needs two tabs of its own line.
  if (read_numstat(text).size() * 2 > size) std::abort();
  return 0;
}
