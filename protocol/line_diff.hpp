#pragma once

// Line diffs: Myers' O(ND) algorithm in linear space (the middle-snake
// divide and conquer), with no time limit, so the edit script is always
// minimal whatever the input size; and the grouping of its operations into
// hunks with lines of context.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvo::protocol {

// Lines of an agent's text: split at "\n", one "\r" before it dropped; a
// final "\n" starts no further line, so "" has no lines at all.
std::vector<std::string_view> split_text_lines(std::string_view text);

enum class DiffTag : std::uint8_t { equal, remove, insert, replace };

// One run of the edit script: old lines [old_index, old_index + old_len)
// and new lines [new_index, new_index + new_len). Equal runs have equal
// lengths; a removal has no new lines and an insertion no old ones; a
// replacement is a removal and an insertion that touch.
struct DiffOp {
  DiffTag tag;
  std::size_t old_index;
  std::size_t old_len;
  std::size_t new_index;
  std::size_t new_len;
  friend bool operator==(const DiffOp&, const DiffOp&) = default;
};

// A minimal edit script turning `a` into `b`, in order. Within one stretch
// of changed lines every removal comes before every insertion.
std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// Groups an edit script into hunks: a leading equal run keeps its last
// `context` lines and a trailing one its first; an equal run of more than
// 2 * `context` lines between changes closes one hunk after its first
// `context` lines and opens the next with its last; a group of equal lines
// only is dropped.
std::vector<std::vector<DiffOp>> group_diff_ops(std::vector<DiffOp> ops, std::size_t context);

}  // namespace orvo::protocol
