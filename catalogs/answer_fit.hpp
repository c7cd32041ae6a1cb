#pragma once
// Keeping a catalogue's answer within the client's bound on one message:
// rather than an answer too large to send, the entries wanted least are
// left out, and the caller reports the cut.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/version.hpp"

namespace orvo::catalogs {

// The room for a catalogue's entries in one answer: well inside the
// client's bound on a message, since the daemon keeps each answer for a
// while to answer a repeated request, and two answers at that bound held
// its peak memory past 200 MB. A real catalogue is a few hundred kilobytes.
inline constexpr std::size_t catalog_answer_budget = std::size_t{16} << 20;
static_assert(catalog_answer_budget <= protocol::kMessageByteLimit - protocol::kAnswerEnvelopeBytes);

// Receives the one line (no line feed) that reports entries left out.
using CutNotice = std::function<void(std::string_view line)>;

// Which entries stay so that their JSON, a comma each, fits `budget`: the
// entries taken in `order` (indices, the most wanted first), each kept when
// it still fits. `upper_bound` is a cheap size no smaller than the JSON's;
// only when those sizes pass the budget is each entry written, by
// `written_size`, to learn its size. `kept` counts what stays.
template <class T, class UpperBound, class WrittenSize>
std::vector<bool> fit_entries(const std::vector<T>& entries, const std::vector<std::size_t>& order,
                              std::size_t budget, UpperBound upper_bound, WrittenSize written_size,
                              std::size_t& kept) {
  std::vector<bool> keep(entries.size(), true);
  kept = entries.size();
  std::size_t bound = 0;
  for (const T& entry : entries) bound += upper_bound(entry) + 1;
  if (bound <= budget) return keep;
  std::size_t used = 0;
  for (const std::size_t index : order) {
    // One that cannot be written fails the whole answer anyway; its bound
    // stands in for its size.
    const std::size_t size = written_size(entries[index]).value_or(upper_bound(entries[index])) + 1;
    if (used + size <= budget) {
      used += size;
    } else {
      keep[index] = false;
      --kept;
    }
  }
  return keep;
}

// The most a text can take in JSON: six bytes for each byte (\u00xx) and
// its quotation marks.
inline std::size_t json_text_bound(std::string_view text) { return 6 * text.size() + 2; }

}  // namespace orvo::catalogs
