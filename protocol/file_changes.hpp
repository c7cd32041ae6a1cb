#pragma once

// File changes out of the many shapes agents describe edits in: edit
// objects, lists and maps of them, whole file contents, unified diffs,
// structured hunks, apply_patch envelopes and git diff output, also nested
// in argument containers or inside strings that hold JSON. Every diff comes
// out in one form: LF lines, "@@" hunk lines, at most 1000 body lines; the
// counts always cover every line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "protocol/activity.hpp"

namespace orvo::protocol {

// Diffs travel in events and are stored with the task, so each is capped.
inline constexpr std::size_t max_diff_lines = 1000;

struct DiffText {
  std::optional<std::string> diff;  // absent when there is nothing to show
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  friend bool operator==(const DiffText&, const DiffText&) = default;
};

// Adds everything found in `value` to `changes`, looking at most five
// containers deep.
void collect_file_changes(const json::Value& value, std::vector<ActivityFileChange>& changes, int depth = 0);
std::optional<ActivityFileChange> read_edit_as_file_change(const json::Value& edit,
                                                           std::optional<std::string_view> fallback_path);
std::vector<ActivityFileChange> parse_patch_file_changes(std::string_view patch);

DiffText whole_content_diff(std::string_view content, bool added);
DiffText line_diff_text(std::string_view old_text, std::string_view new_text);
DiffText edit_list_diff(const json::Array& edits);

// One entry per path: a change for a path already listed is folded into it.
void merge_file_change(std::vector<ActivityFileChange>& changes, ActivityFileChange change);
void merge_file_changes(std::vector<ActivityFileChange>& changes, std::vector<ActivityFileChange> more);

std::string strip_git_path_prefix(std::string_view path);

}  // namespace orvo::protocol
