#pragma once
// The review diff: two states of the repository picked by the source (a
// task's last turn, the uncommitted work or a part of it, the branch's
// commits or all its work), diffed as line counts and as a patch that
// carries whole files while it stays below a size limit.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// The largest patch with whole files as context; a larger one is replaced
// by one with three lines of context.
inline constexpr std::size_t kFullPatchLimit = 32u << 20;

Result<protocol::ReviewDiff> collect_review_diff(const std::filesystem::path& cwd, protocol::ReviewDiffSource source,
                                                 std::size_t full_patch_limit = kFullPatchLimit);

// git diff from `base` to `target` below `cwd` with `mode` ("--numstat" or a
// "--unified=N"): paths unquoted, no renames, no external diff, no colour.
// With `cap`, at most that many bytes are kept while the rest drains.
Result<std::string> run_review_diff(const std::filesystem::path& cwd, std::string_view base, std::string_view target,
                                    std::string_view mode, std::optional<std::size_t> cap = std::nullopt);

// The user's index as a tree (the empty tree in a repository without
// commits whose index cannot be written).
Result<std::string> snapshot_git_index(const std::filesystem::path& cwd);

// Where the branch started: the merge base of HEAD with the default branch
// (else "main", else "master", whichever is not the current one), or HEAD
// itself when there is none; the empty tree without commits.
Result<std::string> review_merge_base(const std::filesystem::path& cwd);

}  // namespace orvo::workspace
