#pragma once
// A repository's branches for the front end: the current one, the local
// ones, the default one and the size of the uncommitted work; switching to
// a branch and creating one. Every git run is a direct run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "protocol/workspace_result.hpp"

namespace orvo::workspace {

// Limits of the untracked line count, which reads files agents may be
// writing: a bounded number of files and bytes.
inline constexpr std::size_t kUntrackedFileLimit = 2048;
inline constexpr std::uint64_t kUntrackedByteBudget = 32ull << 20;
inline constexpr std::uint64_t kUntrackedFileCap = 8ull << 20;
inline constexpr std::size_t kBinaryProbeBytes = 8000;

// Nothing when `cwd` is not inside a repository. Fails with "failed to
// execute git" over the cause when git cannot start, or with git's failure
// text when a query it needs fails.
Result<std::optional<protocol::BranchInspection>> inspect_branches(const std::filesystem::path& cwd);

// Creates the trimmed name at HEAD and checks it out. "enter a branch name"
// for a blank one; git's own text for a name it refuses (a leading "-"
// included, so a name never becomes an option).
Result<protocol::BranchInspection> create_branch(const std::filesystem::path& cwd, std::string_view branch);

// Checks out the branch named exactly as given, after "--" so that a name
// starting with "-" stays a name.
Result<protocol::BranchInspection> switch_branch(const std::filesystem::path& cwd, std::string_view branch);

// Whether refs/heads/`name` exists. "failed to inspect Git branches" over
// the cause when git cannot start.
Result<bool> local_branch_exists(const std::filesystem::path& cwd, std::string_view name);

// The next entry of a "name NUL worktree-path" listing, advancing `listing`
// past it; lines without a NUL or with an empty name are passed over.
std::optional<protocol::BranchEntry> next_branch_entry(std::string_view& listing,
                                                       const std::filesystem::path& repository);

// `name` when some entry has exactly that name.
std::optional<std::string> find_branch_name(const std::optional<std::string>& name,
                                            const std::vector<protocol::BranchEntry>& branches);

// A count as git prints it: digits after one optional "+", below 2^64;
// nothing for any other text.
std::optional<std::uint64_t> parse_count(std::string_view text);

// Sums of the two counts of `git diff --numstat` output, saturating; lines
// whose counts are not numbers (binary files) count nothing.
std::pair<std::uint64_t, std::uint64_t> numstat_totals(std::string_view numstat);

// Lines of one untracked file's bytes: one per LF plus one for an
// unfinished last line; 0 when a NUL in the first 8000 bytes marks it
// binary.
std::uint64_t text_line_count(std::string_view bytes);

// (added, deleted) lines of the working tree against HEAD, untracked text
// files counted as added. Never fails: what cannot be run or read counts 0.
std::pair<std::uint64_t, std::uint64_t> working_tree_line_counts(const std::filesystem::path& repository);

}  // namespace orvo::workspace
