// Feeds arbitrary bytes, as a Claude Code session transcript, through the
// transcript parser, the active-branch walk, the title lookup (from memory
// and streamed from a file, which must agree), the turn lookup and the
// building of a fork's copy.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz/memfd_input.hpp"
#include "providers/claude/fork.hpp"
#include "providers/claude/session_files.hpp"

using namespace orvo::providers;
using namespace orvo::providers::claude;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto values = parse_claude_transcript(bytes);
  const auto entries = claude_conversation_entries(values);
  const auto chain = claude_active_chain(values);
  // The branch is made of distinct conversation entries and ends at the last one.
  if (chain.size() > entries.size()) std::abort();
  if (!entries.empty() && (chain.empty() || chain.back() != entries.back())) std::abort();
  const auto info = claude_session_info(values);
  const auto file = memfd_input(data, size);
  const auto streamed = read_claude_session_info("/proc/self/fd/" + std::to_string(file.get()));
  if (!streamed || *streamed != info) std::abort();
  for (std::uint64_t turn = 0; turn <= 3; ++turn) (void)claude_turn_message(values, turn);

  // A fork at the first and at the last conversation entry.
  const std::string source = "11111111-1111-4111-8111-111111111111";
  for (const auto* at : {entries.empty() ? nullptr : entries.front(), entries.empty() ? nullptr : entries.back()}) {
    if (!at) break;
    const auto& checkpoint = at->find("uuid")->as_string();
    auto built = build_claude_fork_lines(values, source, checkpoint, "t", std::chrono::system_clock::time_point{});
    if (!built) continue;
    // Every copied entry's parent is null or a new uuid of the copy.
    std::unordered_set<std::string> fresh;
    for (const auto& [from, to] : built->fork.message_ids) fresh.insert(to);
    if (!built->fork.message_ids.contains(checkpoint)) std::abort();
    for (const auto& line : built->lines) {
      const auto* parent = line.find("parentUuid");
      if (parent && !parent->is_null() && !(parent->is_string() && fresh.contains(parent->as_string()))) std::abort();
    }
    const auto* last_type = built->lines.back().find("type");
    if (!last_type || last_type->as_string() != "custom-title") std::abort();
  }
  return 0;
}
