// Feeds arbitrary bytes, as a Claude Code session transcript, through the
// transcript parser, the active-branch walk and the title lookup.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/driver/claude_session_files.hpp"

using namespace orvo::core::driver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = parse_claude_transcript(bytes);
  const auto entries = claude_conversation_entries(values);
  const auto chain = claude_active_chain(values);
  // The branch is made of distinct conversation entries and ends at the last one.
  if (chain.size() > entries.size()) std::abort();
  if (!entries.empty() && (chain.empty() || chain.back() != entries.back())) std::abort();
  (void)claude_session_info(values);
  return 0;
}
