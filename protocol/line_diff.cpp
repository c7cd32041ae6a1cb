/*
 * Splits texts into lines, finds a shortest line diff and groups it into hunks. diff_lines has
 * LineDiff mark the removed and inserted lines, then walks both marked lists side by side to form
 * ops that cover both texts in order. group_diff_ops trims and splits those ops around the
 * changes. Lines and ops refer to the caller's text by view and by index, so that text has to
 * outlive them.
 */
#include "protocol/line_diff.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace orvo::protocol {

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed ends a line and does not start another: "a\nb" and "a\nb\n" both give two
  // lines, "\n" gives one empty line, and empty text gives none. A '\r' is dropped only in front
  // of a line feed.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

namespace {

// Lines are compared as small integers: one hash per line instead of one
// string comparison per step of the search.
class LineDiff {
 public:
  LineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b)
      : removed_(a.size(), false), inserted_(b.size(), false) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    // Both inputs share one table, so equal ids mean equal lines across them: {x, y} and {y, z}
    // become {0, 1} and {1, 2}.
    auto intern = [&](std::string_view line) {
      return ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
    };
    a_.reserve(a.size());
    b_.reserve(b.size());
    for (auto line : a) a_.push_back(intern(line));
    for (auto line : b) b_.push_back(intern(line));
  }

  void run() { compare(0, a_.size(), 0, b_.size()); }
  const std::vector<bool>& removed() const { return removed_; }
  const std::vector<bool>& inserted() const { return inserted_; }

 private:
  // Marks a minimal set of removed and inserted lines between a_[a0, a1)
  // and b_[b0, b1). Each call splits at a point on an optimal path, so the
  // nesting is logarithmic in the number of differences.
  void compare(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    // With one side used up, all that remains on the other side is a pure insertion or, below, a
    // pure removal.
    if (a0 == a1) {
      std::fill(inserted_.begin() + static_cast<std::ptrdiff_t>(b0), inserted_.begin() + static_cast<std::ptrdiff_t>(b1), true);
      return;
    }
    if (b0 == b1) {
      std::fill(removed_.begin() + static_cast<std::ptrdiff_t>(a0), removed_.begin() + static_cast<std::ptrdiff_t>(a1), true);
      return;
    }
    // Both ranges are non-empty here and differ in their first and last lines, so at least two
    // edits remain to be divided between the two calls.
    auto [x, y] = middle_snake(a0, a1, b0, b1);
    compare(a0, a0 + x, b0, b0 + y);
    compare(a0 + x, a1, b0 + y, b1);
  }

  // The forward and backward searches of Myers' paper run towards each
  // other; where they first overlap lies on a shortest edit path. Returns
  // that point relative to (a0, b0).
  std::pair<std::size_t, std::size_t> middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    const auto n = static_cast<std::ptrdiff_t>(a1 - a0);
    const auto m = static_cast<std::ptrdiff_t>(b1 - b0);
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d + 1;
    // Diagonals run from -max_d to max_d, and each step also reads the neighbour on either side,
    // which takes two more slots.
    const std::ptrdiff_t size = 2 * max_d + 3;
    // -1 marks a diagonal that no search has reached yet; the overlap tests rely on it.
    forward_.assign(static_cast<std::size_t>(size), -1);
    backward_.assign(static_cast<std::size_t>(size), -1);
    // Seeds round 0, which reads the slot above diagonal 0 and so starts at x = 0.
    forward_[static_cast<std::size_t>(offset + 1)] = 0;
    backward_[static_cast<std::size_t>(offset + 1)] = 0;
    const std::ptrdiff_t delta = n - m;
    // The length of an edit path has the parity of n - m. An odd one is met in the forward pass,
    // which is one round ahead; an even one in the backward pass, when both have made d steps.
    const bool odd = (delta % 2) != 0;
    const auto* a = a_.data() + a0;
    const auto* b = b_.data() + b0;
    auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(i)]; };
    // Diagonals that ran off the grid are left out of later rounds.
    std::ptrdiff_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
      for (std::ptrdiff_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const auto i = offset + k1;
        std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at(forward_, i - 1) < at(forward_, i + 1))) ? at(forward_, i + 1)
                                                                                                 : at(forward_, i - 1) + 1;
        std::ptrdiff_t y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        at(forward_, i) = x1;
        if (x1 > n) {
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (odd) {
          // Backward positions count from the ends, so forward diagonal k1 is backward diagonal
          // delta - k1. With n = 5 and m = 2, forward diagonal 1 meets backward diagonal 2.
          const auto j = offset + delta - k1;
          if (j >= 0 && j < size && at(backward_, j) != -1 && x1 >= n - at(backward_, j))
            return {static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
      for (std::ptrdiff_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const auto i = offset + k2;
        std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at(backward_, i - 1) < at(backward_, i + 1))) ? at(backward_, i + 1)
                                                                                                   : at(backward_, i - 1) + 1;
        std::ptrdiff_t y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        at(backward_, i) = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!odd) {
          const auto j = offset + delta - k2;
          if (j >= 0 && j < size && at(forward_, j) != -1) {
            // The split point is given in forward coordinates, so y comes from the forward
            // diagonal j - offset.
            const auto x1 = at(forward_, j);
            const auto y1 = x1 - (j - offset);
            if (x1 >= n - x2) return {static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
          }
        }
      }
    }
    // Unreachable: the searches always meet by round ceil((n + m) / 2).
    return {static_cast<std::size_t>(n), 0};
  }

  std::vector<std::uint32_t> a_, b_;
  std::vector<bool> removed_, inserted_;
  // Reused by every split, so memory stays linear in the input.
  std::vector<std::ptrdiff_t> forward_, backward_;
};

void push_op(std::vector<DiffOp>& ops, DiffTag tag, std::size_t old_index, std::size_t old_len, std::size_t new_index,
             std::size_t new_len) {
  // Lets diff_lines push without checks when a text starts with a change or ends with an equal
  // run.
  if (old_len == 0 && new_len == 0) return;
  ops.push_back({tag, old_index, old_len, new_index, new_len});
}

}  // namespace

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  LineDiff diff(a, b);
  diff.run();
  const auto& removed = diff.removed();
  const auto& inserted = diff.inserted();
  std::vector<DiffOp> ops;
  std::size_t i = 0, j = 0;
  // Unmarked lines pair up in order, so each turn takes an equal run and then the change after it.
  // {x, y, z} against {x, q, z} gives equal, replace, equal, each one line long.
  while (i < a.size() || j < b.size()) {
    const auto i0 = i, j0 = j;
    while (i < a.size() && j < b.size() && !removed[i] && !inserted[j]) ++i, ++j;
    push_op(ops, DiffTag::equal, i0, i - i0, j0, j - j0);
    const auto i1 = i, j1 = j;
    while (i < a.size() && removed[i]) ++i;
    while (j < b.size() && inserted[j]) ++j;
    const bool has_old = i > i1, has_new = j > j1;
    push_op(ops, has_old && has_new ? DiffTag::replace : has_old ? DiffTag::remove : DiffTag::insert, i1, i - i1, j1,
            j - j1);
  }
  return ops;
}

std::vector<std::vector<DiffOp>> group_diff_ops(std::vector<DiffOp> ops, std::size_t context) {
  std::vector<std::vector<DiffOp>> groups;
  if (ops.empty()) return groups;
  // Keeps only the context next to the first change, and below, next to the last one. Both runs
  // are then too short for the split in the loop, which so applies to inner runs only.
  if (auto& first = ops.front(); first.tag == DiffTag::equal && first.old_len > context) {
    const auto cut = first.old_len - context;
    first = {DiffTag::equal, first.old_index + cut, context, first.new_index + cut, context};
  }
  if (auto& last = ops.back(); last.tag == DiffTag::equal && last.old_len > context) {
    last.old_len = last.new_len = context;
  }
  std::vector<DiffOp> pending;
  for (const auto& op : ops) {
    // A run of up to twice the context stays whole, as its two context parts would touch or
    // overlap. With context 3, ten equal lines from old index 5 close one hunk with 5 to 7 and
    // open the next with 12 to 14.
    if (op.tag == DiffTag::equal && op.old_len > 2 * context) {
      pending.push_back({DiffTag::equal, op.old_index, context, op.new_index, context});
      groups.push_back(std::move(pending));
      const auto cut = op.old_len - context;
      pending = {{DiffTag::equal, op.old_index + cut, context, op.new_index + cut, context}};
      continue;
    }
    pending.push_back(op);
  }
  // A lone equal op means that the texts do not differ, so it makes no hunk.
  if (!pending.empty() && !(pending.size() == 1 && pending.front().tag == DiffTag::equal)) groups.push_back(std::move(pending));
  return groups;
}

}  // namespace orvo::protocol
